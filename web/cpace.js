// The PIN proof of the browser client, the same as the desktop client's and the engine's
// (core/crypto/pin_proof.hpp): CPace (draft-irtf-cfrg-cpace) on ristretto255 with SHA-512,
// bound to both device IDs, a fresh session id and both ends' X25519 public keys, then a
// confirmation tag each way. The session key comes from the CPace key AND the X25519 key.
//
// All group arithmetic and hashing is libsodium's (libsodium-wrappers-sumo, handed in
// ready); HKDF is WebCrypto's. Nothing here keeps or logs the PIN.
//
// Order (each step through the relay):
//   requester: opening()                      -> connect's "pin" member
//   target:    PinProofTarget.create(...)     -> {"type": "pake", "y", "pub"}
//   requester: await reply(y, pub, dh)        -> {"type": "pake", "mac"}   (its one guess)
//   target:    confirm(mac): false is a wrong PIN, refused with reason "pin";
//              else tag                       -> {"type": "pake", "mac"}
//   requester: confirm(mac), then key

export const PIN_PROOF_PREFIX = 'cpace:';
export const SID_BYTES = 16;
export const TAG_BYTES = 32;
export const POINT_BYTES = 32;

const DSI = 'CPaceRistretto255';
const DSI_ISK = 'CPaceRistretto255_ISK';
const HASH_BLOCK = 128; // SHA-512's input block: the PIN is padded out to it
const KEYS_SALT = 'tovrel pin proof';
const KEYS_INFO = 'session key, requester tag key, target tag key';

const utf8 = (s) => new TextEncoder().encode(s);
const bytes = (v) => (typeof v === 'string' ? utf8(v) : Uint8Array.from(v));

export class CpaceError extends Error {}

function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function leb128(n) {
  const out = [];
  do {
    let b = n & 0x7f;
    n = Math.floor(n / 128);
    if (n) b |= 0x80;
    out.push(b);
  } while (n);
  return Uint8Array.from(out);
}

export function prependLen(data) {
  const d = bytes(data);
  return concat([leb128(d.length), d]);
}

export function lvCat(...fields) {
  return concat(fields.map(prependLen));
}

// The steps of CPace on one libsodium instance; the tests compare them with the C++ ones.
export function cpaceSteps(sodium) {
  const generatorString = (prs, ci, sid) => {
    const used = 1 + prependLen(prs).length + prependLen(DSI).length;
    return lvCat(DSI, prs, new Uint8Array(Math.max(0, HASH_BLOCK - used)), ci, sid);
  };
  const calculateGenerator = (prs, ci, sid) =>
    sodium.crypto_core_ristretto255_from_hash(sodium.crypto_hash_sha512(generatorString(prs, ci, sid)));
  const sampleScalar = () => {
    for (;;) {
      const y = sodium.crypto_core_ristretto255_scalar_random();
      if (y.some((b) => b !== 0)) return y;
    }
  };
  // y * g; libsodium refuses a non-canonical encoding and an identity result alike.
  const scalarMult = (y, g) => {
    const point = bytes(g);
    if (point.length !== POINT_BYTES) throw new CpaceError('a group element is 32 bytes');
    try {
      return sodium.crypto_scalarmult_ristretto255(y, point);
    } catch {
      throw new CpaceError('not a usable group element');
    }
  };
  const intermediateKey = (sid, k, ya, ada, yb, adb) =>
    sodium.crypto_hash_sha512(concat([lvCat(DSI_ISK, sid, k), lvCat(ya, ada), lvCat(yb, adb)]));
  return { generatorString, calculateGenerator, sampleScalar, scalarMult, intermediateKey };
}

export function isPinProofOpening(pin) {
  return typeof pin === 'string' && pin.startsWith(PIN_PROOF_PREFIX);
}

const channelId = (requesterId, targetId) => lvCat(requesterId, targetId);

async function hkdf(ikm, length) {
  const subtle = globalThis.crypto && globalThis.crypto.subtle;
  if (!subtle) throw new CpaceError('WebCrypto is not available (not a secure context)');
  const key = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt: utf8(KEYS_SALT), info: utf8(KEYS_INFO) },
    key,
    8 * length,
  );
  return new Uint8Array(bits);
}

// Both ends on the same transcript: the session key and the two tags (each over the
// other end's message, as the draft's key confirmation does).
async function prove(sodium, steps, sid, k, ya, ada, yb, adb, dh) {
  const isk = steps.intermediateKey(sid, k, ya, ada, yb, adb);
  const ikm = concat([isk, bytes(dh)]);
  const okm = await hkdf(ikm, 96);
  const out = {
    session: okm.slice(0, 32),
    requesterTag: sodium.crypto_auth_hmacsha256(lvCat(yb, adb), okm.slice(32, 64)),
    targetTag: sodium.crypto_auth_hmacsha256(lvCat(ya, ada), okm.slice(64, 96)),
  };
  sodium.memzero(isk);
  sodium.memzero(ikm);
  sodium.memzero(okm);
  return out;
}

