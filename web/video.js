// Video frames from the sharing end (VP9 or VP8 through WebCodecs): the 12-byte "V" header,
// the size the bitstream itself states, and the stream's rules. A video stream cannot skip
// frames the way JPEG frames can: a frame that cannot follow the one before (a bad header,
// a frame number that jumps, a full decoder queue, the decoder's refusal) drops what waits
// and everything up to the next key frame, and asks for one at most twice a second.

export const VIDEO = Object.freeze({
  marker: 0x56,
  headerSize: 12,
  maxSide: 8192,
  maxPixels: 5120 * 2880, // the largest picture decoded (a 5K screen)
  maxFrames: 30, // waiting for the decoder
  maxBytes: 32 << 20,
  askEveryMs: 500,
});

// Best first, as the offer lists them; WebCodecs' names for them.
export const CODECS = Object.freeze(['vp9', 'vp8']);
export const CODEC_STRINGS = Object.freeze({ vp9: 'vp09.00.41.08', vp8: 'vp8' });
const CODEC_IDS = Object.freeze({ 1: 'vp8', 2: 'vp9' });

export function isVideo(plaintext) {
  return plaintext.length > 0 && plaintext[0] === VIDEO.marker;
}

// {codec, key, number, width, height} | null for a frame too short, of an unknown codec,
// with unknown flags or a size out of range.
export function readVideoHeader(p) {
  if (p.length <= VIDEO.headerSize || p[0] !== VIDEO.marker) return null;
  const codec = CODEC_IDS[p[1]];
  if (!codec || (p[2] & ~1) !== 0 || p[3] !== 0) return null;
  const number = ((p[4] << 24) >>> 0) + ((p[5] << 16) | (p[6] << 8) | p[7]);
  const width = (p[8] << 8) | p[9];
  const height = (p[10] << 8) | p[11];
  if (width < 1 || width > VIDEO.maxSide || height < 1 || height > VIDEO.maxSide) return null;
  return { codec, key: (p[2] & 1) === 1, number, width, height };
}

// Bits of a VP9 uncompressed header, most significant first; past the end reads zeros.
class Bits {
  constructor(d) {
    this.d = d;
    this.pos = 0;
    this.over = false;
  }

  read(n) {
    let v = 0;
    for (let i = 0; i < n; i++, this.pos++) {
      const byte = this.pos >> 3;
      if (byte >= this.d.length) {
        this.over = true;
        v *= 2;
        continue;
      }
      v = v * 2 + ((this.d[byte] >> (7 - (this.pos & 7))) & 1);
    }
    return v;
  }
}

const VP9_SYNC = 0x498342;

// The size a VP9 frame states in its own header ({width, height}), or null when it takes a
// reference's size or shows an earlier frame; throws on a header that cannot be VP9's.
export function vp9StatedSize(d) {
  const b = new Bits(d);
  if (b.read(2) !== 2) throw new Error('not a VP9 frame');
  const profile = b.read(1) | (b.read(1) << 1);
  if (profile === 3) b.read(1);
  if (b.read(1)) return null; // shows an existing frame
  const key = b.read(1) === 0;
  const shown = b.read(1) !== 0;
  const errorResilient = b.read(1) !== 0;
  const colour = () => {
    if (profile >= 2) b.read(1); // bit depth
    if (b.read(3) !== 7) {
      b.read(1);
      if (profile === 1 || profile === 3) b.read(3);
    } else if (profile === 1 || profile === 3) {
      b.read(1);
    }
  };
  const size = () => {
    const width = b.read(16) + 1;
    const height = b.read(16) + 1;
    if (b.over) throw new Error('VP9 header cut short');
    return { width, height };
  };
  if (key) {
    if (b.read(24) !== VP9_SYNC) throw new Error('VP9 key frame without its sync code');
    colour();
    return size();
  }
  const intraOnly = !shown && b.read(1) !== 0;
  if (!errorResilient) b.read(2); // reset_frame_context
  if (intraOnly) {
    if (b.read(24) !== VP9_SYNC) throw new Error('VP9 intra frame without its sync code');
    if (profile > 0) colour();
    b.read(8); // refresh_frame_flags
    return size();
  }
  b.read(8); // refresh_frame_flags
  for (let i = 0; i < 3; i++) b.read(4); // ref_frame_idx, sign bias
  for (let i = 0; i < 3; i++) {
    if (b.read(1)) {
      if (b.over) throw new Error('VP9 header cut short');
      return null; // a reference's size, checked when that one was decoded
    }
  }
  return size();
}

