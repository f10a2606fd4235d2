// Staying online on the relay: ticket, WebSocket, hello, ready within 10 s, a fresh key
// pair announced, then every message handed on in order until the connection ends. A
// clean close starts the next cycle at once; any failure shows the reconnect status and
// waits 5 s first.
import { CONTROL, LIMITS, firstCodePoints, readJson, requiredText, writeJson, isObject } from './wire.js';

export const TIMINGS = Object.freeze({ openMs: 10000, readyMs: 10000, retryMs: 5000 });
// Messages waiting for their handler; past these the peer is flooding this page.
const MAX_WAITING_BINARY = 32;
const MAX_WAITING_TEXT = 256;

export const STATUS = Object.freeze({
  ticket: 'กำลังขอ ticket...',
  connecting: 'กำลังเชื่อมต่อ relay...',
  online: 'ออนไลน์ — พร้อมรับการเชื่อมต่อ',
  retry: (why) => `เชื่อมต่อใหม่ใน 5 วิ... (${firstCodePoints(why, 60).replaceAll("'", '')})`,
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function wssUrl(v) {
  if (typeof v !== 'string' || v.length > 2048) throw new Error('relay_url is not a text');
  const u = new URL(v);
  if (u.protocol !== 'wss:') throw new Error('relay_url is not a wss URL');
  return u.href;
}

// One WebSocket: the first message awaited with a time-out, then each message handed to
// `handle` one at a time. Resolves on a clean close; rejects on anything else.
class Connection {
  constructor(WebSocketImpl, url) {
    this.ws = new WebSocketImpl(url);
    this.ws.binaryType = 'arraybuffer';
    this.waiting = [];
    this.binaryWaiting = 0;
    this.binaryBytes = 0;
    this.wake = null;
    this.ended = null; // {clean, why}
    this.ws.onmessage = (e) => this.arrive(e.data);
    this.ws.onclose = (e) => this.finish(e.code === 1000, `connection closed (${e.code})`);
    this.ws.onerror = () => this.finish(false, 'connection failed');
  }

  opened(ms) {
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('relay did not open in time')), ms);
      this.ws.onopen = () => {
        clearTimeout(t);
        resolve();
      };
      const prev = this.wake;
      this.wake = () => {
        if (this.ended) {
          clearTimeout(t);
          reject(new Error(this.ended.why));
        }
        prev?.();
      };
    });
  }

  arrive(data) {
    if (this.ended) return;
    if (typeof data === 'string') {
      if (this.waiting.length >= MAX_WAITING_TEXT) return this.fail('too many messages waiting');
      this.waiting.push(data);
    } else {
      // Frames are the newest-only kind: past the bounds a binary message is dropped.
      if (this.binaryWaiting >= MAX_WAITING_BINARY) return;
      if (this.binaryBytes + data.byteLength > LIMITS.waitingBinaryBytes) return;
      this.binaryWaiting++;
      this.binaryBytes += data.byteLength;
      this.waiting.push(new Uint8Array(data));
    }
    this.wake?.();
  }

  finish(clean, why) {
    if (this.ended) return;
    this.ended = { clean, why };
    this.wake?.();
  }

  fail(why) {
    this.finish(false, why);
    try {
      this.ws.close(4000, 'client gave up');
    } catch {}
  }

  close() {
    try {
      this.ws.close(1000);
    } catch {}
  }

  send(data) {
    if (this.ended || this.ws.readyState !== 1) return false;
    this.ws.send(data);
    return true;
  }

  get bufferedAmount() {
    return this.ws.bufferedAmount;
  }

  // The next message, or null when the connection ended or `ms` passed.
  next(ms) {
    return new Promise((resolve) => {
      const take = () => {
        if (this.waiting.length) {
          const m = this.waiting.shift();
          if (typeof m !== 'string') {
            this.binaryWaiting--;
            this.binaryBytes -= m.byteLength;
          }
          this.wake = null;
          clearTimeout(timer);
          resolve(m);
        } else if (this.ended) {
          this.wake = null;
          clearTimeout(timer);
          resolve(null);
        }
      };
      const timer = ms === undefined ? null : setTimeout(() => ((this.wake = null), resolve(null)), ms);
      this.wake = take;
      take();
    });
  }
}

export class RelayLoop {
  // handlers: onStatus(kind, text), onOnline(deviceId), onText(msg object), onBinary(bytes);
  // the last two may be async and run one message at a time.
  constructor({ api, creds, makeKeys, handlers, WebSocketImpl = globalThis.WebSocket, timings = TIMINGS, wait = sleep }) {
    Object.assign(this, { api, creds, makeKeys, handlers, WebSocketImpl, timings, wait });
    this.running = false;
    this.conn = null;
    this.keys = null;
    this.deviceId = null;
    this.cycles = 0;
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.done = this.run();
  }

  stop() {
    this.running = false;
    this.conn?.close();
  }

  async run() {
    while (this.running) {
      try {
        await this.cycle();
      } catch (e) {
        this.conn?.fail('failed');
        if (!this.running) break;
        this.handlers.onStatus('off', STATUS.retry(e && e.message ? e.message : String(e)));
        await this.wait(this.timings.retryMs);
      }
    }
  }

  async cycle() {
    this.cycles++;
    this.handlers.onStatus('busy', STATUS.ticket);
    const t = await this.api('relay/wss-ticket.php', { device_id: this.creds.device_id, token: this.creds.token });
    if (!isObject(t)) throw new Error('ticket answer is not an object');
    const ticket = requiredText(t, 'ticket');
    const url = wssUrl(t.relay_url);
    this.handlers.onStatus('busy', STATUS.connecting);
    const conn = new Connection(this.WebSocketImpl, url);
    this.conn = conn;
    await conn.opened(this.timings.openMs);
    conn.send(writeJson({ type: CONTROL.hello, ticket }));
    const first = await conn.next(this.timings.readyMs);
    if (first === null) throw new Error(conn.ended ? conn.ended.why : 'no answer to hello in 10 s');
    if (typeof first !== 'string') throw new Error('auth failed');
    const ready = readJson(first);
    if (!isObject(ready)) throw new Error('first message is not a JSON object');
    if (ready.type !== CONTROL.ready) throw new Error('auth failed');
    const deviceId = requiredText(ready, 'device_id');
    if (deviceId.length === 0 || deviceId.length > 256) throw new Error('device_id is not a device ID');
    this.deviceId = deviceId;
    await this.renewKey();
    this.handlers.onOnline(this.deviceId);
    this.handlers.onStatus('on', STATUS.online);
    for (;;) {
      const m = await conn.next();
      if (m === null) break;
      if (typeof m === 'string') await this.handlers.onText(readJson(m));
      else await this.handlers.onBinary(m);
    }
    if (!conn.ended.clean) throw new Error(conn.ended.why);
  }

  // A fresh key pair, announced before anything sent after it.
  async renewKey() {
    const keys = await this.makeKeys();
    this.keys = keys;
    this.sendText({ type: CONTROL.key, pub: keys.pub });
  }

  sendText(msg) {
    return this.conn ? this.conn.send(writeJson(msg)) : false;
  }

  sendBinary(bytes) {
    if (bytes.length > LIMITS.binaryBytes) throw new Error('message too large');
    return this.conn ? this.conn.send(bytes) : false;
  }

  get bufferedAmount() {
    return this.conn ? this.conn.bufferedAmount : 0;
  }

  // Drops the connection as a failure would (tests and the user's "reconnect").
  cut() {
    this.conn?.fail('cut');
  }
}
