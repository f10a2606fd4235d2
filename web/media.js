// Opening one binary message of the session: a sealed JPEG screen frame or a sealed
// message (a JSON object with member "t"). Frame decoding is one function so other
// picture formats can join it.
import { decrypt } from './keys.js';
import { LIMITS, frameNumber, isChunk, isObject, readJson } from './wire.js';

const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

// {kind: 'frame', jpeg, number} | {kind: 'message', message} | null (dropped).
export async function openMedia(key, bytes) {
  if (isChunk(bytes)) return null;
  let plaintext;
  try {
    plaintext = await decrypt(key, bytes);
  } catch {
    return null;
  }
  // A JPEG fails this at its first byte; JSON that is not an object is neither kind.
  let v;
  try {
    v = readJson(strictUtf8.decode(plaintext), LIMITS.binaryBytes);
  } catch {
    return { kind: 'frame', jpeg: plaintext, number: frameNumber(bytes) };
  }
  return isObject(v) ? { kind: 'message', message: v } : null;
}

// The picture of a frame, bounded in size; throws when it does not decode.
export async function decodeFrame(frame) {
  const bitmap = await createImageBitmap(new Blob([frame.jpeg], { type: 'image/jpeg' }));
  if (bitmap.width * bitmap.height > LIMITS.pixels) {
    bitmap.close();
    throw new Error('frame too large');
  }
  return bitmap;
}