// A VP9 superframe ends in an index whose first and last bytes are the same marker.
export function vp9Superframe(d) {
  if (d.length === 0) return false;
  const m = d[d.length - 1];
  if ((m & 0xe0) !== 0xc0) return false;
  const index = 2 + (((m >> 3) & 3) + 1) * ((m & 7) + 1);
  return d.length >= index && d[d.length - index] === m;
}

// A VP8 key frame's size, or null when the frame is no key frame.
export function vp8KeySize(d) {
  if (d.length < 10 || (d[0] & 1) !== 0) return null;
  if (d[3] !== 0x9d || d[4] !== 0x01 || d[5] !== 0x2a) return null;
  return { width: ((d[7] << 8) | d[6]) & 0x3fff, height: ((d[9] << 8) | d[8]) & 0x3fff };
}

// Throws unless the bitstream may go to the decoder: the codec of the stream, no larger
// than decoded here, and stating the header's size (the decoder would otherwise set
// itself up for whatever size a peer wrote). `current`: the size decoding now, or null.
export function checkBitstream(h, bitstream, current) {
  if (h.width * h.height > VIDEO.maxPixels) throw new Error('picture too large');
  const same = current !== null && current.width === h.width && current.height === h.height;
  let stated;
  if (h.codec === 'vp9') {
    // The encoder never makes superframes; their inner headers would go unchecked.
    if (vp9Superframe(bitstream)) throw new Error('VP9 superframes are not taken');
    stated = vp9StatedSize(bitstream);
  } else {
    stated = vp8KeySize(bitstream);
    if (h.key && !stated) throw new Error('VP8 key frame without its header');
  }
  if (stated ? stated.width !== h.width || stated.height !== h.height : !same)
    throw new Error('frame size differs from its header');
}

// The stream's rules without the decoder: which frames go on to it, when what waits is
// dropped, when to ask for a key frame. `put` answers {take, flush, ask}: take it to the
// decoder; drop what the decoder holds; send a key-frame request now.
export class VideoGate {
  constructor({ maxFrames = VIDEO.maxFrames, maxBytes = VIDEO.maxBytes, askEveryMs = VIDEO.askEveryMs } = {}) {
    Object.assign(this, { maxFrames, maxBytes, askEveryMs });
    this.sizes = []; // of the frames given to the decoder and not decoded yet
    this.bytes = 0;
    this.needKey = true;
    this.last = null;
    this.askedAt = null;
  }

  put(h, size, now) {
    if (h === null || size > this.maxBytes) return this.lose(now);
    if (h.key) {
      const flush = this.sizes.length > 0;
      this.sizes = [];
      this.bytes = 0;
      this.needKey = false;
      this.askedAt = null;
      if (!this.room(size)) return this.lose(now);
      return this.accept(h, size, flush);
    }
    if (this.needKey) return { take: false, flush: false, ask: this.ask(now) };
    if (this.last === null || h.number !== ((this.last + 1) >>> 0) || !this.room(size)) return this.lose(now);
    return this.accept(h, size, false);
  }

  room(size) {
    return this.sizes.length < this.maxFrames && this.bytes + size <= this.maxBytes;
  }

  accept(h, size, flush) {
    this.last = h.number;
    this.sizes.push(size);
    this.bytes += size;
    return { take: true, flush, ask: false };
  }

