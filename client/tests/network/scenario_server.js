'use strict';
// Local HTTPS server for the network tests. It answers every request the way
// --scenario says and appends one JSON line per request to --log, so a test can
// check both what the program printed and what it actually sent. With --proxy
// it is a CONNECT proxy instead. Prints "ready" once every listener is up.
//
//   node scenario_server.js --scenario NAME --cert CERT.pem --key KEY.pem
//        [--port 443] [--host 127.0.0.1] [--alpn h2,http/1.1|http/1.1]
//        [--http-port 80] --log requests.jsonl
//   node scenario_server.js --proxy [--stall] [--port 3128] [--host 127.0.0.1]
//        [--user U --password P] --log proxy.jsonl
// (--stall: every CONNECT is logged and never answered.)
const fs = require('fs');
const net = require('net');
const http = require('http');
const https = require('https');
const http2 = require('http2');
const zlib = require('zlib');

function fail(message, status = 2) {
  process.stderr.write(`scenario_server: ${message}\n`);
  process.exit(status);
}

function parseArgs(argv) {
  const valued = ['scenario', 'cert', 'key', 'port', 'host', 'alpn', 'http-port', 'log', 'user', 'password'];
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].startsWith('--') ? argv[i].slice(2) : '';
    if (name === 'proxy' || name === 'stall') opts[name] = true;
    else if (valued.includes(name) && i + 1 < argv.length) opts[name] = argv[++i];
    else fail(`unexpected argument: ${argv[i]}`);
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const host = opts.host || '127.0.0.1';
const httpPort = Number(opts['http-port'] || 80);

// The harness reads the log after killing us, so every line goes out synchronously.
function log(entry) {
  if (opts.log) fs.appendFileSync(opts.log, JSON.stringify(entry) + '\n');
}

// rawHeaders is flat [name, value, name, value, ...]; the log wants pairs.
function pairs(flat) {
  const out = [];
  for (let i = 0; i < flat.length; i += 2) out.push([flat[i], flat[i + 1]]);
  return out;
}

// Host of the request without its port, keeping the brackets of an IPv6 literal.
function hostOnly(req) {
  const h = req.headers[':authority'] || req.headers.host || '';
  return h.startsWith('[') ? h.slice(0, h.indexOf(']') + 1) : h.replace(/:\d*$/, '');
}

const TEXT = 'text/plain; charset=utf-8';

// Fixed-size replies always carry content-length, so the client never has to
// guess where a body ends.
function send(res, status, body = '', headers = {}) {
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(body);
  const h = { 'content-type': TEXT, ...headers };
  if (status !== 204) h['content-length'] = buf.length;
  res.writeHead(status, h);
  res.end(status === 204 ? undefined : buf);
}

const reply = (status, body, headers) => (req, res) => send(res, status, body, headers);

const redirect = (status, location) => (req, res) =>
  req.url === '/next'
    ? send(res, 200, 'dotarło')
    : send(res, status, 'przeniesiono', { location: location ? location(req) : '/next' });

// Works for HTTP/1.1 (raw "103 Early Hints" lines) and HTTP/2 (extra HEADERS frames).
const informational = (count, body) => (req, res) => {
  for (let i = 0; i < count; i++) res.writeEarlyHints({ link: '</style.css>; rel=preload' });
  send(res, 200, body);
};

function endless(req, res) {
  const chunk = Buffer.alloc(64 * 1024, 'x');
  let gone = false;
  res.on('close', () => { gone = true; });
  res.writeHead(200, { 'content-type': TEXT });
  const pump = () => {
    while (!gone) if (!res.write(chunk)) return void res.once('drain', pump);
  };
  pump();
}

// HTTP/1.1 only: the reply (text, or made from the request) written straight to the connection,
// framing and all; the connection then ends.
const raw = reply => req => req.socket.end(Buffer.from(typeof reply === 'function' ? reply(req) : reply));

// The request was read, and then no reply comes: the stream is reset with `code` (HTTP/2), or the
// connection ends (HTTP/1.1, and HTTP/2 when `code` is null).
function abandon(req, code = null) {
  if (req.httpVersion === '2.0' && code !== null) req.stream.close(code);
  else if (req.httpVersion === '2.0') req.stream.session.destroy();
  else req.socket.destroy();
}

