// The remote screen on the canvas: the newest picture drawn letter-boxed once per
// display frame, and pointer positions mapped back to 0..1 across the picture.

// Scale and offsets of a picture iw × ih centred in a canvas cw × ch.
export function fit(cw, ch, iw, ih) {
  const s = Math.min(cw / iw, ch / ih);
  return { s, ox: (cw - iw * s) / 2, oy: (ch - ih * s) / 2, iw, ih };
}

const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);

// Before the first picture the offsets count as 0 and the scale and size as 1.
export function toPicture(cx, cy, f) {
  const { s, ox, oy, iw, ih } = f || { s: 1, ox: 0, oy: 0, iw: 1, ih: 1 };
  return { x: clamp01((cx - ox) / s / iw), y: clamp01((cy - oy) / s / ih) };
}

export class Viewer {
  constructor(canvas, onFirstFrame = () => {}) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.pending = null; // the newest picture not yet drawn
    this.layout = null;
    this.drawn = 0;
    this.received = 0;
    this.onFirstFrame = onFirstFrame;
    this.firstToCome = true;
    this.raf = 0;
  }

  // Takes ownership of `bitmap` (anything drawable with close()); an older one still
  // waiting is dropped.
  show(bitmap) {
    this.received++;
    this.pending?.close();
    this.pending = bitmap;
    if (!this.raf) this.raf = requestAnimationFrame(() => this.draw());
  }

  draw() {
    this.raf = 0;
    const b = this.pending;
    if (!b) return;
    this.pending = null;
    const c = this.canvas;
    // Laid out in CSS pixels (where pointer events are), drawn in device pixels.
    const w = Math.max(1, c.clientWidth);
    const h = Math.max(1, c.clientHeight);
    const dpr = globalThis.devicePixelRatio || 1;
    if (c.width !== Math.round(w * dpr) || c.height !== Math.round(h * dpr)) {
      c.width = Math.round(w * dpr);
      c.height = Math.round(h * dpr);
    }
    this.ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    // An ImageBitmap (JPEG) or a VideoFrame (video).
    const iw = b.displayWidth ?? b.width;
    const ih = b.displayHeight ?? b.height;
    const f = fit(w, h, iw, ih);
    this.ctx.fillStyle = '#000000';
    this.ctx.fillRect(0, 0, w, h);
    this.ctx.drawImage(b, f.ox, f.oy, iw * f.s, ih * f.s);
    this.layout = f;
    b.close();
    this.drawn++;
    if (this.firstToCome) {
      this.firstToCome = false;
      this.onFirstFrame();
    }
  }

  // The session is over: nothing more is drawn, and the canvas goes black, the page being
  // no window of its own that the user would close.
  clear() {
    this.pending?.close();
    this.pending = null;
    this.layout = null;
    this.firstToCome = true;
    this.ctx.setTransform(1, 0, 0, 1, 0, 0);
    this.ctx.fillStyle = '#000000';
    this.ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
  }

  // The canvas position of a pointer event as 0..1 across the picture.
  map(ev) {
    const r = this.canvas.getBoundingClientRect();
    return toPicture(ev.clientX - r.left, ev.clientY - r.top, this.layout);
  }
}