  // The decoder gave out the oldest frame it held.
  decoded() {
    this.bytes -= this.sizes.shift() ?? 0;
  }

  // The decoder refused a frame or failed: nothing more until a key frame. True: ask now.
  refused(now) {
    return this.lose(now).ask;
  }

  lose(now) {
    this.sizes = [];
    this.bytes = 0;
    this.needKey = true;
    return { take: false, flush: true, ask: this.ask(now) };
  }

  ask(now) {
    if (this.askedAt !== null && now - this.askedAt < this.askEveryMs) return false;
    this.askedAt = now;
    return true;
  }
}

// The codecs this browser's WebCodecs decodes, best first; none without WebCodecs.
export async function decodableCodecs(Decoder = globalThis.VideoDecoder) {
  if (typeof Decoder?.isConfigSupported !== 'function') return [];
  const out = [];
  for (const name of CODECS) {
    try {
      if ((await Decoder.isConfigSupported({ codec: CODEC_STRINGS[name] })).supported) out.push(name);
    } catch {}
  }
  return out;
}

// One session's stream through a WebCodecs decoder. `env`: makeDecoder({output, error}),
// Chunk (EncodedVideoChunk), now() in ms, picture(frame) (takes ownership), ask() (send a
// key-frame request). A decoder that fails is replaced; only a key frame follows.
export class VideoStream {
  constructor(env) {
    this.env = env;
    this.gate = new VideoGate();
    this.decoder = null;
    this.config = null; // {codec, width, height} the decoder is set up for
    this.closed = false;
  }

  freshDecoder() {
    this.decoder = this.env.makeDecoder({
      output: (frame) => this.output(frame),
      error: () => this.failed(),
    });
    this.config = null;
  }

  // One opened video frame's plaintext; true when a key-frame request should go now.
  put(plaintext) {
    const h = readVideoHeader(plaintext);
    const bitstream = plaintext.subarray(VIDEO.headerSize);
    const now = this.env.now();
    let v = this.gate.put(h, plaintext.length, now);
    if (v.take) {
      try {
        checkBitstream(h, bitstream, this.config && this.config.codec === h.codec ? this.config : null);
      } catch {
        v = this.gate.lose(now);
      }
    }
    if (v.flush) this.flush();
    if (!v.take) return v.ask;
    try {
      if (!this.decoder) this.freshDecoder();
      const c = this.config;
      if (!c || c.codec !== h.codec || c.width !== h.width || c.height !== h.height) {
        this.decoder.configure({ codec: CODEC_STRINGS[h.codec], codedWidth: h.width, codedHeight: h.height, optimizeForLatency: true });
        this.config = { codec: h.codec, width: h.width, height: h.height };
      }
      this.decoder.decode(new this.env.Chunk({ type: h.key ? 'key' : 'delta', timestamp: h.number, data: bitstream }));
    } catch {
      this.flush();
      return this.gate.refused(now);
    }
    return false;
  }

  // Drops what the decoder holds; it must be set up again for the next key frame.
  flush() {
    if (!this.decoder) return;
    try {
      this.decoder.reset();
      this.config = null;
    } catch {
      this.decoder = null; // closed after a failure
    }
  }

  output(frame) {
    this.gate.decoded();
    const c = this.config;
    const ok = !this.closed && c && frame.codedWidth * frame.codedHeight <= VIDEO.maxPixels &&
      frame.displayWidth === c.width && frame.displayHeight === c.height;
    if (ok) return this.env.picture(frame);
    frame.close();
    if (!this.closed) this.failed();
  }

  failed() {
    if (this.closed) return;
    this.flush();
    if (this.decoder?.state === 'closed') this.decoder = null;
    if (this.gate.refused(this.env.now())) this.env.ask();
  }

  close() {
    this.closed = true;
    try {
      if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    } catch {}
    this.decoder = null;
  }
}
