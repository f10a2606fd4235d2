// Opens and decodes the session's binary messages off the page's thread, one at a time
// and in order; the page keeps only the newest picture. Video frames go through one
// WebCodecs decoder per session; its pictures and key-frame asks come as events (id 0).
import { decodeFrame, openMedia } from './media.js';
import { VideoStream, decodableCodecs } from './video.js';

let chain = Promise.resolve();
let stream = null; // of the session `stream.generation`
let current = 0; // sessions before it have ended: their late frames are dropped

function streamOf(generation) {
  if (stream?.generation === generation) return stream;
  stream?.close();
  const s = new VideoStream({
    makeDecoder: (callbacks) => new VideoDecoder(callbacks),
    Chunk: EncodedVideoChunk,
    now: () => performance.now(),
    picture: (frame) => postMessage({ id: 0, event: 'picture', generation, frame }, [frame]),
    ask: () => postMessage({ id: 0, event: 'key-frame', generation }),
  });
  s.generation = generation;
  stream = s;
  return s;
}

async function handle({ id, key, data, generation }) {
  const opened = await openMedia(key, new Uint8Array(data));
  if (!opened) return postMessage({ id, result: null });
  if (opened.kind === 'message') return postMessage({ id, result: opened });
  if (opened.kind === 'video') {
    if (typeof VideoDecoder !== 'function' || generation < current) return postMessage({ id, result: null });
    const ask = streamOf(generation).put(opened.plaintext);
    return postMessage({ id, result: { kind: 'video', number: opened.number, ask } });
  }
  try {
    const bitmap = await decodeFrame(opened);
    postMessage({ id, result: { kind: 'frame', number: opened.number, bitmap } }, [bitmap]);
  } catch {
    postMessage({ id, result: null });
  }
}

onmessage = (e) => {
  if (e.data.op === 'end') {
    current = Math.max(current, Number(e.data.generation) || 0);
    stream?.close();
    stream = null;
    return;
  }
  if (e.data.op === 'codecs') {
    const answer = (result) => postMessage({ id: e.data.id, result });
    decodableCodecs().then(answer, () => answer([]));
    return;
  }
  chain = chain.then(() => handle(e.data)).catch(() => postMessage({ id: e.data.id, result: null }));
};
