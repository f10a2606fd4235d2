// Opening one binary message of the session: a sealed JPEG screen frame, a sealed video
// frame (video.js) or a sealed message (a JSON object with member "t").
import { decrypt } from './keys.js';
import { isVideo } from './video.js';
import { LIMITS, frameNumber, isChunk, isObject, readJson } from './wire.js';

const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

// The width and height a JPEG's frame header declares; null when the markers before it do
// not hold one. Reads only segment lengths, so its work is bounded by the bytes.
export function jpegSize(b) {
  if (b.length < 4 || b[0] !== 0xff || b[1] !== 0xd8) return null;
  for (let i = 2; i + 4 <= b.length; ) {
    if (b[i] !== 0xff) return null;
    const m = b[i + 1];
    if (m === 0xff) {
      i++; // fill byte
      continue;
    }
    if (m === 0xd8 || m === 0xd9 || m === 0xda) return null; // no frame header before the scan
    if (m === 0x01 || (m >= 0xd0 && m <= 0xd7)) {
      i += 2;
      continue;
    }
    const len = (b[i + 2] << 8) | b[i + 3];
    if (len < 2) return null;
    const isFrameHeader = m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc;
    if (isFrameHeader) {
      if (len < 8 || i + 9 > b.length) return null;
      return { height: (b[i + 5] << 8) | b[i + 6], width: (b[i + 7] << 8) | b[i + 8] };
    }
    i += 2 + len;
  }
  return null;
}

// {kind: 'frame', jpeg, number} | {kind: 'video', plaintext, number} | {kind: 'message', message}
// | null (dropped). `number`: what the receipt names.
export async function openMedia(key, bytes) {
  if (isChunk(bytes)) return null;
  let plaintext;
  try {
    plaintext = await decrypt(key, bytes);
  } catch {
    return null;
  }
  if (isVideo(plaintext)) return { kind: 'video', plaintext, number: frameNumber(bytes) };
  // A JPEG fails this at its first byte; JSON that is not an object is neither kind.
  let v;
  try {
    v = readJson(strictUtf8.decode(plaintext), LIMITS.binaryBytes);
  } catch {
    // Only a picture of a size worth decoding goes on to the decoder.
    const size = jpegSize(plaintext);
    if (!size || size.width === 0 || size.height === 0 || size.width * size.height > LIMITS.pixels) return null;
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
