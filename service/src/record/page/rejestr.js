// The contestants' check of the public record, run wholly in their browser. The solution file is
// hashed here and never sent; the record is read as the static files the service publishes (over
// http(s) by relative paths, or from a saved copy's folder the user picks, since fetch() cannot read
// file:// pages). Every hash and signature is WebCrypto's: nothing here computes SHA-256 or Ed25519
// by hand.
//
// What each verdict rests on:
// - found: the entry's leaf hash, combined with sibling hashes from the hash tiles, gives the root
//   that the log's key signed; a witness's time comes from a cosigned checkpoints/<size> whose root
//   is proved the same way at that size.
// - absent: every entry of the signed tree was read, and all of them together give the signed root,
//   so no entry was left out or altered.
// - broken: something the record signed does not match what it serves; the reason says what.
// - contradicted: an entry's arrival time (the organisers' word) is ruled out by a witness's
//   cosignature (service/src/record/bounds.hpp): after the earliest one of a checkpoint holding it,
//   or more than the merge delay before the latest one of a checkpoint lacking it. Every entry is
//   judged against every cosigned checkpoint signed by the log, whatever the file.
// A receipt (service/src/record/receipt.hpp) is judged on top of that: its signature by the log's key
// over the entry it carries, then that very entry found (as above), or missing past the merge delay
// by this computer's clock.
"use strict";

