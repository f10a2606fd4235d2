// Message shapes on the relay and the checks every received byte goes through. Pure
// functions: the page, the media worker and the Node tests share them.

export const LIMITS = Object.freeze({
  textBytes: 1 << 20, // a control message; nothing legitimate comes near it
  binaryBytes: 16 << 20, // the relay's own message limit
  jsonDepth: 64,
  chatCodePoints: 2000,
  fileChunk: 49152,
  pixels: 8192 * 8192, // a screen frame's decoded size
  serviceBodyBytes: 64 * 1024,
  clipboardBytes: 1 << 20, // UTF-8, as the other clients bound it
  waitingBinaryBytes: 32 << 20, // received, not handled yet
});

// Control message kinds ("type") and sealed message kinds ("t"), as the relay and peers name them.
export const CONTROL = Object.freeze({
  hello: 'hello', key: 'key', connect: 'connect', accept: 'accept', reject: 'reject', end: 'end',
  chat: 'chat', fileMeta: 'file-meta', ready: 'ready', incoming: 'incoming', accepted: 'accepted',
  rejected: 'rejected', offline: 'offline', error: 'error', ended: 'ended', pake: 'pake',
});
export const SEALED = Object.freeze({ chatmsg: 'chatmsg', clipboard: 'clipboard', ack: 'ack', video: 'video', keyFrame: 'key-frame' });
export const INPUT_KINDS = Object.freeze(['mm', 'md', 'mu', 'mw', 'kd', 'ku', 'ty']);
export const CHUNK_MARKER = 0x46;

// Deepest nesting of arrays and objects, strings skipped; stops counting past `limit`.
export function jsonDepth(text, limit) {
  let depth = 0;
  let deepest = 0;
  let inString = false;
  let escaped = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (escaped) escaped = false;
      else if (c === 0x5c) escaped = true;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x5b || c === 0x7b) {
      deepest = Math.max(deepest, ++depth);
      if (deepest > limit) break;
    } else if ((c === 0x5d || c === 0x7d) && depth > 0) {
      depth--;
    }
  }
  return deepest;
}

// JSON text from outside: bounded in size and nesting before it is parsed; throws on anything else.
export function readJson(text, maxBytes = LIMITS.textBytes) {
  if (typeof text !== 'string') throw new Error('not text');
  if (text.length > maxBytes) throw new Error('message too large');
  if (jsonDepth(text, LIMITS.jsonDepth) > LIMITS.jsonDepth) throw new Error('JSON nested too deeply');
  return JSON.parse(text);
}

function writeString(s) {
  let out = '"';
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c === 0x22) out += '\\"';
    else if (c === 0x5c) out += '\\\\';
    else if (c === 0x0a) out += '\\n';
    else if (c === 0x0d) out += '\\r';
    else if (c === 0x09) out += '\\t';
    else if (c < 0x20 || c > 0x7e) out += '\\u' + c.toString(16).padStart(4, '0');
    else out += s[i];
  }
  return out + '"';
}

// The clients' JSON style: one line, ", " and ": ", every non-ASCII character as \u, members
// in insertion order.
export function writeJson(v) {
  if (v === null) return 'null';
  if (typeof v === 'string') return writeString(v);
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) throw new Error('number is not finite');
    return JSON.stringify(v);
  }
  if (Array.isArray(v)) return '[' + v.map(writeJson).join(', ') + ']';
  if (typeof v === 'object') {
    return '{' + Object.keys(v).map((k) => writeString(k) + ': ' + writeJson(v[k])).join(', ') + '}';
  }
  throw new Error('not JSON: ' + typeof v);
}

export function isObject(v) {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// A control message's kind; null when it has none (ignored). Throws when it is not an
// object, which costs the connection (the relay loop reconnects).
export function controlKind(msg) {
  if (!isObject(msg)) throw new Error('control message is not a JSON object');
  return typeof msg.type === 'string' ? msg.type : null;
}

// A member the handler cannot do without; throws when missing or not text.
export function requiredText(msg, name) {
  if (!(name in msg)) throw new Error(`'${msg.type}' message lacks '${name}'`);
  if (typeof msg[name] !== 'string') throw new Error(`'${name}' is not a text`);
  return msg[name];
}

// An optional text member cut to `max` code points; '' when missing or not text.
export function optionalText(msg, name, max) {
  const v = msg[name];
  return typeof v === 'string' ? firstCodePoints(v, max) : '';
}

export function firstCodePoints(s, n) {
  let i = 0;
  let count = 0;
  while (i < s.length && count < n) {
    const c = s.codePointAt(i);
    i += c > 0xffff ? 2 : 1;
    count++;
  }
  return s.slice(0, i);
}

export function isInputKind(t) {
  return INPUT_KINDS.includes(t);
}

export function isChunk(bytes) {
  return bytes.length > 3 && bytes[0] === CHUNK_MARKER;
}

// marker | L | transfer ID (ASCII) | sealed blob
export function chunkFrame(fid, sealed) {
  if (!/^[0-9a-f]{1,255}$/.test(fid)) throw new Error('bad transfer ID');
  const f = new Uint8Array(2 + fid.length + sealed.length);
  f[0] = CHUNK_MARKER;
  f[1] = fid.length;
  for (let i = 0; i < fid.length; i++) f[2 + i] = fid.charCodeAt(i);
  f.set(sealed, 2 + fid.length);
  return f;
}

// A sealed frame's number: the first six bytes of its nonce, which the viewer acknowledges.
export function frameNumber(blob) {
  if (blob.length < 12) throw new Error('not a sealed frame');
  let n = 0;
  for (let i = 0; i < 6; i++) n = n * 256 + blob[i];
  return n;
}

// bytes × 100 ÷ size (÷ 1 when size is 0), rounded half to even.
export function percent(done, size) {
  const x = (done * 100) / (size || 1);
  const f = Math.floor(x);
  const d = x - f;
  if (d > 0.5) return f + 1;
  if (d < 0.5) return f;
  return f % 2 === 0 ? f : f + 1;
}

// Size checks of a received binary message, before any work is done on it.
export function binaryAcceptable(bytes) {
  return bytes.length >= 28 && bytes.length <= LIMITS.binaryBytes;
}
