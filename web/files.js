// Sending a file to the other end: announced, then read 48 KiB at a time from the File
// (never held whole), each chunk sealed and framed; the next chunk waits until the socket
// has written most of what it holds.
import { encrypt } from './keys.js';
import { CONTROL, LIMITS, chunkFrame, percent } from './wire.js';

export const FILE_TEXTS = Object.freeze({
  progress: (p) => `${p} %`,
  sent: (name) => `✅ ส่ง ${name} แล้ว`,
});
const HIGH_WATER = 1 << 20;

export function newTransferId() {
  const b = globalThis.crypto.getRandomValues(new Uint8Array(8));
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// session: key (read again for every chunk), relay; progress(text). Resolves when the last
// chunk is handed to the socket; throws when the session ends or the connection goes.
export async function sendFile(session, file, progress, wait = (ms) => new Promise((r) => setTimeout(r, ms))) {
  const fid = newTransferId();
  const name = file.name;
  const size = file.size;
  if (!session.key) throw new Error('no session');
  if (!session.relay.sendText({ type: CONTROL.fileMeta, fid, name, size })) throw new Error('not connected');
  for (let sent = 0; sent < size; ) {
    const chunk = new Uint8Array(await file.slice(sent, sent + LIMITS.fileChunk).arrayBuffer());
    if (chunk.length === 0) throw new Error('file shrank while it was read');
    const key = session.key;
    if (!key) throw new Error('session ended');
    if (!session.relay.sendBinary(chunkFrame(fid, await encrypt(key, chunk)))) throw new Error('not connected');
    sent += chunk.length;
    progress(FILE_TEXTS.progress(percent(sent, size)));
    for (let waited = 0; session.relay.bufferedAmount > HIGH_WATER; waited += 10) {
      if (waited > 10000) throw new Error('chunk not sent in 10 s');
      await wait(10);
    }
  }
  progress(FILE_TEXTS.sent(name));
}