(() => {
  const CONCURRENCY = 8; // files read at once
  const TILE_WIDTH = 256;
  const HASH_SIZE = 32;
  const DASH = "\u2014 ";
  const ENTRIES_DISAGREE = "wpisy w tile/entries nie dają podpisanego korzenia drzewa";
  // Service/src/record/receipt.hpp's maxMergeDelaySeconds, which says why it holds; the page test
  // compares the two.
  const MAX_MERGE_DELAY_SECONDS = 60;
  // Service/src/record/bounds.hpp's witnessClockSkewSeconds, which says why it is 5 s: how far a
  // witness's clock may be from the service's before the bounds call an arrival a lie.
  const WITNESS_CLOCK_SKEW_SECONDS = 5;
  const RECEIPT_PREFIX = "zorvik-receipt/v1 ";
  const RECEIPT_LABEL = "pokwitowanie:";
  // `<receipt> <arrival> <digest>\n`: receipt, day, time of day, its µs, digest.
  const ENTRY =
      /^([1-9][0-9]*) ([0-9]{4}-[0-9]{2}-[0-9]{2})T([0-9]{2}:[0-9]{2}:[0-9]{2})\.([0-9]{6})Z ([0-9a-f]{64})\n$/;

  const $ = id => document.getElementById(id);
  const utf8 = new TextDecoder("utf-8", {fatal: true});
  const latin1 = new TextDecoder("latin1");
  const ascii = new TextEncoder();

  // The record contradicts what it signed: the verdict is "broken", with this reason.
  class Broken extends Error {}
  // An entry's arrival time that a witness's cosignature rules out; `data` names both times.
  class Contradicted extends Broken {
    constructor(reason, data) {
      super(reason);
      this.data = data;
    }
  }
  // The record could not be read at all (wrong folder, the network): no verdict on the record.
  class Unreadable extends Error {}
  // A file the signed tree needs is not there; over http the tree may just have grown meanwhile.
  class Missing extends Error {
    constructor(path) {
      super(`brak pliku ${path}`);
      this.path = path;
    }
  }

  // ---- bytes and hashes -------------------------------------------------------------------------

  const hex = bytes => Array.from(bytes, b => b.toString(16).padStart(2, "0")).join("");
  const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

  function base64(text) {
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) return null;
    const binary = atob(text);
    return Uint8Array.from(binary, c => c.charCodeAt(0));
  }

  function concat(...parts) {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  const sha256 = async bytes => new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  function leafHash(entry) {
    const bytes = new Uint8Array(1 + entry.length); // 0x00 || entry
    bytes.set(entry, 1);
    return sha256(bytes);
  }
  function nodeHash(left, right) {
    const bytes = new Uint8Array(1 + 2 * HASH_SIZE); // 0x01 || left || right
    bytes[0] = 1;
    bytes.set(left, 1);
    bytes.set(right, 1 + HASH_SIZE);
    return sha256(bytes);
  }

  // RFC 6962's tree hash of a row of subtrees, bottom-up: a lone last node rises unchanged, which is
  // the same tree as splitting at the largest power of two below the size.
  async function foldRow(row) {
    if (row.length === 0) return sha256(new Uint8Array(0));
    while (row.length > 1) {
      // One buffer for the round's nodes, each 0x01 || left || right: WebCrypto's cost is per call,
      // and a small array per node adds to it.
      const count = Math.floor(row.length / 2);
      const size = 1 + 2 * HASH_SIZE;
      const nodes = new Uint8Array(count * size);
      const pairs = [];
      for (let i = 0; i < count; i++) {
        nodes[i * size] = 1;
        nodes.set(row[2 * i], i * size + 1);
        nodes.set(row[2 * i + 1], i * size + 1 + HASH_SIZE);
        pairs.push(sha256(nodes.subarray(i * size, (i + 1) * size)));
      }
      const next = await Promise.all(pairs);
      if (row.length % 2) next.push(row[row.length - 1]);
      row = next;
    }
    return row[0];
  }

  function levelOf(n) { // n = 2^level
    let level = 0;
    while (2 ** level < n) level++;
    return level;
  }
  const isPowerOfTwo = n => n >= 1 && 2 ** levelOf(n) === n;
  function largestPowerOfTwoBelow(n) {
    let k = 1;
    while (k * 2 < n) k *= 2;
    return k;
  }

  // ---- where the files are ----------------------------------------------------------------------

  // N in 3-digit groups, every group but the last prefixed with "x": 1234067 → x001/x234/067.
  function tileIndex(n) {
    const groups = [];
    do {
      groups.unshift(String(n % 1000).padStart(3, "0"));
      n = Math.floor(n / 1000);
    } while (n > 0);
    return groups.map((g, i) => (i < groups.length - 1 ? "x" : "") + g).join("/");
  }

  // At most `max` reads under way; the rest wait their turn in order.
  function limiter(max) {
    let active = 0;
    const waiting = [];
    const next = () => {
      if (active >= max || waiting.length === 0) return;
      active++;
      const {task, resolve, reject} = waiting.shift();
      task().then(resolve, reject).finally(() => {
        active--;
        next();
      });
    };
    return task => new Promise((resolve, reject) => {
      waiting.push({task, resolve, reject});
      next();
    });
  }

  // A source reads a record file by its path in the record: its bytes, or null when it is absent.
  function webSource() {
    const limit = limiter(CONCURRENCY);
    return {
      live: true,
      read: (path, fresh) => limit(async () => {
        let response;
        try {
          // Tiles never change once written; the checkpoint and the witnesses' files do.
          response = await fetch(path, {cache: fresh ? "no-cache" : "default"});
        } catch (e) {
          throw new Unreadable(`nie udało się pobrać pliku ${path}`);
        }
        if (response.status === 404 || response.status === 410) return null;
        if (!response.ok) throw new Unreadable(`serwer odpowiedział ${response.status} na ${path}`);
        return new Uint8Array(await response.arrayBuffer());
      }),
    };
  }

  // The picked folder may be the record itself or one above it: the record is where `checkpoint`
  // and `key` lie side by side, nearest the top.
  function folderSource(files) {
    const byPath = new Map();
    for (const file of files) byPath.set(file.webkitRelativePath || file.name, file);
    let root = null;
    for (const path of byPath.keys()) {
      const slash = path.lastIndexOf("/");
      const folder = path.slice(0, slash + 1);
      if (path.slice(slash + 1) === "checkpoint" && byPath.has(folder + "key") &&
          (root === null || folder.length < root.length)) {
        root = folder;
      }
    }
    if (root === null) throw new Unreadable("w wybranym folderze nie ma rejestru (plików checkpoint i key)");
    const limit = limiter(CONCURRENCY);
    return {
      live: false,
      read: path => limit(async () => {
        const file = byPath.get(root + path);
        return file ? new Uint8Array(await file.arrayBuffer()) : null;
      }),
    };
  }

  async function readText(source, path, fresh) {
    const bytes = await source.read(path, fresh);
    if (bytes === null) return null;
    try {
      return utf8.decode(bytes);
    } catch (e) {
      throw new Broken(`plik ${path} nie jest tekstem UTF-8`);
    }
  }

  // ---- keys and signed notes --------------------------------------------------------------------

  // `<name>+<8 hex key ID>+<base64(type || 32-byte key)>`; the base64 may itself hold "+".
  async function verifierKey(line, type, where) {
    const match = /^([^+\s]+)\+([0-9a-f]{8})\+(\S+)$/.exec(line);
    const raw = match && base64(match[3]);
    if (!raw || raw.length !== 33 || raw[0] !== type) throw new Broken(`zły klucz w pliku ${where}`);
    const name = match[1];
    const id = (await sha256(concat(ascii.encode(name + "\n"), raw))).slice(0, 4);
    if (hex(id) !== match[2]) throw new Broken(`identyfikator klucza ${name} w pliku ${where} się nie zgadza`);
    let key;
    try {
      key = await crypto.subtle.importKey("raw", raw.slice(1), {name: "Ed25519"}, false, ["verify"]);
    } catch (e) {
      throw new Unreadable("ta przeglądarka nie umie sprawdzać podpisów Ed25519");
    }
    return {name, id, key};
  }

  const verify = (key, signature, message) => crypto.subtle.verify({name: "Ed25519"}, key, signature, message);

  // A checkpoint note: its body (origin, size, root, each line ending in \n) and its signature lines.
  function parseCheckpoint(text, where) {
    const split = text.indexOf("\n\n");
    if (split < 0) throw new Broken(`${where} nie jest podpisaną notatką`);
    const body = text.slice(0, split + 1);
    const lines = body.split("\n");
    if (lines.length < 4) throw new Broken(`${where} nie ma rozmiaru i korzenia drzewa`);
    const [origin, sizeText, rootText] = lines;
    const root = base64(rootText);
    if (!/^(0|[1-9][0-9]*)$/.test(sizeText) || !Number.isSafeInteger(Number(sizeText)) || !root ||
        root.length !== HASH_SIZE) {
      throw new Broken(`${where} ma zły rozmiar albo korzeń drzewa`);
    }
    const rest = text.slice(split + 2);
    if (!rest.endsWith("\n")) throw new Broken(`${where} nie kończy się znakiem nowego wiersza`);
    const signatures = [];
    for (const line of rest.slice(0, -1).split("\n")) {
      const match = line.startsWith(DASH) && /^(\S+) (\S+)$/.exec(line.slice(DASH.length));
      const bytes = match && base64(match[2]);
      if (!bytes || bytes.length < 4) throw new Broken(`${where} ma zły wiersz podpisu`);
      signatures.push({name: match[1], id: bytes.slice(0, 4), rest: bytes.slice(4)});
    }
    return {body: ascii.encode(body), origin, size: Number(sizeText), root, signatures};
  }

  async function checkLogSignature(note, logKey, where) {
    if (note.origin !== logKey.name) throw new Broken(`${where} jest innego rejestru (${note.origin})`);
    const ours = note.signatures.filter(s => s.name === logKey.name && equal(s.id, logKey.id));
    if (ours.length === 0) throw new Broken(`${where} nie ma podpisu klucza rejestru`);
    for (const s of ours) {
      if (s.rest.length === 64 && await verify(logKey.key, s.rest, note.body)) return;
    }
    throw new Broken(`podpis rejestru w ${where} jest nieprawidłowy`);
  }

  // The witnesses' cosignatures on a checkpoint: [{witness, time}] for each that verifies; one
  // that names a known witness's key but does not verify is a forgery.
  async function cosignatures(note, witnesses, where) {
    const seen = [];
    for (const s of note.signatures) {
      const witness = witnesses.find(w => w.name === s.name && equal(w.id, s.id));
      if (!witness) continue;
      if (s.rest.length !== 72) throw new Broken(`zły podpis świadka ${witness.name} w ${where}`);
      const time = new DataView(s.rest.buffer, s.rest.byteOffset, 8).getBigUint64(0);
      const message = concat(ascii.encode(`cosignature/v1\ntime ${time}\n`), note.body);
      if (!await verify(witness.key, s.rest.slice(8), message)) {
        throw new Broken(`podpis świadka ${witness.name} w ${where} jest nieprawidłowy`);
      }
      seen.push({witness: witness.name, time: Number(time)});
    }
    return seen;
  }

  // ---- the record -------------------------------------------------------------------------------

  async function readHead(source) {
    // The cosigned list is read before the checkpoint: a witness cosigns only what was already
    // published, so every size it lists is at most the checkpoint's.
    const [keyText, witnessText, stageText, indexText] = await Promise.all(
        ["key", "witnesses", "stage-end", "checkpoints/index"].map(path => readText(source, path, true)));
    const checkpointText = await readText(source, "checkpoint", true);
    if (keyText === null || checkpointText === null) {
      throw new Unreadable("nie ma tu rejestru (plików checkpoint i key)");
    }
    const logKey = await verifierKey(keyText.replace(/\n$/, ""), 0x01, "key");
    const note = parseCheckpoint(checkpointText, "checkpoint");
    await checkLogSignature(note, logKey, "checkpoint");

    const witnesses = [];
    for (const line of (witnessText || "").split("\n")) {
      if (line !== "") witnesses.push(await verifierKey(line, 0x04, "witnesses"));
    }
    let stageEnd = null;
    if (stageText !== null) {
      if (!/^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n?$/.test(stageText)) {
        throw new Broken("plik stage-end ma zły format");
      }
      stageEnd = Date.parse(stageText.trim()) / 1000;
    }
    const cosigned = [];
    for (const line of (indexText || "").split("\n")) {
      if (line === "") continue;
      if (!/^(0|[1-9][0-9]*)$/.test(line)) throw new Broken("plik checkpoints/index ma zły wiersz");
      if (Number(line) > note.size) {
        throw new Broken(`rejestr ma mniej zgłoszeń (${note.size}), niż poświadczył świadek (${line})`);
      }
      cosigned.push(Number(line));
    }
    return {source, logKey, note, size: note.size, root: note.root, witnesses, stageEnd, cosigned};
  }

  // One stored tile: `width` hashes (or entries) of level `level` ("entries" for the bundles), read
  // from its partial file, or from the full one when the partial has been replaced by it.
  async function readTile(source, level, n, width) {
    const path = `tile/${level}/${tileIndex(n)}`;
    if (width < TILE_WIDTH) {
      const partial = await source.read(`${path}.p/${width}`);
      if (partial !== null) return {path: `${path}.p/${width}`, bytes: partial, exact: true};
    }
    const full = await source.read(path);
    if (full === null) throw new Missing(width < TILE_WIDTH ? `${path}.p/${width}` : path);
    return {path, bytes: full, exact: width === TILE_WIDTH};
  }

  // The tiles' width for a tree of `size` leaves: how many of tile n's places at `level` are filled.
  function tileWidth(size, level, n) {
    const below = Math.floor(size / TILE_WIDTH ** level); // hashes stored at this level
    return Math.min(TILE_WIDTH, below - n * TILE_WIDTH);
  }

  // Entry bundle n: its entries' bytes ("\n" included) in tree order.
  async function readBundle(record, n) {
    const width = tileWidth(record.size, 0, n);
    const tile = await readTile(record.source, "entries", n, width);
    const {bytes} = tile;
    const entries = [];
    let at = 0;
    while (at < bytes.length && (tile.exact || entries.length < width)) {
      const length = at + 2 <= bytes.length ? (bytes[at] << 8) | bytes[at + 1] : -1;
      if (length < 0 || at + 2 + length > bytes.length) throw new Broken(`plik ${tile.path} jest ucięty`);
      entries.push(bytes.subarray(at + 2, at + 2 + length));
      at += 2 + length;
    }
    if (entries.length !== width || (tile.exact && at !== bytes.length)) {
      throw new Broken(`liczba wpisów w pliku ${tile.path}: ${entries.length} zamiast ${width}`);
    }
    return {path: tile.path, bytes, entries};
  }

  // The hash tiles of the tree as signed, read on demand and kept.
  function hashTiles(record) {
    const tiles = new Map();
    const tile = (level, n) => {
      const key = `${level}/${n}`;
      if (!tiles.has(key)) {
        const width = tileWidth(record.size, level, n);
        tiles.set(key, readTile(record.source, level, n, width).then(t => {
          if (t.bytes.length !== (t.exact ? width : TILE_WIDTH) * HASH_SIZE) {
            throw new Broken(`plik ${t.path} ma złą długość`);
          }
          return {...t, level, n, width};
        }));
      }
      return tiles.get(key);
    };
    // The stored hash at tree level 8·level, index i: the root of leaves [i·256^level, (i+1)·256^level).
    const stored = async (level, i) => {
      const t = await tile(level, Math.floor(i / TILE_WIDTH));
      const at = (i % TILE_WIDTH) * HASH_SIZE;
      return t.bytes.slice(at, at + HASH_SIZE);
    };
    // The root of the complete subtree at tree level k, index i; a level between the stored ones is
    // combined from the tile below, once: the paths to every cosigned checkpoint's root share them.
    const combined = new Map();
    const subtree = (k, i) => {
      const level = Math.floor(k / 8);
      const span = 2 ** (k % 8);
      if (span === 1) return stored(level, i);
      const key = `${k}/${i}`;
      if (!combined.has(key)) {
        const row = [];
        for (let j = 0; j < span; j++) row.push(stored(level, i * span + j));
        combined.set(key, Promise.all(row).then(foldRow));
      }
      return combined.get(key);
    };
    // The tree hash of leaves [start, start + count), with leaf `index` (when inside) taken as
    // `leaf` and the path from it recomputed: an inclusion proof checked against the tree's root.
    const range = async (start, count, index, leaf) => {
      const inside = index >= start && index < start + count;
      if (count === 1) return inside ? leaf : subtree(0, start);
      if (!inside && isPowerOfTwo(count)) return subtree(levelOf(count), start / count);
      const split = largestPowerOfTwoBelow(count);
      const [left, right] = await Promise.all(
          [range(start, split, index, leaf), range(start + split, count - split, index, leaf)]);
      return nodeHash(left, right);
    };
    return {
      rootWith: (size, index, leaf) => range(0, size, index, leaf),
      loaded: async () => Promise.all([...tiles.values()].map(p => p.catch(() => null))),
    };
  }

  // Every entry of the signed tree: read each bundle and look for the digest.
  async function readEntries(record, digest, progress) {
    const count = Math.ceil(record.size / TILE_WIDTH);
    const bundles = new Array(count);
    let done = 0;
    await Promise.all(Array.from({length: count}, async (_, n) => {
      const bundle = await readBundle(record, n);
      bundle.matches = [];
      bundle.arrivals = new Float64Array(bundle.entries.length); // µs since 1970: exact below 2^53
      let second = null, secondUs = 0; // entries of one second parse it once
      bundle.entries.forEach((bytes, i) => {
        const match = ENTRY.exec(latin1.decode(bytes)); // one character a byte: non-ASCII fails
        if (!match) throw new Broken(`wpis ${n * TILE_WIDTH + i + 1} w pliku ${bundle.path} ma zły format`);
        const at = `${match[2]}T${match[3]}Z`;
        if (at !== second) {
          second = at;
          secondUs = Date.parse(at) * 1000;
          if (!Number.isFinite(secondUs)) throw new Broken(`wpis ${n * TILE_WIDTH + i + 1} ma zły czas przyjęcia`);
        }
        bundle.arrivals[i] = secondUs + Number(match[4]);
        if (match[5] === digest) {
          bundle.matches.push({index: n * TILE_WIDTH + i, receipt: match[1], day: match[2], time: match[3],
                               arrivalUs: bundle.arrivals[i], bytes});
        }
      });
      bundles[n] = bundle;
      progress(++done, count);
    }));
    return bundles;
  }

  // Whether all entries together give the signed root. Hashing them all costs more than reading
  // them (WebCrypto's cost is per call), so it is done only when the verdict rests on it: for an
  // absent file, or to explain a proof that failed. Each bundle's leaf hashes and root are kept.
  async function entriesAgree(record, bundles) {
    if (!bundles.agree) {
      bundles.agree = (async () => {
        await Promise.all(bundles.map(async bundle => {
          // Each leaf's input, 0x00 || entry, in place in a copy of the bundle: the 0x00 over the
          // low byte of the entry's length, which was read already.
          const inputs = bundle.bytes.slice();
          bundle.leaves = await Promise.all(bundle.entries.map(entry => {
            const at = entry.byteOffset - bundle.bytes.byteOffset;
            inputs[at - 1] = 0;
            return sha256(inputs.subarray(at - 1, at + entry.length));
          }));
          bundle.root = await foldRow(bundle.leaves);
        }));
        return equal(await foldRow(bundles.map(b => b.root)), record.root);
      })();
    }
    return bundles.agree;
  }

  // The hashes the tiles should hold, computed from the entries, to name the tile that is wrong.
  async function firstWrongTile(bundles, loaded) {
    const full = bundles.filter(b => b.entries.length === TILE_WIDTH);
    const levels = [bundles.flatMap(b => b.leaves), full.map(b => b.root)];
    const expected = async (level, i) => {
      while (levels.length <= level) {
        const below = levels[levels.length - 1];
        const row = [];
        for (let j = 0; j + TILE_WIDTH <= below.length; j += TILE_WIDTH) {
          row.push(foldRow(below.slice(j, j + TILE_WIDTH)));
        }
        levels.push(await Promise.all(row));
      }
      return levels[level][i];
    };
    const tiles = loaded.filter(Boolean).sort((a, b) => a.level - b.level || a.n - b.n);
    for (const t of tiles) {
      for (let j = 0; j < t.width; j++) {
        const want = await expected(t.level, t.n * TILE_WIDTH + j);
        if (!want || !equal(want, t.bytes.subarray(j * HASH_SIZE, (j + 1) * HASH_SIZE))) return t.path;
      }
    }
    return null;
  }

  // ---- the witnesses' bounds on arrival times -----------------------------------------------------

  // Every cosigned checkpoint: signed by the log, of the size its name says, each known witness's
  // cosignature checked. Its root is proved only where a found entry's path runs through it: the
  // bounds rest on its size and the witnesses' times, which their signatures cover.
  function readCosigned(record) {
    return Promise.all(record.cosigned.map(async size => {
      const where = `checkpoints/${size}`;
      const text = await readText(record.source, where, true);
      if (text === null) throw new Missing(where);
      const note = parseCheckpoint(text, where);
      await checkLogSignature(note, record.logKey, where);
      if (note.size !== size) throw new Broken(`${where} ma rozmiar ${note.size}`);
      return {note, where, seen: await cosignatures(note, record.witnesses, where)};
    }));
  }

  // Service/src/record/bounds.hpp's rule. The entries come in index order, so the cosignatures,
  // sorted by size, pass once each from holding the entry to lacking it: the earliest of each
  // suffix is made once, the latest of those passed kept as they pass. A witness's timestamp is its
  // clock's whole second, so it saw the tree before the next second.
  function checkBounds(bundles, notes) {
    const all = notes.flatMap(({note, where, seen}) =>
        seen.map(({witness, time}) => ({size: note.size, time, where, witness}))).sort((a, b) => a.size - b.size);
    if (all.length === 0) return;
    const earliestFrom = new Array(all.length);
    for (let k = all.length - 1; k >= 0; k--) {
      const later = k + 1 < all.length && all[earliestFrom[k + 1]].time <= all[k].time;
      earliestFrom[k] = later ? earliestFrom[k + 1] : k;
    }
    let passed = 0, latest = null, first = null, count = 0, index = 0;
    for (const bundle of bundles) {
      for (let i = 0; i < bundle.arrivals.length; i++, index++) {
        while (passed < all.length && all[passed].size <= index) {
          if (latest === null || all[passed].time > latest.time) latest = all[passed];
          passed++;
        }
        const arrival = bundle.arrivals[i];
        const earliest = passed < all.length ? all[earliestFrom[passed]] : null;
        let wrong = null;
        if (earliest && arrival >= (earliest.time + 1 + WITNESS_CLOCK_SKEW_SECONDS) * 1e6) {
          wrong = {late: true, by: earliest};
        } else if (latest && arrival < (latest.time - MAX_MERGE_DELAY_SECONDS - WITNESS_CLOCK_SKEW_SECONDS) * 1e6) {
          wrong = {late: false, by: latest};
        }
        if (wrong && count++ === 0) first = {...wrong, index, bytes: bundle.entries[i]};
      }
    }
    if (first) throw contradiction(first, count);
  }

  function contradiction({late, by, index, bytes}, count) {
    const match = ENTRY.exec(latin1.decode(bytes));
    const arrival = `${match[2]} ${match[3]}.${match[4]}`;
    const [day, clock] = utc(by.time);
    const what = `wpis ${index + 1} (zgłoszenie nr ${match[1]}) ma czas przyjęcia ${arrival} UTC, a świadek ` +
        `${by.witness} poświadczył ${by.where}, ` +
        (late ? `w którym ten wpis już jest, wcześniej: ${day} ${clock} UTC` :
                `w którym tego wpisu jeszcze nie ma, dopiero ${day} ${clock} UTC — ponad ` +
                `${MAX_MERGE_DELAY_SECONDS} s później, a tyle najwyżej trwa wpisanie zgłoszenia do rejestru`);
    const others = count > 1 ? `; takich wpisów jest ${count}` : "";
    return new Contradicted(`${what} (z zapasem ${WITNESS_CLOCK_SKEW_SECONDS} s na różnicę zegarów)${others}`,
                            {entry: String(index + 1), receipt: match[1], arrival, witness: by.witness,
                             time: `${day} ${clock}`, checkpoint: by.where, bound: late ? "late" : "early"});
  }

  // ---- the check --------------------------------------------------------------------------------

  async function checkOnce(source, digest, progress) {
    const record = await readHead(source);
    progress.record(record);
    const cosigned = readCosigned(record);
    cosigned.catch(() => {}); // awaited below; a failed read of the entries must not leave it unheard
    const bundles = await readEntries(record, digest, progress.entries);
    const allNotes = await cosigned;
    try {
      checkBounds(bundles, allNotes);
    } catch (e) {
      // An arrival time counts against the organisers only if the signed tree holds it.
      if (e instanceof Contradicted && !await entriesAgree(record, bundles)) throw new Broken(ENTRIES_DISAGREE);
      throw e;
    }
    const found = bundles.flatMap(b => b.matches);
    if (found.length === 0) {
      progress.hashing();
      if (!await entriesAgree(record, bundles)) throw new Broken(ENTRIES_DISAGREE);
      return {verdict: "absent", record};
    }

    // A proof that fails is explained from the entries: either they do not give the signed root,
    // or they do and a hash tile on the path is wrong.
    const tiles = hashTiles(record);
    const why = async () => {
      if (!await entriesAgree(record, bundles)) return ENTRIES_DISAGREE;
      const wrong = await firstWrongTile(bundles, await tiles.loaded());
      return wrong ? `skróty w pliku ${wrong} nie zgadzają się z wpisami` : null;
    };
    for (const entry of found) {
      entry.leaf = await leafHash(entry.bytes);
      if (!equal(await tiles.rootWith(record.size, entry.index, entry.leaf), record.root)) {
        throw new Broken(await why() ||
                         "dowód włączenia zgłoszenia nie prowadzi do podpisanego korzenia drzewa");
      }
    }

    // Each cosigned checkpoint that holds a found entry: its root the tree's at its size, proved
    // along the entry's path.
    const first = Math.min(...found.map(e => e.index));
    const notes = allNotes.filter(({note}) => note.size > first);
    for (const entry of found) {
      entry.witnessed = new Map(); // witness → earliest time it saw a tree holding the entry
      // All at once: one after another, each path's digests wait for the last one's.
      const holding = notes.filter(({note}) => note.size > entry.index);
      const roots = await Promise.all(holding.map(({note}) => tiles.rootWith(note.size, entry.index, entry.leaf)));
      for (const [k, {note, where, seen}] of holding.entries()) {
        if (!equal(roots[k], note.root)) {
          // With the entries and the tiles right, the log signed a tree that is not this one's past.
          throw new Broken(await why() || `${where} ma inny korzeń niż drzewo rejestru o tym rozmiarze`);
        }
        for (const {witness, time} of seen) {
          if (!entry.witnessed.has(witness) || time < entry.witnessed.get(witness)) {
            entry.witnessed.set(witness, time);
          }
        }
      }
    }
    return {verdict: "found", record, found};
  }

  // Over http the tree may grow while it is read, and a partial tile then gives way to a wider one:
  // a missing file is worth a fresh start when the checkpoint has moved on.
  async function check(source, digest, progress) {
    for (let attempt = 0; ; attempt++) {
      try {
        return await checkOnce(source, digest, progress);
      } catch (e) {
        if (!(e instanceof Missing)) throw e;
        if (!source.live || attempt >= 2) throw new Broken(e.message);
        const now = await readText(source, "checkpoint", true);
        const size = now && /^[^\n]*\n([0-9]+)\n/.exec(now);
        if (!size || Number(size[1]) === progress.size) throw new Broken(e.message);
      }
    }
  }

  // ---- receipts ---------------------------------------------------------------------------------

  // The token from what was pasted: after "pokwitowanie:", over the lines that hold only its
  // letters (the reply breaks it for an 80-column console), or, without that, all of it unblanked.
  function tokenIn(pasted) {
    const at = pasted.indexOf(RECEIPT_LABEL);
    if (at < 0) return pasted.replace(/\s+/g, "");
    let token = "";
    const lines = pasted.slice(at + RECEIPT_LABEL.length).split("\n");
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i].trim();
      if ((line === "" && i > 0) || !/^[A-Za-z0-9_-]*$/.test(line)) break;
      token += line;
    }
    return token;
  }

  const bigEndian = bytes => bytes.reduce((n, b) => n * 256n + BigInt(b), 0n);

  // 108 bytes, base64url: receipt (5), arrival in µs (7), digest (32), signature (64).
  function parseToken(token) {
    if (!/^[A-Za-z0-9_-]{144}$/.test(token)) return null;
    const bytes = base64(token.replace(/-/g, "+").replace(/_/g, "/"));
    if (!bytes || bytes.length !== 108) return null;
    const receipt = bigEndian(bytes.subarray(0, 5));
    const micros = bigEndian(bytes.subarray(5, 12));
    if (receipt === 0n) return null;
    const seconds = micros / 1000000n;
    const moment = new Date(Number(seconds) * 1000).toISOString().slice(0, 19);
    const arrival = `${moment}.${String(micros % 1000000n).padStart(6, "0")}Z`;
    const digest = hex(bytes.subarray(12, 44));
    return {receipt: String(receipt), micros, arrival, digest, entry: `${receipt} ${arrival} ${digest}\n`,
            signature: bytes.subarray(44)};
  }

  // One verdict: "in", "missing" (past the merge delay), "pending" (within it) or "invalid".
  async function judgeReceipt(source, pasted, progress) {
    const receipt = parseToken(tokenIn(pasted));
    const record = await readHead(source);
    if (!receipt) return {verdict: "invalid", reason: "to nie jest pokwitowanie"};
    const signed = ascii.encode(RECEIPT_PREFIX + record.logKey.name + "\n" + receipt.entry);
    if (!await verify(record.logKey.key, receipt.signature, signed)) {
      return {verdict: "invalid", reason: `nie podpisał go klucz rejestru ${record.logKey.name}`};
    }
    const outcome = await check(source, receipt.digest, progress);
    if (outcome.verdict === "found" && outcome.found.some(e => latin1.decode(e.bytes) === receipt.entry)) {
      return {verdict: "in", receipt};
    }
    const due = receipt.micros + BigInt(MAX_MERGE_DELAY_SECONDS) * 1000000n;
    const now = BigInt(Date.now()) * 1000n;
    return {verdict: now > due ? "missing" : "pending", receipt,
            due: new Date(Number(due / 1000n)).toISOString().slice(0, 19).replace("T", " ")};
  }

  // ---- the page ---------------------------------------------------------------------------------

  const utc = seconds => new Date(seconds * 1000).toISOString().slice(0, 19).split("T"); // [day, time]

  // "1 zgłoszenie", "2 zgłoszenia", "5 zgłoszeń", "22 zgłoszenia", "112 zgłoszeń".
  function submissions(n) {
    const tens = n % 100;
    const form = n === 1 ? "zgłoszenie" :
        n % 10 >= 2 && n % 10 <= 4 && (tens < 12 || tens > 14) ? "zgłoszenia" : "zgłoszeń";
    return `${n} ${form}`;
  }

  function line(className, text, data) {
    const p = document.createElement("p");
    p.className = className;
    p.textContent = text;
    Object.assign(p.dataset, data || {});
    return p;
  }

  const SIDES = {before: ", przed końcem etapu", after: ", po końcu etapu", "": ""};

  // The service takes a submission whose arrival, by its own clock to the microsecond, is at most
  // the stage end plus the grace the organisers announce; `stage-end` holds the end alone. A witness
  // whose timestamp is second T saw the entry in before T + 1, so the entry arrived before then: by
  // the witness's clock it came before the end when T + 1 is not after the end. Later than that the
  // witness cannot tell, and only the service's word (its arrival time) says it came within the grace.
  // The page's section "Co znaczą czasy" says the same to the contestant.
  const sideOf = (time, stageEnd) => stageEnd === null ? "" : time + 1 <= stageEnd ? "before" : "after";

  // "12 s po przyjęciu", counted between the seconds shown, as a reader would count them.
  function afterArrival(time, arrivalUs) {
    const seconds = time - Math.floor(arrivalUs / 1e6);
    return seconds >= 0 ? `${seconds} s po przyjęciu` :
        `${-seconds} s przed przyjęciem według zegara serwisu (tyle różnią się zegary)`;
  }

  function contradictedLine(outcome) {
    return line("summary", `Czasy przyjęcia w rejestrze przeczą poświadczeniom świadków: ${outcome.reason}.`,
                {reason: outcome.reason, ...outcome.data});
  }

  function show(outcome) {
    const verdict = $("verdict");
    verdict.replaceChildren();
    const {record} = outcome;
    if (outcome.verdict === "absent") {
      verdict.append(line("summary", "Tego pliku nie ma w rejestrze."));
      verdict.append(line("detail", `Sprawdzono wszystkie zgłoszenia (${record.size}); ` +
                                    "zgadzają się z podpisanym punktem kontrolnym."));
    } else if (outcome.verdict === "found") {
      for (const entry of outcome.found) {
        const arrival = `${entry.day} ${entry.time}`;
        verdict.append(line("entry", `W rejestrze: zgłoszenie nr ${entry.receipt}, przyjęte ${arrival} UTC.`,
                            {receipt: entry.receipt, arrival}));
        const seen = [...entry.witnessed].sort((a, b) => a[1] - b[1]);
        seen.forEach(([witness, time], i) => {
          const [day, clock] = utc(time);
          const when = day === entry.day ? `o ${clock}` : `${day} o ${clock}`;
          const side = sideOf(time, record.stageEnd);
          const data = {witness, time: `${day} ${clock}`, stage: side};
          if (i === 0) {
            // The earliest cosignature holding the entry is the one that bounds its arrival.
            const stage = side === "" ? "" : side === "before" ? " — przed końcem etapu" : " — po końcu etapu";
            verdict.append(line("witness-first", `Poświadczone przez ${witness} ${when} UTC, ` +
                                `${afterArrival(time, entry.arrivalUs)}${stage}.`, data));
          } else {
            verdict.append(line("witness", `Świadek ${witness} widział to zgłoszenie w rejestrze ${when} UTC` +
                                           `${SIDES[side]}.`, data));
          }
        });
        if (seen.length === 0 && record.witnesses.length > 0) {
          verdict.append(line("witness-none", "Żaden świadek nie widział jeszcze tego zgłoszenia w rejestrze."));
        }
      }
    } else {
      verdict.append(recordFault(outcome, "rejestru"));
    }
    verdict.dataset.verdict = outcome.verdict;
  }

  // What a file's check and a receipt's share: the record contradicting itself, a record that does
  // not match its checkpoint, or one that could not be read (`what` names what was being checked).
  function recordFault(outcome, what) {
    if (outcome.verdict === "contradicted") return contradictedLine(outcome);
    if (outcome.verdict === "broken") {
      return line("summary", "Rejestr nie zgadza się ze swoim podpisanym punktem kontrolnym: " +
                             `${outcome.reason}.`, {reason: outcome.reason});
    }
    return line("summary", `Nie udało się sprawdzić ${what}: ${outcome.reason}.`, {reason: outcome.reason});
  }

  function showReceipt(outcome) {
    const verdict = $("receipt-verdict");
    verdict.replaceChildren();
    const {receipt} = outcome;
    const what = receipt &&
        `Zgłoszenie nr ${receipt.receipt}, skrót ${receipt.digest}, przyjęte ` +
        `${receipt.arrival.replace("T", " ").replace("Z", "")} UTC.`;
    if (outcome.verdict === "in") {
      verdict.append(line("summary", "Pokwitowanie jest ważne i zgłoszenie jest w rejestrze."));
      verdict.append(line("detail", what, {receipt: receipt.receipt, arrival: receipt.arrival}));
    } else if (outcome.verdict === "missing") {
      verdict.append(line("summary", "Pokwitowanie jest ważne, ale zgłoszenia nie ma w rejestrze: organizatorzy " +
                                     "je podpisali i nie zapisali — pokaż to pokwitowanie jury."));
      verdict.append(line("detail", `${what} Powinno być w rejestrze najpóźniej ${MAX_MERGE_DELAY_SECONDS} s ` +
                                    "po przyjęciu.", {receipt: receipt.receipt, arrival: receipt.arrival}));
    } else if (outcome.verdict === "pending") {
      verdict.append(line("summary", "Pokwitowanie jest ważne; zgłoszenia jeszcze nie ma w rejestrze, ale ma na " +
                                     `to czas do ${outcome.due} UTC. Sprawdź ponownie później.`));
      verdict.append(line("detail", what, {receipt: receipt.receipt, arrival: receipt.arrival}));
    } else if (outcome.verdict === "invalid") {
      verdict.append(line("summary", `Pokwitowanie jest nieważne: ${outcome.reason}.`, {reason: outcome.reason}));
    } else {
      verdict.append(recordFault(outcome, "pokwitowania"));
    }
    verdict.dataset.verdict = outcome.verdict;
  }

  function start() {
    const fromDisk = location.protocol === "file:";
    const solution = $("solution");
    const folder = $("folder");
    $("folder-step").hidden = !fromDisk;
    let run = 0; // a newer choice makes an older check's results stale

    async function go() {
      const mine = ++run;
      const current = () => mine === run;
      const file = solution.files[0];
      const verdict = $("verdict");
      if (!file) return;
      if (!window.crypto || !crypto.subtle) {
        show({verdict: "error", reason: "ta przeglądarka nie liczy tu skrótów (otwórz stronę przez https)"});
        return;
      }
      verdict.replaceChildren();
      verdict.dataset.verdict = "working";
      $("record").textContent = "";
      const begun = performance.now();
      try {
        let digest;
        try {
          digest = hex(await sha256(await file.arrayBuffer()));
        } catch (e) {
          throw new Unreadable(`nie udało się przeczytać pliku ${file.name}`);
        }
        if (!current()) return;
        $("digest-name").textContent = file.name;
        $("digest-hex").textContent = digest;
        $("digest").hidden = false;

        let source;
        if (fromDisk) {
          if (folder.files.length === 0) {
            verdict.dataset.verdict = "";
            $("progress").textContent = "Wskaż jeszcze folder z zapisaną kopią rejestru.";
            return;
          }
          source = folderSource(folder.files);
        } else {
          source = webSource();
        }
        const progress = {
          size: null,
          record: record => {
            progress.size = record.size;
            if (!current()) return;
            $("record").textContent = `Rejestr ${record.note.origin}: ${submissions(record.size)}; ` +
                "podpis punktu kontrolnego zgadza się z kluczem " +
                `${record.logKey.name}+${hex(record.logKey.id)}.` +
                (record.stageEnd === null ? "" : ` Koniec etapu: ${utc(record.stageEnd).join(" ")} UTC.`);
          },
          entries: (done, all) => {
            if (current()) $("progress").textContent = `Czytam wpisy rejestru: plik ${done} z ${all}…`;
          },
          hashing: () => {
            if (current()) $("progress").textContent = "Sprawdzam, czy wszystkie wpisy dają podpisany korzeń…";
          },
        };
        $("progress").textContent = "Czytam rejestr…";
        const outcome = await check(source, digest, progress);
        if (!current()) return;
        show(outcome);
      } catch (e) {
        if (!current()) return;
        if (e instanceof Contradicted) show({verdict: "contradicted", reason: e.message, data: e.data});
        else if (e instanceof Broken) show({verdict: "broken", reason: e.message});
        else if (e instanceof Unreadable) show({verdict: "error", reason: e.message});
        else show({verdict: "error", reason: `błąd strony (${e && e.message})`});
      }
      if (current()) {
        const seconds = ((performance.now() - begun) / 1000).toFixed(1).replace(".", ",");
        $("progress").textContent = `Sprawdzono w ${seconds} s.`;
        verdict.dataset.seconds = String((performance.now() - begun) / 1000);
      }
    }

    let receiptRun = 0;
    async function goReceipt() {
      const mine = ++receiptRun;
      const current = () => mine === receiptRun;
      const pasted = $("receipt").value;
      if (pasted.trim() === "") return;
      const verdict = $("receipt-verdict");
      if (!window.crypto || !crypto.subtle) {
        showReceipt({verdict: "error", reason: "ta przeglądarka nie sprawdza tu podpisów (otwórz stronę przez https)"});
        return;
      }
      if (fromDisk && folder.files.length === 0) {
        verdict.replaceChildren(line("summary", "Wskaż najpierw folder z zapisaną kopią rejestru."));
        verdict.dataset.verdict = "";
        return;
      }
      verdict.replaceChildren();
      verdict.dataset.verdict = "working";
      const quiet = {record: () => {}, entries: () => {}, hashing: () => {}};
      try {
        const outcome = await judgeReceipt(fromDisk ? folderSource(folder.files) : webSource(), pasted, quiet);
        if (current()) showReceipt(outcome);
      } catch (e) {
        if (!current()) return;
        if (e instanceof Contradicted) showReceipt({verdict: "contradicted", reason: e.message, data: e.data});
        else if (e instanceof Broken) showReceipt({verdict: "broken", reason: e.message});
        else if (e instanceof Unreadable) showReceipt({verdict: "error", reason: e.message});
        else showReceipt({verdict: "error", reason: `błąd strony (${e && e.message})`});
      }
    }

    solution.addEventListener("change", go);
    folder.addEventListener("change", go);
    $("check-receipt").addEventListener("click", goReceipt);
    folder.addEventListener("change", () => { if ($("receipt").value.trim() !== "") goReceipt(); });
  }

  start();
})();
