// End-to-end keys with WebCrypto: X25519 agreement, HKDF-SHA256 to a 32-byte session
// key, AES-256-GCM sealed blobs (nonce | ciphertext | tag), and the verification code.
// The PIN proof (cpace.js) sits in front of them: its session key replaces the agreed one.
import { CHUNK_MARKER } from './wire.js';

const subtle = () => globalThis.crypto.subtle;
const ascii = (s) => new TextEncoder().encode(s);
const SALT = ascii('brisko-t4');
const INFO = ascii('session');

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

export function b64encode(bytes) {
  let out = '';
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += B64[n >> 18] + B64[(n >> 12) & 63] + B64[(n >> 6) & 63] + B64[n & 63];
  }
  if (i < bytes.length) {
    const n = (bytes[i] << 16) | ((bytes[i + 1] ?? 0) << 8);
    out += B64[n >> 18] + B64[(n >> 12) & 63] + (i + 1 < bytes.length ? B64[(n >> 6) & 63] : '=') + '=';
  }
  return out;
}

// Strict: canonical length, alphabet and padding only.
export function b64decode(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0) throw new Error('not base64');
  const pad = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const out = new Uint8Array((text.length / 4) * 3 - pad);
  let o = 0;
  for (let i = 0; i < text.length; i += 4) {
    let n = 0;
    for (let j = 0; j < 4; j++) {
      const c = text[i + j];
      const last = i + 4 === text.length;
      let v;
      if (c === '=' && last && j >= 4 - pad) v = 0;
      else if ((v = B64.indexOf(c)) < 0) throw new Error('not base64');
      n = (n << 6) | v;
    }
    const b = [(n >> 16) & 255, (n >> 8) & 255, n & 255];
    for (let j = 0; j < 3 && o < out.length; j++) out[o++] = b[j];
  }
  if (b64encode(out) !== text) throw new Error('not canonical base64');
  return out;
}

// A fresh key pair; the public key as the 44-character base64 of its 32 raw bytes.
export async function makeKeys() {
  const pair = await subtle().generateKey({ name: 'X25519' }, false, ['deriveBits']);
  const raw = new Uint8Array(await subtle().exportKey('raw', pair.publicKey));
  return { priv: pair.privateKey, pub: b64encode(raw) };
}

// The X25519 key agreed with the other end's public key: 32 bytes, as the C++ side's
// derive() gives them. The PIN proof binds them into its session key.
export async function agreedBytes(priv, peerPubB64) {
  const raw = b64decode(peerPubB64);
  if (raw.length !== 32) throw new Error('peer key is not 32 bytes');
  const peer = await subtle().importKey('raw', raw, { name: 'X25519' }, false, []);
  const shared = await subtle().deriveBits({ name: 'X25519', public: peer }, priv, 256);
  const hkdf = await subtle().importKey('raw', shared, 'HKDF', false, ['deriveBits']);
  return new Uint8Array(await subtle().deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: SALT, info: INFO }, hkdf, 256));
}

// The session key: the PIN proof's (from its CPace key and the agreed key) when one ran,
// else the agreed key alone (a request with the PIN in the clear).
export async function deriveKey(priv, peerPubB64, proofKey = null) {
  const bytes = proofKey ?? (await agreedBytes(priv, peerPubB64));
  if (!(bytes instanceof Uint8Array) || bytes.length !== 32) throw new Error('a session key is 32 bytes');
  try {
    return await subtle().importKey('raw', bytes, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
  } finally {
    if (!proofKey) bytes.fill(0);
  }
}

async function sealWith(key, plaintext, nonce) {
  const ct = new Uint8Array(await subtle().encrypt({ name: 'AES-GCM', iv: nonce }, key, plaintext));
  const blob = new Uint8Array(12 + ct.length);
  blob.set(nonce);
  blob.set(ct, 12);
  return blob;
}

export function encrypt(key, plaintext) {
  return sealWith(key, plaintext, globalThis.crypto.getRandomValues(new Uint8Array(12)));
}

// As encrypt, but never starting with the file chunk marker: receivers take any binary
// message that does for a chunk frame.
export function sealMessage(key, plaintext) {
  const nonce = new Uint8Array(12);
  do globalThis.crypto.getRandomValues(nonce);
  while (nonce[0] === CHUNK_MARKER);
  return sealWith(key, plaintext, nonce);
}

// Throws on a blob too short, sealed under another key, or altered.
export async function decrypt(key, blob) {
  if (blob.length < 28) throw new Error('sealed blob too short');
  return new Uint8Array(
    await subtle().decrypt({ name: 'AES-GCM', iv: blob.subarray(0, 12) }, key, blob.subarray(12)),
  );
}

// Six digits both users can compare: SHA-256 over both public key texts in byte order,
// lengths included; they match only when each end got the other's real key.
export async function verificationCode(pubA, pubB) {
  const [lo, hi] = pubA < pubB ? [pubA, pubB] : [pubB, pubA];
  const input = `tovrel verification code\n${lo.length}:${lo}${hi.length}:${hi}`;
  const d = new Uint8Array(await subtle().digest('SHA-256', new TextEncoder().encode(input)));
  let n = 0n;
  for (let i = 0; i < 8; i++) n = (n << 8n) | BigInt(d[i]);
  return String(n % 1000000n).padStart(6, '0');
}
