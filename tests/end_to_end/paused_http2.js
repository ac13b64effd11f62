// HTTP/2 requests on kept-alive connections, each request's head sent 20 ms before its body: what a
// client gets when the service answers from the head alone. Prints one JSON line: the status of every
// request (0 for one that got no reply) and the errors seen.
//   node paused_http2.js HOST CONNECTIONS PER_CONNECTION
"use strict";
const http2 = require("http2");

const [host, connections, perConnection] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];

function request(session, number) {
  return new Promise((resolve) => {
    const body = JSON.stringify({ sha256: number.toString(16).padStart(64, "0") });
    const stream = session.request(
      { ":method": "POST", ":path": "/", "content-type": "application/json", "content-length": body.length },
      { endStream: false });
    let status = 0, text = "";
    stream.setEncoding("utf8");
    stream.on("response", (headers) => { status = headers[":status"]; });
    stream.on("data", (chunk) => { text += chunk; });
    stream.on("close", () => resolve({ status, text, error: stream.rstCode ? `reset ${stream.rstCode}` : null }));
    stream.on("error", () => {});
    setTimeout(() => stream.end(body), 20);
  });
}

async function connection(index) {
  const session = http2.connect(`https://127.0.0.1`, { servername: host, rejectUnauthorized: false });
  session.on("error", () => {});
  const results = [];
  for (let i = 0; i < perConnection; i++) results.push(await request(session, index * 1000 + i));
  session.close();
  return results;
}

Promise.all(Array.from({ length: connections }, (_, i) => connection(i))).then((all) => {
  process.stdout.write(JSON.stringify(all.flat()) + "\n");
});