function sameTag(sodium, expected, given) {
  if (!expected) return false;
  const g = given instanceof Uint8Array ? given : null;
  return g !== null && g.length === expected.length && sodium.memcmp(expected, g);
}

const b64 = (sodium, data) => sodium.to_base64(data, sodium.base64_variants.ORIGINAL);
function unb64(sodium, text) {
  try {
    return sodium.from_base64(text, sodium.base64_variants.ORIGINAL);
  } catch {
    throw new CpaceError('not base64');
  }
}

export class PinProofRequester {
  // pin: what the user typed; myPub: this end's public key text, as its key message sent it.
  constructor(sodium, { pin, myId, targetId, myPub }) {
    this._sodium = sodium;
    this._steps = cpaceSteps(sodium);
    this._myPub = myPub;
    this._sid = sodium.randombytes_buf(SID_BYTES);
    this._y = this._steps.sampleScalar();
    const g = this._steps.calculateGenerator(utf8(pin), channelId(myId, targetId), this._sid);
    this._ya = this._steps.scalarMult(this._y, g);
    this.key = null;
    this._expected = null;
  }

  // The connect message's PIN member.
  opening() {
    return PIN_PROOF_PREFIX + b64(this._sodium, concat([this._sid, this._ya]));
  }

  // The target's point (bytes) and public key text, with the X25519 key agreed with that
  // key; resolves to this end's tag. Rejects with CpaceError for an unusable point: send a
  // tag of 32 zero bytes then, which the target counts as the wrong PIN it amounts to.
  async reply(yb, targetPub, dh) {
    const k = this._steps.scalarMult(this._y, yb);
    const keys = await prove(this._sodium, this._steps, this._sid, k, this._ya, this._myPub, bytes(yb), targetPub, dh);
    this._sodium.memzero(this._y);
    this.key = keys.session;
    this._expected = keys.targetTag;
    return keys.requesterTag;
  }

  // The target's tag, in constant time; false before reply().
  confirm(tb) {
    return sameTag(this._sodium, this._expected, tb);
  }
}

export class PinProofTarget {
  // Reads the requester's opening and answers it with this end's PIN; dh is the X25519
  // key agreed with requesterPub (the key the relay passed on). Rejects with CpaceError
  // for an opening that is malformed or holds an unusable point.
  static async create(sodium, { opening, pin, requesterId, myId, requesterPub, myPub, dh }) {
    if (!isPinProofOpening(opening)) throw new CpaceError('not a PIN proof opening');
    const raw = unb64(sodium, opening.slice(PIN_PROOF_PREFIX.length));
    if (raw.length !== SID_BYTES + POINT_BYTES) throw new CpaceError('the PIN proof opening has a wrong length');
    const sid = raw.slice(0, SID_BYTES);
    const ya = raw.slice(SID_BYTES);
    const steps = cpaceSteps(sodium);
    const g = steps.calculateGenerator(utf8(pin), channelId(requesterId, myId), sid);
    const y = steps.sampleScalar();
    try {
      const yb = steps.scalarMult(y, g);
      const k = steps.scalarMult(y, ya);
      const keys = await prove(sodium, steps, sid, k, ya, requesterPub, yb, myPub, dh);
      return new PinProofTarget(sodium, yb, keys);
    } finally {
      sodium.memzero(y);
    }
  }

  constructor(sodium, yb, keys) {
    this._sodium = sodium;
    this.share = yb; // Yb, for the requester
    this.key = keys.session;
    this.tag = keys.targetTag; // sent once the requester's tag is confirmed
    this._expected = keys.requesterTag;
  }

  // The requester's tag, in constant time: false means a wrong PIN (or keys swapped).
  confirm(ta) {
    return sameTag(this._sodium, this._expected, ta);
  }
}

// The pake messages, read as strictly as the C++ side reads them.
export function pakeShare(sodium, y, pub) {
  return { type: 'pake', y: b64(sodium, y), pub };
}
export function pakeTag(sodium, tag) {
  return { type: 'pake', mac: b64(sodium, tag) };
}
function fixedBytes(sodium, msg, name, size) {
  const v = msg && typeof msg === 'object' ? msg[name] : undefined;
  if (typeof v !== 'string' || v.length !== 4 * Math.ceil(size / 3)) return null;
  try {
    const b = sodium.from_base64(v, sodium.base64_variants.ORIGINAL);
    return b.length === size && b64(sodium, b) === v ? b : null;
  } catch {
    return null;
  }
}
export function readPakeShare(sodium, msg) {
  const y = fixedBytes(sodium, msg, 'y', POINT_BYTES);
  if (!y || typeof msg.pub !== 'string' || msg.pub.length > 256) return null;
  return { y, pub: msg.pub };
}
export function readPakeTag(sodium, msg) {
  return fixedBytes(sodium, msg, 'mac', TAG_BYTES);
}