// A header announcing 100 bytes and a part of them, then the stream (HTTP/2) or the connection
// (HTTP/1.1) ends early. `together`: the part and the end leave in one write, so that they arrive in
// one read (libcurl 7.88 dropped such data over HTTP/2); otherwise the end follows a moment later.
const shortBody = together => (req, res) => {
  const part = Buffer.from('początek');
  const head = { ':status': 200, 'content-type': TEXT, 'content-length': 100 };
  if (req.httpVersion === '2.0' && together) {
    // DATA with END_STREAM right behind the HEADERS: the body's promised length is never reached.
    req.stream.respond(head, { waitForTrailers: false });
    req.stream.end(part);
  } else if (req.httpVersion === '2.0') {
    req.stream.respond(head);
    req.stream.write(part);
    setTimeout(() => req.stream.end(), 300);
  } else {
    const bytes = Buffer.concat([Buffer.from(
      `HTTP/1.1 200 OK\r\nContent-Type: ${TEXT}\r\nContent-Length: 100\r\n\r\n`), part]);
    if (together) return void req.socket.end(bytes);
    req.socket.write(bytes);
    setTimeout(() => req.socket.end(), 300);
  }
};

// HTTP/2 only: a reply given before the request's body was read, as apache2, caddy and lighttpd do
// for a redirect, an error page or a static file: the whole reply (HEADERS, DATA with END_STREAM),
// then RST_STREAM with `code`, which with NO_ERROR only says that the rest of the body is not
// wanted. For the client to be still sending when it arrives, the first POST gets a 307 only once
// the client has taken a new stream window (SETTINGS acknowledged): 0 bytes, so that the repeated
// POST to /next cannot send a byte of its body before the answer ("before"), or 16, so that the
// answer goes out as the first part arrives ("during"). `complete` false: the stream is reset when
// half the reply's body has gone out.
const NO_ERROR = http2.constants.NGHTTP2_NO_ERROR;
const EARLY_WINDOW = { 'early-before-body': 0, 'early-during-body': 16 };
const earlyWindow = () => {
  for (const [prefix, size] of Object.entries(EARLY_WINDOW)) if (opts.scenario.startsWith(prefix)) return size;
  return null;
};
const earlyReply = (status, body, headers = {}, code = NO_ERROR, complete = true) => (req, res) => {
  if (req.url === '/') {
    return void req.stream.session.settings({ initialWindowSize: earlyWindow() },
      () => send(res, 307, 'przeniesiono', { location: '/next' }));
  }
  const buf = Buffer.from(body);
  const stream = req.stream;
  stream.respond({ ':status': status, 'content-type': TEXT, 'content-length': buf.length, ...headers });
  // The reset goes out right behind the last DATA, so that both tend to arrive in one read.
  if (complete) return void stream.end(buf, () => stream.close(code));
  stream.write(buf.subarray(0, buf.length >> 1), () => stream.close(code));
};
const EARLY_PAGE = 'odpowiedź, zanim treść zapytania dotarła';

// The connection outlives the 307, and the repeated request gets no reply; a client that sends it
// once more gets an answer, and shows it.
let abandoned = 0;
const abandonAfterRedirect = code => (req, res) => {
  if (req.url !== '/next') return void send(res, 307, 'przeniesiono', { location: '/next' });
  if (abandoned++ === 0) return void abandon(req, code);
  send(res, 200, 'powtórzone');
};

let served = 0;
// Only built for the scenario that needs it: 64 MiB in, about 64 KiB out.
const bomb = opts.scenario === 'gzip-bomb' ? zlib.gzipSync(Buffer.alloc(64 << 20, 'A')) : null;

