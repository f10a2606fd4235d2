// Opens and decodes the session's binary messages off the page's thread, one at a time
// and in order; the page keeps only the newest picture.
import { decodeFrame, openMedia } from './media.js';

let chain = Promise.resolve();

async function handle({ id, key, data }) {
  const opened = await openMedia(key, new Uint8Array(data));
  if (!opened) return postMessage({ id, result: null });
  if (opened.kind === 'message') return postMessage({ id, result: opened });
  try {
    const bitmap = await decodeFrame(opened);
    postMessage({ id, result: { kind: 'frame', number: opened.number, bitmap } }, [bitmap]);
  } catch {
    postMessage({ id, result: null });
  }
}

onmessage = (e) => {
  chain = chain.then(() => handle(e.data)).catch(() => postMessage({ id: e.data.id, result: null }));
};