const scenarios = {
  'ok-word': reply(200, 'przyjęto'),
  'ok-empty': reply(200, ''),
  'created': reply(201, 'utworzono'),
  'no-content': reply(204),
  'server-error': reply(500, '<html>\n<body>Błąd serwera</body>\n</html>\n',
    { 'content-type': 'text/html; charset=utf-8' }),
  'redirect-301': redirect(301),
  'redirect-302': redirect(302),
  'redirect-303': redirect(303),
  'redirect-307': redirect(307),
  'redirect-308': redirect(308),
  'redirect-absolute': redirect(302, req => `https://${hostOnly(req)}/next`),
  'redirect-to-http': (req, res) =>
    send(res, 302, 'przeniesiono', { location: `http://${hostOnly(req)}:${httpPort}/plain` }),
  'redirect-loop': (req, res) => send(res, 302, 'jeszcze raz', { location: `/loop/${served}` }),
  'redirect-no-location': reply(302, 'brak lokalizacji'),
  'redirect-big-body': (req, res) =>
    req.url === '/next'
      ? send(res, 200, 'dotarło')
      : send(res, 302, Buffer.alloc(4 << 20, 'x'), { location: '/next' }),
  // Mixed case on purpose: the client has to match the coding case-insensitively.
  'gzip': reply(200, zlib.gzipSync('skompresowana odpowiedź'), { 'content-encoding': 'GZip' }),
  // Not asked for by the client, so it has to hand over the bytes untouched.
  'deflate': reply(200, zlib.deflateSync('nie rozpakowuj'), { 'content-encoding': 'deflate' }),
  'gzip-bomb': (req, res) => send(res, 200, bomb, { 'content-encoding': 'gzip' }),
  'endless': endless,
  'stall-header': () => {},
  'stall-body': (req, res) => {
    res.writeHead(200, { 'content-type': TEXT, 'content-length': 1000 });
    res.write('część odpowiedzi');
  },
  'refused-stream': req => abandon(req, http2.constants.NGHTTP2_REFUSED_STREAM),
  'reset-stream': req => abandon(req, http2.constants.NGHTTP2_INTERNAL_ERROR),
  'die-after-request': req => abandon(req),
  'die-after-redirect': abandonAfterRedirect(null),
  'refused-after-redirect': abandonAfterRedirect(http2.constants.NGHTTP2_REFUSED_STREAM),
  'gzip-members': reply(200, Buffer.concat([zlib.gzipSync('pierwszy '), zlib.gzipSync('drugi')]),
    { 'content-encoding': 'gzip' }),
  'gzip-garbage': reply(200, Buffer.concat([zlib.gzipSync('pierwszy '), Buffer.from('śmieci, nie gzip')]),
    { 'content-encoding': 'gzip' }),
  'short-body': shortBody(false),
  'short-body-together': shortBody(true),
  'content-length-two': raw('HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nsiedem!'),
  'content-length-list': raw('HTTP/1.1 200 OK\r\nContent-Length: 5, 7\r\n\r\nsiedem!'),
  'content-length-same': raw('HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Length: 6, 6\r\n\r\npięć'),
  'header-field-2mb': raw(`HTTP/1.1 200 OK\r\nX-Wielkie: ${'w'.repeat(2 << 20)}\r\nContent-Length: 2\r\n\r\nok`),
  'header-block-2mb': raw(`HTTP/1.1 200 OK\r\n${'X-Pole: wartość pola\r\n'.repeat(80000)}Content-Length: 2\r\n\r\nok`),
  // Control bytes in a Location value that the failure then quotes.
  'redirect-loop-control': raw(req =>
    `HTTP/1.1 302 Found\r\nLocation: /loop/${served}${served === 10 ? '\x1b[2J\x07\rkoniec' : ''}\r\n` +
    'Content-Length: 0\r\nConnection: close\r\n\r\n'),
  'location-control': raw('HTTP/1.1 302 Found\r\nLocation: /\x1b]0;tytul\x07dalej\r\n' +
    'Content-Length: 0\r\nConnection: close\r\n\r\n'),
  'info-5': informational(5, 'po pięciu'),
  'info-6': informational(6, 'po sześciu'),
  // Answered before the body was read (see earlyReply): these go through early() below.
  'early-before-body': earlyReply(200, EARLY_PAGE),
  'early-during-body': earlyReply(200, EARLY_PAGE),
  'early-before-body-redirect': (req, res) =>
    req.url === '/final' ? send(res, 200, 'dotarło') : earlyReply(302, 'przeniesiono', { location: '/final' })(req, res),
  // Answered early twice: the 307 that repeats the POST, and the page.
  'early-before-body-307': (req, res) =>
    earlyReply(...(req.url === '/final' ? [200, EARLY_PAGE] : [307, 'przeniesiono', { location: '/final' }]))(req, res),
  'early-before-body-cancel': earlyReply(200, EARLY_PAGE, {}, http2.constants.NGHTTP2_CANCEL),
  'early-before-body-incomplete': earlyReply(200, EARLY_PAGE, {}, NO_ERROR, false),
  'early-before-body-no-reply': (req, res) =>
    req.url === '/' ? earlyReply()(req, res) : req.stream.close(NO_ERROR),
};

// Reads the whole body, logs the request, then lets the scenario answer. The repeated POST of an
// early scenario is answered instead as soon as its head (before) or the first part of its body
// (during) is in, and what had arrived of the body by then is logged.
function logged(tls, handle) {
  const window = earlyWindow();
  return (req, res) => {
    const chunks = [];
    let answered = false;
    const answer = () => {
      if (answered) return;
      answered = true;
      const body = Buffer.concat(chunks);
      log({
        protocol: req.httpVersion === '2.0' ? 'h2' : `http/${req.httpVersion}`,
        tls,
        method: req.method,
        path: req.url,
        headers: pairs(req.rawHeaders),
        body_base64: body.toString('base64'),
      });
      served++;
      handle(req, res, body);
    };
    const early = window !== null && req.method === 'POST' && req.url !== '/';
    req.on('data', c => {
      chunks.push(c);
      if (early) answer();
    });
    req.on('end', answer);
    if (early && window === 0) answer();
  };
}

function tlsServer(handler) {
  const alpn = (opts.alpn || 'h2,http/1.1').split(',');
  if (!alpn.length || alpn.some(p => p !== 'h2' && p !== 'http/1.1')) fail(`bad --alpn: ${opts.alpn}`);
  if (!opts.cert || !opts.key) fail('--cert and --key are required');
  const creds = { cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) };
  // http2 always offers h2 itself, so an HTTP/1.1-only server must be a plain https one.
  if (!alpn.includes('h2')) return https.createServer({ ...creds, ALPNProtocols: ['http/1.1'] }, handler);
  const server = http2.createSecureServer({ ...creds, allowHTTP1: alpn.includes('http/1.1') }, handler);
  server.on('sessionError', () => {});
  return server;
}

// Answers whatever arrives (normally a TLS ClientHello) the way an HTTP-only
// server would, without logging it.
function plainHttpServer() {
  return net.createServer(sock => {
    sock.on('error', () => {});
    sock.once('data', () =>
      sock.end('HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n'));
  });
}

// Takes the connection and swallows the ClientHello, so the handshake never ends.
function holdTlsServer() {
  return net.createServer(sock => {
    sock.on('error', () => {});
    sock.resume();
  });
}

// A real TLS service behind a front that passes the client's bytes on at once and the service's one
// every 0.5 s, so that the handshake goes on making progress and never ends in time.
function trickleTlsServers() {
  const inner = tlsServer(logged(true, scenarios['ok-word']));
  const front = net.createServer(sock => {
    sock.on('error', () => {});
    const upstream = net.connect(inner.address().port, host);
    upstream.on('error', () => sock.destroy());
    const pending = [];
    upstream.on('data', data => pending.push(...data));
    const timer = setInterval(() => {
      if (pending.length) sock.write(Buffer.from([pending.shift()]));
    }, 500);
    sock.on('close', () => {
      clearInterval(timer);
      upstream.destroy();
    });
    sock.pipe(upstream);
  });
  return [front, inner];
}

function proxyServer() {
  const wanted = opts.user === undefined ? null
    : 'Basic ' + Buffer.from(`${opts.user}:${opts.password || ''}`).toString('base64');
  const server = http.createServer((req, res) => {
    log({ method: req.method, target: req.url, headers: pairs(req.rawHeaders) });
    send(res, 405, 'tylko CONNECT\n', { allow: 'CONNECT' });
  });
  server.on('connect', (req, sock, head) => {
    sock.on('error', () => {});
    log({ method: 'CONNECT', target: req.url, headers: pairs(req.rawHeaders) });
    if (opts.stall) return void sock.resume();
    if (wanted && req.headers['proxy-authorization'] !== wanted) {
      return void sock.end('HTTP/1.1 407 Proxy Authentication Required\r\n' +
        'Proxy-Authenticate: Basic realm="test"\r\n\r\n');
    }
    const target = /^\[?([^[\]]+?)\]?:(\d+)$/.exec(req.url);
    if (!target) return void sock.end('HTTP/1.1 400 Bad Request\r\n\r\n');
    let open = false;
    const upstream = net.connect(Number(target[2]), target[1], () => {
      open = true;
      sock.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head.length) upstream.write(head);
      upstream.pipe(sock);
      sock.pipe(upstream);
    });
    upstream.on('error', () => {
      if (open) sock.destroy();
      else sock.end('HTTP/1.1 502 Bad Gateway\r\n\r\n');
    });
    sock.on('close', () => upstream.destroy());
  });
  return server;
}

function listeners() {
  if (opts.proxy) return [[proxyServer(), Number(opts.port || 3128)]];
  const name = opts.scenario;
  if (!name) fail('--scenario or --proxy is required');
  let main;
  const list = [];
  if (name === 'plain-http') main = plainHttpServer();
  else if (name === 'hold-tls') main = holdTlsServer();
  else if (name === 'trickle-tls') {
    let inner;
    [main, inner] = trickleTlsServers();
    list.push([inner, 0]);
  } else if (scenarios[name]) main = tlsServer(logged(true, scenarios[name]));
  else fail(`unknown scenario: ${name}`);
  list.unshift([main, Number(opts.port || 443)]);
  if (opts['http-port'] || name === 'redirect-to-http') {
    list.push([http.createServer(logged(false, (req, res) => send(res, 200, 'zwykłe http'))), httpPort]);
  }
  return list;
}

// Stalled connections must not keep us alive once the harness is done.
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));

Promise.all(listeners().map(([server, port]) => new Promise((resolve, reject) => {
  server.once('error', reject);
  server.listen(port, host, resolve);
}))).then(() => process.stdout.write('ready\n'), err => fail(err.message, 1));
