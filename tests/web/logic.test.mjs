// The browser client's logic in Node: the wire's shapes and bounds, the keys against
// Node's own crypto, the service client's retries, the device's credentials, the relay
// loop against a scripted WebSocket, the session's handlers (with the PIN proof against a
// target made here) and the file sender.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import nodeCrypto from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { PinProofTarget, pakeShare, pakeTag, readPakeShare, readPakeTag } from '../../web/cpace.js';
import { vendorSodium } from '../../web/vendor-sodium.mjs';
import * as wire from '../../web/wire.js';
import * as keys from '../../web/keys.js';
import { makeApi } from '../../web/service.js';
import { ensureRegistered, forgetCreds, STORAGE_KEY } from '../../web/device.js';
import { RelayLoop } from '../../web/relay.js';
import { Session, TEXTS } from '../../web/session.js';
import { openMedia, jpegSize } from '../../web/media.js';
import * as video from '../../web/video.js';
import { sendFile } from '../../web/files.js';
import { toPicture, fit } from '../../web/viewer.js';
import { buttonName, wheelSteps } from '../../web/input.js';

const enc = new TextEncoder();
const dec = new TextDecoder();

// libsodium as the page gets it.
let sodium;
let vendored;
before(async () => {
  vendored = mkdtempSync(join(tmpdir(), 'tovrel-sodium-'));
  vendorSodium(join(dirname(fileURLToPath(import.meta.url)), 'node_modules'), vendored);
  sodium = (await import(join(vendored, 'libsodium-wrappers.mjs'))).default;
  await sodium.ready;
});
after(() => rmSync(vendored, { recursive: true, force: true }));

test('wire: the clients JSON style, bounds before parsing, code points, percentages, chunk frames', () => {
  assert.equal(wire.writeJson({ type: 'chat', text: 'สวัสดี "x"\n', n: [1, 2.5, true, null] }),
    '{"type": "chat", "text": "\\u0e2a\\u0e27\\u0e31\\u0e2a\\u0e14\\u0e35 \\"x\\"\\n", "n": [1, 2.5, true, null]}');
  assert.deepEqual(JSON.parse(wire.writeJson({ s: '😀\u0001' })), { s: '😀\u0001' });
  assert.throws(() => wire.writeJson({ x: NaN }));
  for (const bad of ['['.repeat(65) + ']'.repeat(65), 'x'.repeat(wire.LIMITS.textBytes + 1), '{"a":', 5])
    assert.throws(() => wire.readJson(bad));
  assert.deepEqual(wire.readJson('[' .repeat(64) + ']'.repeat(64)).length, 1);
  assert.equal(wire.jsonDepth('{"a": "[[[[{{{{"}', 64), 1);
  assert.equal(wire.firstCodePoints('😀'.repeat(2001), 2000), '😀'.repeat(2000));
  for (const [done, size, want] of [[49152, 100000, 49], [1, 8, 12], [3, 8, 38], [1, 200, 0], [5, 1000, 0], [15, 1000, 2], [7, 0, 700], [100000, 100000, 100]])
    assert.equal(wire.percent(done, size), want, `${done}/${size}`);
  const frame = wire.chunkFrame('0123456789abcdef', new Uint8Array([9, 8, 7]));
  assert.deepEqual([...frame.subarray(0, 2)], [0x46, 16]);
  assert.equal(dec.decode(frame.subarray(2, 18)), '0123456789abcdef');
  assert.deepEqual([...frame.subarray(18)], [9, 8, 7]);
  assert.equal(wire.isChunk(new Uint8Array([0x46, 0, 0])), false);
  assert.equal(wire.isChunk(new Uint8Array([0x46, 0, 0, 0])), true);
  assert.throws(() => wire.chunkFrame('../x', new Uint8Array(1)));
  assert.equal(wire.frameNumber(new Uint8Array([0, 0, 0, 0, 1, 2, 9, 9, 9, 9, 9, 9])), 258);
  assert.throws(() => wire.controlKind([]));
  assert.equal(wire.controlKind({ type: 5 }), null);
  assert.throws(() => wire.requiredText({ type: 'key', pub: 1 }, 'pub'), /not a text/);
});

test('keys: X25519 + HKDF + AES-GCM agree with Node crypto; tampering and short blobs fail; base64 is strict', async () => {
  const a = await keys.makeKeys();
  assert.equal(a.pub.length, 44);
  assert.ok(a.pub.endsWith('='));
  // The other end with Node's own crypto.
  const b = nodeCrypto.generateKeyPairSync('x25519');
  const bPub = b.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const key = await keys.deriveKey(a.priv, bPub.toString('base64'));
  const aPub = nodeCrypto.createPublicKey({ key: Buffer.concat([Buffer.from('302a300506032b656e032100', 'hex'), Buffer.from(a.pub, 'base64')]), format: 'der', type: 'spki' });
  const shared = nodeCrypto.diffieHellman({ privateKey: b.privateKey, publicKey: aPub });
  const nodeKey = Buffer.from(nodeCrypto.hkdfSync('sha256', shared, 'brisko-t4', 'session', 32));
  const blob = await keys.encrypt(key, enc.encode('hello'));
  assert.equal(blob.length, 5 + 28);
  const d = nodeCrypto.createDecipheriv('aes-256-gcm', nodeKey, blob.subarray(0, 12));
  d.setAuthTag(blob.subarray(-16));
  assert.equal(Buffer.concat([d.update(blob.subarray(12, -16)), d.final()]).toString(), 'hello');
  assert.equal((await keys.decrypt(key, await keys.encrypt(key, new Uint8Array(0)))).length, 0);
  for (let i = 0; i < blob.length; i += 7) {
    const bad = blob.slice();
    bad[i] ^= 1;
    await assert.rejects(keys.decrypt(key, bad));
  }
  await assert.rejects(keys.decrypt(key, blob.subarray(0, 27)), /too short/);
  for (let i = 0; i < 600; i++) assert.notEqual((await keys.sealMessage(key, new Uint8Array(1)))[0], 0x46);
  for (const bad of ['', 'AAA', 'AA=A', 'AB==', '****', Buffer.alloc(31).toString('base64')])
    await assert.rejects(keys.deriveKey(a.priv, bad), undefined, bad);
  const sample = nodeCrypto.randomBytes(50);
  for (let n = 0; n < 50; n++) assert.equal(keys.b64encode(sample.subarray(0, n)), sample.subarray(0, n).toString('base64'));
  // The verification code, computed here from its definition: same at both ends.
  const [lo, hi] = [a.pub, bPub.toString('base64')].sort();
  const digest = nodeCrypto.createHash('sha256').update(`tovrel verification code\n${lo.length}:${lo}${hi.length}:${hi}`).digest();
  const want = String(digest.readBigUInt64BE(0) % 1000000n).padStart(6, '0');
  assert.equal(await keys.verificationCode(a.pub, bPub.toString('base64')), want);
  assert.equal(await keys.verificationCode(bPub.toString('base64'), a.pub), want);
});

function fakeResponse(status, body, headers = {}) {
  return { ok: status >= 200 && status < 300, status, headers: { get: (h) => headers[h.toLowerCase()] ?? null }, text: async () => body };
}

test('service: GET without data, POST in the clients style, four attempts with growing waits, then the last failure', async () => {
  const calls = [];
  const waits = [];
  const answers = [fakeResponse(500, '{"error": "x"}'), fakeResponse(200, 'not json'), fakeResponse(200, '{"a": 1}', { 'content-length': '999999' }), fakeResponse(200, '{"ok": true}')];
  const api = makeApi({ fetchFn: async (url, init) => (calls.push({ url, init }), answers.shift()), wait: async (ms) => waits.push(ms) });
  assert.deepEqual(await api('device/login.php', { device_id: 'd', token: 't' }), { ok: true });
  assert.deepEqual(waits, [1000, 2000, 3000]);
  assert.equal(calls[0].url, '/api/v1/device/login.php');
  assert.equal(calls[0].init.method, 'POST');
  assert.equal(calls[0].init.body, '{"device_id": "d", "token": "t"}');
  const failing = makeApi({ fetchFn: async () => fakeResponse(503, '{}'), wait: async (ms) => waits.push(ms) });
  waits.length = 0;
  await assert.rejects(failing('x', {}), /HTTP 503/);
  assert.deepEqual(waits, [1000, 2000, 3000, 4000]);
  const get = [];
  await makeApi({ fetchFn: async (u, i) => (get.push(i), fakeResponse(200, '{}')) })('x', {});
  assert.equal(get[0].method, 'GET');
  assert.equal(get[0].body, undefined);
});

function memoryStorage(init = {}) {
  const m = new Map(Object.entries(init));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k), m };
}

test('device: a stored pair that logs in is kept; anything else registers as "web" and replaces it', async () => {
  const cases = [
    { stored: '{"device_id": "d1", "token": "t1"}', login: { ok: true }, want: 'd1', registers: false },
    { stored: '{"device_id": "d1", "token": "t1"}', login: { ok: false }, want: 'new', registers: true },
    { stored: '{"device_id": "d1", "token": "t1"}', login: {}, want: 'new', registers: true },
    { stored: '{"device_id": "d1", "token": "t1"}', login: new Error('down'), want: 'new', registers: true },
    { stored: '{"device_id": "d1"}', login: { ok: true }, want: 'new', registers: true },
    { stored: '{}', login: { ok: true }, want: 'new', registers: true },
    { stored: '[1]', login: { ok: true }, want: 'new', registers: true },
    { stored: 'not json', login: { ok: true }, want: 'new', registers: true },
    { stored: null, login: { ok: true }, want: 'new', registers: true },
  ];
  for (const c of cases) {
    const storage = memoryStorage(c.stored === null ? {} : { [STORAGE_KEY]: c.stored });
    const calls = [];
    const api = async (path, data) => {
      calls.push({ path, data });
      if (path === 'device/login.php') {
        if (c.login instanceof Error) throw c.login;
        return c.login;
      }
      return { device_id: 'new', token: 'tok' };
    };
    const creds = await ensureRegistered(api, storage);
    assert.equal(creds.device_id, c.want, JSON.stringify(c));
    const reg = calls.find((x) => x.path === 'device/register.php');
    assert.equal(Boolean(reg), c.registers, JSON.stringify(c));
    if (reg) {
      assert.deepEqual(reg.data, { name: '', os: 'web' });
      assert.deepEqual(JSON.parse(storage.getItem(STORAGE_KEY)), { device_id: 'new', token: 'tok' });
    }
  }
  const storage = memoryStorage();
  await assert.rejects(ensureRegistered(async () => ({ device_id: 'x' }), storage), /token/);
  assert.equal(storage.getItem(STORAGE_KEY), null);
  storage.setItem(STORAGE_KEY, '{}');
  forgetCreds(storage);
  assert.equal(storage.getItem(STORAGE_KEY), null);
});

// A WebSocket whose server side is the test's script: script(socket) runs on hello.
function scriptedSockets(scripts) {
  const opened = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      this.bufferedAmount = 0;
      opened.push(this);
      const script = scripts[Math.min(opened.length - 1, scripts.length - 1)];
      setTimeout(() => {
        this.readyState = 1;
        this.onopen?.();
      }, 0);
      this.script = script;
    }
    send(d) {
      this.sent.push(d);
      if (this.sent.length === 1) setTimeout(() => this.script(this), 0);
    }
    deliver(d) {
      this.onmessage?.({ data: d });
    }
    close(code = 1000) {
      if (this.readyState === 3) return;
      this.readyState = 3;
      setTimeout(() => this.onclose?.({ code }), 0);
    }
  }
  return { FakeSocket, opened };
}

async function until(cond, ms = 3000) {
  for (const end = Date.now() + ms; !cond(); ) {
    if (Date.now() > end) throw new Error('condition not reached');
    await new Promise((r) => setTimeout(r, 5));
  }
}

test('relay: hello, ready, a fresh key, messages in order; failures retry after the wait, a clean close at once', async () => {
  const ready = (s) => s.deliver('{"type": "ready", "device_id": "me"}');
  const scripts = [
    (s) => s.deliver('{"type": "welcome"}'), // not ready: auth failed
    (s) => s.deliver('[1, 2]'), // not an object
    () => {}, // silence after hello
    (s) => { ready(s); s.deliver('{"type": "x"}'); s.deliver(new Uint8Array([1, 2]).buffer); setTimeout(() => s.close(1000), 20); }, // clean end
    (s) => { ready(s); s.deliver('{"broken'); }, // a text that is not JSON
    (s) => { ready(s); s.deliver('[' .repeat(100)); },
    (s) => { ready(s); },
  ];
  const { FakeSocket, opened } = scriptedSockets(scripts);
  const statuses = [];
  const got = [];
  const tickets = [];
  const retryWaits = [];
  const loop = new RelayLoop({
    api: async (path, data) => (tickets.push(data), { ticket: 'T' + tickets.length, relay_url: 'wss://relay.test/relay' }),
    creds: { device_id: 'me', token: 'tok' },
    makeKeys: async () => ({ priv: 'p', pub: 'K'.repeat(43) + '=' }),
    handlers: {
      onStatus: (k, t) => statuses.push([k, t]),
      onOnline: (id) => got.push(['online', id]),
      onText: async (m) => got.push(['text', m]),
      onBinary: async (b) => got.push(['binary', [...b]]),
    },
    WebSocketImpl: FakeSocket,
    timings: { openMs: 1000, readyMs: 100, retryMs: 0 },
    wait: async (ms) => retryWaits.push(ms),
  });
  loop.start();
  await until(() => opened.length === 7 && got.filter((g) => g[0] === 'online').length === 4);
  loop.stop();
  assert.deepEqual(tickets[0], { device_id: 'me', token: 'tok' });
  assert.deepEqual(opened[0].sent, ['{"type": "hello", "ticket": "T1"}']);
  assert.deepEqual(opened[3].sent, ['{"type": "hello", "ticket": "T4"}', `{"type": "key", "pub": "${'K'.repeat(43)}="}`]);
  const offs = statuses.filter(([k]) => k === 'off').map(([, t]) => t);
  assert.equal(offs[0], 'เชื่อมต่อใหม่ใน 5 วิ... (auth failed)');
  assert.match(offs[1], /not a JSON object/);
  assert.match(offs[2], /no answer to hello/);
  assert.equal(offs.length, 5); // the clean close alone did not count as a failure
  assert.equal(retryWaits.length, 5);
  assert.deepEqual(got.slice(0, 3), [['online', 'me'], ['text', { type: 'x' }], ['binary', [1, 2]]]);
  assert.deepEqual(statuses.slice(0, 2), [['busy', 'กำลังขอ ticket...'], ['busy', 'กำลังเชื่อมต่อ relay...']]);
  assert.ok(statuses.some(([k, t]) => k === 'on' && t === 'ออนไลน์ — พร้อมรับการเชื่อมต่อ'));
});

test('relay: a ticket that names no wss URL fails the cycle', async () => {
  for (const url of ['https://x/relay', 'javascript:alert(1)', 5, 'not a url']) {
    const statuses = [];
    const loop = new RelayLoop({
      api: async () => ({ ticket: 'T', relay_url: url }),
      creds: { device_id: 'me', token: 't' },
      makeKeys: async () => ({}),
      handlers: { onStatus: (k, t) => statuses.push([k, t]) },
      WebSocketImpl: class { constructor() { throw new Error('must not open'); } },
      wait: async () => loop.stop(),
    });
    loop.start();
    await loop.done;
    assert.equal(statuses.at(-1)[0], 'off', String(url));
    assert.doesNotMatch(statuses.at(-1)[1], /must not open/);
  }
});

// A session between this page's Session and a peer made here with the same keys module.
async function pairedSession() {
  const mine = await keys.makeKeys();
  const peer = await keys.makeKeys();
  const sent = [];
  const ui = { calls: [], frames: [] };
  for (const f of ['show', 'setText', 'setStatus', 'addChat', 'clipboard', 'sessionStarted', 'sessionEnded'])
    ui[f] = (...a) => ui.calls.push([f, ...a]);
  ui.frame = (f) => ui.frames.push(f);
  const relay = {
    keys: mine,
    deviceId: 'ME',
    renewed: 0,
    bufferedAmount: 0,
    sendText: (m) => (sent.push(m), true),
    sendBinary: (b) => (sent.push(b), true),
    renewKey: async () => relay.renewed++,
  };
  const session = new Session({ relay, ui, media: { open: (k, b) => openMedia(k, b) }, sodium: async () => sodium });
  return { session, sent, ui, relay, mine, peer };
}

// The start of a JPEG of 4 × 2: SOI, an APP0 segment, then its frame header.
const JPEG_HEAD = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0x00, 0x00, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x02, 0x00, 0x04, 0x01, 0x01, 0x11, 0x00]);

const texts = (ui, id) => ui.calls.filter((c) => c[0] === 'setText' && c[1] === id).map((c) => c[2]);

test('session: asking with the PIN in the clear, refusals and errors, accepting with the same key and code, and the end', async () => {
  const { session, sent, ui, relay, mine, peer } = await pairedSession();
  await session.connectTo('T1', '123456', true);
  assert.deepEqual(sent.shift(), { type: 'connect', target: 'T1', pin: '123456' });
  for (const [msg, note] of [[{ type: 'rejected' }, TEXTS.refused], [{ type: 'offline' }, TEXTS.offline],
    [{ type: 'error' }, 'ผิดพลาด'], [{ type: 'error', error: '' }, ''], [{ type: 'error', error: 'busy' }, 'busy']]) {
    ui.calls.length = 0;
    await session.onText(msg);
    assert.deepEqual(texts(ui, 'note'), [note]);
    assert.ok(ui.calls.some((c) => c[0] === 'show' && c[1] === 'v-main'));
  }
  await assert.rejects(session.onText({ type: 'accepted' }), /public key/);
  await assert.rejects(session.onText({ type: 'key' }), /lacks 'pub'/);
  await assert.rejects(session.onText([]), /not a JSON object/);
  await session.onText({ type: 'accept' }); // a kind the relay never sends: ignored
  await session.onText({ type: 'incoming', from: 'X' }); // this end only views: refused
  assert.deepEqual(sent.shift(), { type: 'reject' });
  await session.onText({ type: 'key', pub: peer.pub });
  await session.onText({ type: 'accepted' });
  assert.ok(session.viewing());
  const peerKey = await keys.deriveKey(peer.priv, mine.pub);
  // The first sealed message says this end takes clipboard text.
  assert.equal(dec.decode(await keys.decrypt(peerKey, sent.shift())), '{"t": "clipboard"}');
  const code = await keys.verificationCode(mine.pub, peer.pub);
  // The relay saw the PIN: the session says so before its code.
  assert.deepEqual(texts(ui, 'sessCode').at(-1), `⚠️ รุ่นเก่า: relay เห็น PIN · รหัสยืนยัน ${code.slice(0, 3)} ${code.slice(3)} — ต้องตรงกับของอีกฝ่าย`);
  // Input goes sealed under the key the peer derives too, in the order it was made.
  const events = [];
  for (let i = 0; i < 40; i++) events.push(i % 2 ? { t: 'mm', x: i / 40, y: 1 } : { t: 'kd', k: String(i) });
  await Promise.all(events.map((e) => session.sendInput(e)));
  for (const e of events) assert.deepEqual(JSON.parse(dec.decode(await keys.decrypt(peerKey, sent.shift()))), e);
  session.sendChat('ก'.repeat(2001));
  assert.equal(sent.shift().text.length, 2000);
  const renewedBefore = relay.renewed;
  await session.onText({ type: 'ended' });
  assert.equal(session.viewing(), false);
  assert.equal(relay.renewed, renewedBefore + 1);
  assert.equal(await session.sendInput({ t: 'mm', x: 0, y: 0 }), false);
  assert.equal(sent.length, 0);
});

// The target's side of the proof for the page's request, as the engine runs it.
async function targetFor(sent, { mine, peer }, pin) {
  const connect = sent.shift();
  assert.equal(connect.type, 'connect');
  assert.match(connect.pin, /^cpace:[A-Za-z0-9+/]{64}$/);
  return PinProofTarget.create(sodium, {
    opening: connect.pin, pin, requesterId: 'ME', myId: 'T1', requesterPub: mine.pub, myPub: peer.pub,
    dh: await keys.agreedBytes(peer.priv, mine.pub),
  });
}

// Every form of the PIN that would give it away, in the text or binary sent to the relay.
function expectPinNeverSent(sent, pin) {
  const forms = [pin, `${pin.slice(0, 3)} ${pin.slice(3)}`, `${pin.slice(0, 3)}-${pin.slice(3)}`,
    Buffer.from(pin).toString('base64').replace(/=+$/, ''), Buffer.from(pin).toString('hex')];
  for (const m of sent) {
    const bytes = m instanceof Uint8Array ? Buffer.from(m) : Buffer.from(JSON.stringify(m));
    for (const f of forms) assert.equal(bytes.includes(f), false, `${f} in ${bytes.toString().slice(0, 200)}`);
  }
}

test('session: the PIN proof, its tag first; the session key and code from it; a wrong PIN is one guess; the PIN never sent', async () => {
  const pin = '482916';
  const p = await pairedSession();
  const all = [];
  const { session, sent, ui, mine, peer } = p;
  await session.connectTo('T1', pin);
  all.push(...sent);
  const target = await targetFor(sent, p, pin);
  await session.onText(pakeShare(sodium, target.share, peer.pub));
  const tag = sent.shift();
  all.push(tag);
  assert.deepEqual(Object.keys(tag), ['type', 'mac']);
  assert.equal(target.confirm(sodium.from_base64(tag.mac, sodium.base64_variants.ORIGINAL)), true);
  await session.onText(pakeTag(sodium, target.tag));
  assert.equal(sent.length, 0);
  await session.onText({ type: 'accepted' });
  assert.ok(session.viewing());
  // Sealed under the proof's key, which the X25519 key alone does not open.
  const greeting = sent.shift();
  all.push(greeting);
  assert.equal(dec.decode(await keys.decrypt(await keys.deriveKey(peer.priv, mine.pub, target.key), greeting)), '{"t": "clipboard"}');
  await assert.rejects(keys.decrypt(await keys.deriveKey(peer.priv, mine.pub), greeting));
  const code = await keys.verificationCode(mine.pub, peer.pub);
  assert.equal(texts(ui, 'sessCode').at(-1), `รหัสยืนยัน ${code.slice(0, 3)} ${code.slice(3)} — ต้องตรงกับของอีกฝ่าย`);
  await session.sendInput({ t: 'ty', s: pin });
  all.push(...sent.splice(0));
  expectPinNeverSent(all, pin); // the typed PIN too: it went sealed

  // A wrong PIN: the tag does not confirm at the target, which refuses; the page says so.
  const w = await pairedSession();
  await w.session.connectTo('T1', '000000');
  const other = await targetFor(w.sent, w, pin);
  await w.session.onText(pakeShare(sodium, other.share, w.peer.pub));
  assert.equal(other.confirm(sodium.from_base64(w.sent.shift().mac, sodium.base64_variants.ORIGINAL)), false);
  await w.session.onText({ type: 'rejected' });
  assert.deepEqual(texts(w.ui, 'note'), [TEXTS.refused]);
  assert.equal(w.session.viewing(), false);
});

test('session: a proof step that does not hold is a refusal like a wrong PIN, never a session', async () => {
  const pin = '135790';
  const zeros = sodium.to_base64(new Uint8Array(32), sodium.base64_variants.ORIGINAL);
  const swapped = await keys.makeKeys();
  // Each case: what comes after the opening; what the page sends back (its tag: whether
  // the target confirms it); whether it ends refused.
  const cases = [
    { name: 'accepted with no proof', steps: (t, pub) => [{ type: 'accepted' }], sends: [{ type: 'end' }], refused: true },
    { name: 'accepted before the target tag', steps: (t, pub) => [pakeShare(sodium, t.share, pub), { type: 'accepted' }], sends: ['tag', { type: 'end' }], refused: true },
    { name: 'a wrong target tag', steps: (t, pub) => [pakeShare(sodium, t.share, pub), pakeTag(sodium, new Uint8Array(32).fill(1))], sends: ['tag', { type: 'end' }], refused: true },
    { name: 'a target tag that is no tag', steps: (t, pub) => [pakeShare(sodium, t.share, pub), { type: 'pake', mac: 'AAAA' }], sends: ['tag', { type: 'end' }], refused: true },
    { name: 'a key swapped by the relay', steps: (t) => [pakeShare(sodium, t.share, swapped.pub)], sends: ['tag'], refused: false, confirms: false },
    { name: 'a share that is no point', steps: (t, pub) => [{ type: 'pake', y: zeros, pub }], sends: [{ type: 'pake', mac: zeros }], refused: false },
    { name: 'a share with a key that is no key', steps: (t) => [pakeShare(sodium, t.share, 'x')], sends: [{ type: 'pake', mac: zeros }], refused: false },
    { name: 'a share without members', steps: () => [{ type: 'pake', y: 5 }], sends: [{ type: 'pake', mac: zeros }], refused: false },
  ];
  for (const c of cases) {
    const p = await pairedSession();
    await p.session.connectTo('T1', pin);
    const target = await targetFor(p.sent, p, pin);
    for (const m of c.steps(target, p.peer.pub)) await p.session.onText(m);
    const want = c.sends.map((s) => (s === 'tag' ? p.sent[0] : s));
    assert.deepEqual(p.sent, want, c.name);
    if (c.sends[0] === 'tag')
      assert.equal(target.confirm(sodium.from_base64(p.sent[0].mac, sodium.base64_variants.ORIGINAL)), c.confirms ?? true, c.name);
    assert.deepEqual(texts(p.ui, 'note'), c.refused ? [TEXTS.refused] : [], c.name);
    assert.equal(p.session.viewing(), false, c.name);
  }
  // With the PIN in the clear, pake messages fit no step: ignored.
  const p = await pairedSession();
  await p.session.connectTo('T1', pin, true);
  p.sent.shift();
  await p.session.onText({ type: 'pake', y: zeros, pub: p.peer.pub });
  assert.deepEqual(p.sent, []);
});

test('session: frames are acknowledged and shown; sealed chat and clipboard taken; input, chunks and strangers dropped', async () => {
  const { session, sent, ui, mine, peer } = await pairedSession();
  await session.onText({ type: 'key', pub: peer.pub });
  // Before the session a frame cannot be opened: dropped.
  const early = await keys.sealMessage(await keys.deriveKey(peer.priv, mine.pub), new Uint8Array([0xff, 0xd8, 1]));
  await session.onBinary(early);
  assert.equal(ui.frames.length, 0);
  await session.onText({ type: 'accepted' });
  const peerKey = await keys.deriveKey(peer.priv, mine.pub);
  sent.shift(); // the clipboard greeting
  const jpeg = JPEG_HEAD;
  const blob = await keys.sealMessage(peerKey, jpeg);
  await session.onBinary(blob);
  assert.equal(ui.frames.length, 1);
  assert.deepEqual([...ui.frames[0].jpeg], [...jpeg]);
  const ack = JSON.parse(dec.decode(await keys.decrypt(peerKey, sent.shift())));
  assert.deepEqual(ack, { t: 'ack', f: wire.frameNumber(blob) });
  const sealed = async (obj) => keys.sealMessage(peerKey, enc.encode(JSON.stringify(obj)));
  await session.onBinary(await sealed({ t: 'chatmsg', s: 'สวัสดี' }));
  await session.onBinary(await sealed({ t: 'chatmsg', s: 7 }));
  assert.equal(await session.shareClipboard('not yet'), false); // the peer has not greeted
  await session.onBinary(await sealed({ t: 'clipboard', s: 'copied' }));
  await session.onBinary(await sealed({ t: 'clipboard', s: 5 }));
  await session.onBinary(await sealed({ t: 'clipboard', s: 'x'.repeat((1 << 20) + 1) }));
  await session.onBinary(await sealed({ t: 'clipboard' }));
  assert.equal(await session.shareClipboard('copied'), false); // it came from there
  assert.equal(await session.shareClipboard('mine'), true);
  assert.deepEqual(JSON.parse(dec.decode(await keys.decrypt(peerKey, sent.shift()))), { t: 'clipboard', s: 'mine' });
  await session.onBinary(await sealed({ t: 'mm', x: 0.1, y: 0.1 }));
  await session.onBinary(await sealed({ t: 'future' }));
  await session.onBinary(await keys.sealMessage(peerKey, enc.encode('[1]')));
  await session.onBinary(wire.chunkFrame('0123456789abcdef', await keys.encrypt(peerKey, new Uint8Array(5))));
  const other = await keys.makeKeys();
  await session.onBinary(await keys.sealMessage(await keys.deriveKey(other.priv, mine.pub), jpeg));
  await session.onBinary(new Uint8Array(wire.LIMITS.binaryBytes + 1));
  assert.deepEqual(ui.calls.filter((c) => c[0] === 'addChat').map((c) => c.slice(1)), [['', 'สวัสดี', false], ['', '', false]]);
  assert.deepEqual(ui.calls.filter((c) => c[0] === 'clipboard').map((c) => c[1]), ['copied']);
  assert.equal(ui.frames.length, 1);
  assert.equal(sent.length, 0);
  await session.onText({ type: 'chat', from: 'P', text: 'x'.repeat(3000) });
  await session.onText({ type: 'chat' });
  assert.deepEqual(ui.calls.filter((c) => c[0] === 'addChat').slice(2).map((c) => [c[1], c[2].length]), [['P', 2000], ['', 0]]);
});

test('files: announced, then 48 KiB chunks sealed under the session key, with progress', async () => {
  for (const [size, chunks, firstProgress] of [[0, 0, null], [49152, 1, '100 %'], [49153, 2, '100 %'], [100000, 3, '49 %']]) {
    const { session, sent, peer, mine } = await pairedSession();
    await session.onText({ type: 'key', pub: peer.pub });
    await session.onText({ type: 'accepted' });
    const peerKey = await keys.deriveKey(peer.priv, mine.pub);
    sent.shift(); // the clipboard greeting
    const bytes = nodeCrypto.randomBytes(size);
    const file = new File([bytes], 'report ก.pdf');
    const progress = [];
    await sendFile(session, file, (t) => progress.push(t));
    const meta = sent.shift();
    assert.equal(meta.type, 'file-meta');
    assert.match(meta.fid, /^[0-9a-f]{16}$/);
    assert.equal(meta.name, 'report ก.pdf');
    assert.equal(meta.size, size);
    assert.equal(sent.length, chunks);
    const parts = [];
    for (const f of sent) {
      assert.equal(f[0], 0x46);
      assert.equal(dec.decode(f.subarray(2, 18)), meta.fid);
      parts.push(await keys.decrypt(peerKey, f.subarray(18)));
    }
    assert.ok(parts.every((p, i) => p.length === (i < chunks - 1 ? 49152 : size - 49152 * (chunks - 1))));
    assert.deepEqual(Buffer.concat(parts), bytes);
    if (firstProgress) assert.equal(progress[0], chunks === 1 ? '100 %' : firstProgress);
    assert.equal(progress.at(-1), '✅ ส่ง report ก.pdf แล้ว');
  }
  const { session } = await pairedSession();
  await assert.rejects(sendFile(session, new File(['x'], 'a'), () => {}), /no session/);
});

test('viewer and input: letter-boxed mapping clamps to the picture, buttons and wheel', () => {
  const f = fit(1000, 500, 1920, 1080); // picture narrower: bars left and right
  assert.ok(Math.abs(f.s - 500 / 1080) < 1e-9);
  assert.deepEqual(toPicture(f.ox, f.oy, f), { x: 0, y: 0 });
  assert.deepEqual(toPicture(0, 250, f), { x: 0, y: 0.5 });
  assert.deepEqual(toPicture(999, 600, f), { x: 1, y: 1 });
  const mid = toPicture(500, 250, f);
  assert.ok(Math.abs(mid.x - 0.5) < 1e-9 && Math.abs(mid.y - 0.5) < 1e-9);
  assert.deepEqual(toPicture(0.25, 3, null), { x: 0.25, y: 1 });
  assert.deepEqual([0, 1, 2, 3, 4].map(buttonName), ['left', 'left', 'right', 'left', 'left']);
  assert.deepEqual([-120, -1, 0, 3, 500].map(wheelSteps), [1, 1, -1, -1, -1]);
});

test('media: a frame goes to the decoder only with a JPEG frame header of a sane size', async () => {
  const sof = (w, h, marker = 0xc2) => new Uint8Array([0xff, 0xd8, 0xff, 0xff, marker, 0x00, 0x0b, 0x08, h >> 8, h & 255, w >> 8, w & 255, 0x01, 0x01, 0x11, 0x00]);
  assert.deepEqual(jpegSize(JPEG_HEAD), { width: 4, height: 2 });
  assert.deepEqual(jpegSize(sof(1920, 1080)), { width: 1920, height: 1080 });
  for (const bad of [new Uint8Array([0xff, 0xd8]), new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 0]),
    new Uint8Array([0xff, 0xd8, 0xff, 0xda, 0, 4, 0, 0]), new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 0, 0, 0]),
    new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0xff, 0xff, 0, 0]), sof(4, 2, 0xc4), JPEG_HEAD.subarray(0, 15)])
    assert.equal(jpegSize(bad), null, [...bad].join(','));
  const a = await keys.makeKeys();
  const b = await keys.makeKeys();
  const key = await keys.deriveKey(a.priv, b.pub);
  const open = async (pt) => openMedia(key, await keys.sealMessage(key, pt));
  assert.equal((await open(sof(1920, 1080))).kind, 'frame');
  for (const pt of [sof(16384, 16384), sof(0, 10), enc.encode('not a picture'), enc.encode('[1, 2]'), enc.encode('"text"')])
    assert.equal(await open(pt), null);
  assert.deepEqual(await open(enc.encode('{"t": "x"}')), { kind: 'message', message: { t: 'x' } });
});

// What a hostile peer or relay can send, at random: every reader ends in a value or a plain
// failure, never anything else, and in bounded time (a seeded run, the same every time).
test('readers of outside bytes take random and mutated input without faltering', async () => {
  let seed = 20270104;
  const rnd = (n) => ((seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) % n);
  const samples = ['{"type": "ready", "device_id": "x"}', '[[[[]]]]', '"\\u12', 'AAAA', '{"t": "chatmsg", "s": "ก"}',
    `{"type": "pake", "y": "${'A'.repeat(43)}=", "pub": "${'B'.repeat(43)}=", "mac": "${'C'.repeat(43)}="}`];
  const key = await keys.deriveKey((await keys.makeKeys()).priv, (await keys.makeKeys()).pub);
  // Mutated video frames through a stream with a stand-in decoder: every frame ends taken
  // or dropped, and never more than the queue's bound waits in the decoder.
  const { made, make } = fakeDecoders();
  const stream = new video.VideoStream({ makeDecoder: make, Chunk: Object, now: () => 0, picture: () => {}, ask: () => {} });
  const videoBase = videoFrame({ flags: 1, bitstream: vp9Header({}) });
  let vseed = 20270104; // a stream of its own, from the high bits (the low ones repeat)
  const vrnd = (n) => ((vseed = (Math.imul(vseed, 1664525) + 1013904223) >>> 0) >>> 16) % n;
  const started = Date.now();
  for (let i = 0; i < 3000; i++) {
    const v = new Uint8Array(vrnd(4) === 0 ? vrnd(40) : videoBase.length);
    for (let j = 0; j < v.length; j++) v[j] = vrnd(40) === 0 ? vrnd(256) : videoBase[j % videoBase.length];
    assert.equal(typeof stream.put(v), 'boolean');
    assert.ok(stream.gate.sizes.length <= video.VIDEO.maxFrames);
    try {
      video.checkBitstream({ codec: vrnd(2) ? 'vp9' : 'vp8', key: vrnd(2) === 1, number: 0, width: 64, height: 32 }, v, null);
    } catch (e) {
      assert.ok(e instanceof Error, String(e));
    }
    const base = i % 2 ? enc.encode(samples[rnd(samples.length)]) : JPEG_HEAD;
    const bytes = new Uint8Array(rnd(3) === 0 ? rnd(64) : base.length);
    for (let j = 0; j < bytes.length; j++) bytes[j] = rnd(4) === 0 ? rnd(256) : base[j % base.length];
    const text = dec.decode(bytes);
    for (const read of [() => wire.readJson(text), () => keys.b64decode(text), () => wire.controlKind(JSON.parse(text))]) {
      try {
        read();
      } catch (e) {
        assert.ok(e instanceof Error, String(e));
      }
    }
    let parsed = text;
    try {
      parsed = JSON.parse(text);
    } catch {}
    const share = readPakeShare(sodium, parsed);
    assert.ok(share === null || (share.y.length === 32 && typeof share.pub === 'string' && share.pub.length <= 256));
    const tag = readPakeTag(sodium, parsed);
    assert.ok(tag === null || tag.length === 32);
    const size = jpegSize(bytes);
    assert.ok(size === null || (Number.isInteger(size.width) && Number.isInteger(size.height)));
    const h = video.readVideoHeader(bytes);
    assert.ok(h === null || (h.width >= 1 && h.height <= 8192));
    try {
      const stated = video.vp9StatedSize(bytes);
      assert.ok(stated === null || (stated.width >= 1 && stated.width <= 65536));
    } catch (e) {
      assert.ok(e instanceof Error, String(e));
    }
    if (i % 10 === 0) {
      const opened = await openMedia(key, await keys.sealMessage(key, bytes));
      assert.ok(opened === null || ['frame', 'video', 'message'].includes(opened.kind));
      assert.equal(await openMedia(key, bytes), null); // not sealed with the key
    }
  }
  assert.ok(made.reduce((n, d) => n + d.chunks.length, 0) > 0, 'some mutated frames still went to the decoder');
  assert.ok(Date.now() - started < 20000);
});

// A video frame's plaintext: the 12-byte header, then `bitstream`.
function videoFrame({ codec = 2, flags = 0, zero = 0, number = 0, width = 64, height = 32, bitstream = [0x82] } = {}) {
  const n = number >>> 0;
  return new Uint8Array([0x56, codec, flags, zero, n >>> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255,
    width >> 8, width & 255, height >> 8, height & 255, ...bitstream]);
}

// VP9 uncompressed headers, written bit by bit as the bitstream lays them out (profile 0).
function vp9Header({ key = true, shown = true, intraOnly = false, refSize = false, width = 64, height = 32, cut = false }) {
  const bits = [];
  const put = (v, n) => { for (let i = n - 1; i >= 0; i--) bits.push(Math.floor(v / 2 ** i) & 1); };
  put(2, 2); // frame marker
  put(0, 2); // profile 0
  put(0, 1); // not an existing frame
  put(key ? 0 : 1, 1);
  put(shown ? 1 : 0, 1);
  put(0, 1); // not error resilient
  if (key) {
    put(0x498342, 24);
    put(1, 3); // colour space, not sRGB
    put(0, 1); // colour range
  } else {
    if (!shown) put(intraOnly ? 1 : 0, 1);
    put(0, 2); // reset_frame_context
    if (intraOnly) put(0x498342, 24);
    put(1, 8); // refresh_frame_flags
    if (!intraOnly) {
      put(0, 12); // ref_frame_idx, sign bias
      put(refSize ? 1 : 0, 1);
      if (!refSize) put(0, 2);
    }
  }
  if (!refSize) {
    put(width - 1, 16);
    put(height - 1, 16);
  }
  if (cut) bits.length -= 8;
  const out = new Uint8Array(Math.ceil(bits.length / 8) + 4);
  bits.forEach((b, i) => (out[i >> 3] |= b << (7 - (i & 7))));
  return out;
}

test('video: the frame header, the size a bitstream states, and what may go to the decoder', () => {
  assert.deepEqual(video.readVideoHeader(videoFrame({ codec: 1, flags: 1, number: 0xfffffffe, width: 8192, height: 1 })),
    { codec: 'vp8', key: true, number: 0xfffffffe, width: 8192, height: 1 });
  for (const [why, bad] of [['only a header', videoFrame().subarray(0, 12)], ['codec 0', videoFrame({ codec: 0 })],
    ['codec 3', videoFrame({ codec: 3 })], ['flag bit 1', videoFrame({ flags: 2 })], ['byte 3', videoFrame({ zero: 1 })],
    ['width 0', videoFrame({ width: 0 })], ['height 8193', videoFrame({ height: 8193 })], ['a JPEG', JPEG_HEAD]])
    assert.equal(video.readVideoHeader(bad), null, why);

  for (const [why, h, want] of [['key frame', { key: true, width: 1920, height: 1080 }, { width: 1920, height: 1080 }],
    ['intra-only', { key: false, shown: false, intraOnly: true, width: 5, height: 7 }, { width: 5, height: 7 }],
    ['inter frame with its own size', { key: false, width: 300, height: 200 }, { width: 300, height: 200 }],
    ['inter frame of a reference size', { key: false, refSize: true }, null]])
    assert.deepEqual(video.vp9StatedSize(vp9Header(h)), want, why);
  assert.equal(video.vp9StatedSize(new Uint8Array([0x88])), null); // shows an existing frame
  for (const bad of [new Uint8Array([0x00, 0, 0, 0]), new Uint8Array([0x82, 0x49, 0x83, 0x43, 0]), vp9Header({ cut: true }).subarray(0, 7)])
    assert.throws(() => video.vp9StatedSize(bad), /VP9/);
  assert.equal(video.vp9Superframe(new Uint8Array([1, 2, 0xc1, 5, 6, 0xc1])), true); // two frames, one-byte sizes
  assert.equal(video.vp9Superframe(new Uint8Array([1, 2, 0xc0, 5, 6, 0xc1])), false);
  const vp8Key = new Uint8Array([0x10, 0, 0, 0x9d, 0x01, 0x2a, 0x80, 0x07, 0x38, 0x44]);
  assert.deepEqual(video.vp8KeySize(vp8Key), { width: 1920, height: 1080 });
  assert.equal(video.vp8KeySize(new Uint8Array([0x11, ...vp8Key.subarray(1)])), null);

  const h = (o) => ({ codec: 'vp9', key: true, number: 0, width: 64, height: 32, ...o });
  const here = { width: 64, height: 32 };
  video.checkBitstream(h(), vp9Header({}), null);
  video.checkBitstream(h({ key: false }), vp9Header({ key: false, refSize: true }), here);
  video.checkBitstream(h({ codec: 'vp8', width: 1920, height: 1080 }), vp8Key, null);
  for (const [why, head, bits, current, re] of [
    ['larger than 5120x2880', h({ width: 5121, height: 2880 }), vp9Header({ width: 5121, height: 2880 }), null, /too large/],
    ['key frame of another size', h(), vp9Header({ width: 65, height: 32 }), null, /differs/],
    ['reference size before any picture', h({ key: false }), vp9Header({ key: false, refSize: true }), null, /differs/],
    ['reference size after a new header size', h({ key: false, width: 32 }), vp9Header({ key: false, refSize: true }), here, /differs/],
    ['superframe', h(), new Uint8Array([...vp9Header({}), 0xc1, 5, 6, 0xc1]), null, /superframe/],
    ['VP8 key frame without its start code', h({ codec: 'vp8' }), new Uint8Array(10), null, /VP8/],
    ['VP8 delta before any picture', h({ codec: 'vp8', key: false }), new Uint8Array([1, 2, 3]), null, /differs/]])
    assert.throws(() => video.checkBitstream(head, bits, current), re, why);
});

test('video: frames follow in order or wait for the next key frame, asking for one at most twice a second', () => {
  const g = new video.VideoGate({ maxFrames: 3, maxBytes: 1000 });
  const f = (number, key = false) => ({ codec: 'vp9', key, number, width: 64, height: 32 });
  const steps = [
    // [header, size, now ms, {take, flush, ask}, why]
    [f(5), 10, 0, { take: false, flush: false, ask: true }, 'a delta first: ask for a key frame'],
    [f(6), 10, 100, { take: false, flush: false, ask: false }, 'asked 100 ms ago'],
    [f(7), 10, 600, { take: false, flush: false, ask: true }, 'asked again after 500 ms'],
    [f(0xfffffffe, true), 10, 650, { take: true, flush: false, ask: false }, 'the key frame'],
    [f(0xffffffff), 10, 660, { take: true, flush: false, ask: false }, 'the next'],
    [f(0), 10, 670, { take: true, flush: false, ask: false }, 'the number wraps'],
    [f(1), 10, 680, { take: false, flush: true, ask: true }, 'a fourth waiting: the queue is full'],
    [f(2), 10, 690, { take: false, flush: false, ask: false }, 'dropped until a key frame'],
    [f(9, true), 10, 700, { take: true, flush: false, ask: false }, 'a key frame starts afresh'],
    [f(11), 10, 710, { take: false, flush: true, ask: true }, 'a gap'],
    [f(20, true), 10, 720, { take: true, flush: false, ask: false }, 'key'],
    [f(21), 991, 730, { take: false, flush: true, ask: true }, 'more bytes than may wait'],
    [f(30, true), 1001, 1300, { take: false, flush: true, ask: true }, 'a frame that could never wait'],
    [null, 10, 1310, { take: false, flush: true, ask: false }, 'a header that does not parse'],
    [f(40, true), 10, 1900, { take: true, flush: false, ask: false }, 'key'],
    [f(41, true), 10, 1910, { take: true, flush: true, ask: false }, 'a key frame replaces what waits'],
  ];
  for (const [h, size, now, want, why] of steps) assert.deepEqual(g.put(h, size, now), want, why);
  g.decoded();
  assert.deepEqual(g.put(f(42), 10, 1920), { take: true, flush: false, ask: false });
  assert.equal(g.refused(1930), true);
  assert.equal(g.refused(1940), false);
  assert.deepEqual(g.put(f(43), 10, 1950).take, false);
});

// WebCodecs' decoder as the stream uses it: what it was asked, and its callbacks.
function fakeDecoders() {
  const made = [];
  const make = (callbacks) => {
    const d = { callbacks, state: 'unconfigured', configs: [], chunks: [], resets: 0 };
    d.configure = (c) => (d.configs.push(c), (d.state = 'configured'));
    d.decode = (c) => {
      if (d.state !== 'configured') throw new Error('InvalidStateError');
      d.chunks.push(c);
    };
    d.reset = () => {
      if (d.state === 'closed') throw new Error('InvalidStateError');
      d.resets++;
      d.state = 'unconfigured';
    };
    d.close = () => (d.state = 'closed');
    made.push(d);
    return d;
  };
  return { made, make };
}

const picture = (w, h) => ({ codedWidth: w, codedHeight: h, displayWidth: w, displayHeight: h, closed: false, close() { this.closed = true; } });

test('video: the stream sets the decoder up at key frames, and a failure or a picture of the wrong size costs a key frame', () => {
  const { made, make } = fakeDecoders();
  let now = 0;
  const shown = [];
  let asks = 0;
  const s = new video.VideoStream({ makeDecoder: make, Chunk: class { constructor(c) { Object.assign(this, c); } },
    now: () => now, picture: (p) => shown.push(p), ask: () => asks++ });
  const key = (n, width = 64, height = 32) => videoFrame({ flags: 1, number: n, width, height, bitstream: vp9Header({ width, height }) });
  const delta = (n) => videoFrame({ number: n, bitstream: vp9Header({ key: false, refSize: true }) });

  assert.equal(s.put(delta(1)), true); // nothing to build on
  assert.equal(made.length, 0);
  assert.equal(s.put(key(7)), false);
  assert.equal(s.put(delta(8)), false);
  const d = made[0];
  assert.deepEqual(d.configs, [{ codec: 'vp09.00.41.08', codedWidth: 64, codedHeight: 32, optimizeForLatency: true }]);
  assert.deepEqual(d.chunks.map((c) => [c.type, c.timestamp, c.data.length]), [['key', 7, key(7).length - 12], ['delta', 8, delta(8).length - 12]]);
  d.callbacks.output(picture(64, 32));
  assert.equal(shown.length, 1);

  // A frame whose bitstream states another size never reaches the decoder.
  now = 1000;
  const lying = videoFrame({ flags: 1, number: 9, width: 64, height: 32, bitstream: vp9Header({ width: 4000, height: 2000 }) });
  assert.equal(s.put(lying), true);
  assert.equal(d.chunks.length, 2);
  assert.equal(d.resets, 1);
  // A new size at the next key frame sets the decoder up again.
  assert.equal(s.put(key(20, 128, 64)), false);
  assert.deepEqual(d.configs.at(-1).codedWidth, 128);
  // A picture of another size than the stream's: closed, not shown, and a key frame asked.
  now = 2000;
  const odd = picture(64, 32);
  d.callbacks.output(odd);
  assert.ok(odd.closed);
  assert.equal(shown.length, 1);
  assert.equal(asks, 1);
  // The decoder fails (it closes itself): a new one for the next key frame.
  assert.equal(s.put(key(30)), false);
  d.state = 'closed';
  now = 3000;
  d.callbacks.error(new Error('EncodingError'));
  assert.equal(asks, 2);
  assert.equal(s.put(delta(31)), false); // asked within the half second
  assert.equal(s.put(key(40)), false);
  assert.equal(made.length, 2);
  assert.equal(made[1].chunks.length, 1);
  s.close();
  assert.equal(made[1].state, 'closed');
  const late = picture(64, 32);
  made[1].callbacks.output(late);
  assert.ok(late.closed);
});

test('session: offers the codecs the page decodes, acknowledges video frames, asks for key frames and shows only its own pictures', async () => {
  assert.deepEqual(await video.decodableCodecs(undefined), []);
  assert.deepEqual(await video.decodableCodecs({ isConfigSupported: async (c) => ({ supported: c.codec === 'vp8' }) }), ['vp8']);
  assert.deepEqual(await video.decodableCodecs({ isConfigSupported: async () => { throw new TypeError('x'); } }), []);

  for (const codecs of [['vp9', 'vp8'], []]) {
    const { session, sent, ui, mine, peer } = await pairedSession();
    session.media.videoCodecs = async () => codecs;
    const ends = [];
    session.media.end = (g) => ends.push(g);
    await session.onText({ type: 'key', pub: peer.pub });
    await session.onText({ type: 'accepted' });
    const peerKey = await keys.deriveKey(peer.priv, mine.pub);
    const said = async () => { const out = []; while (sent.length) out.push(dec.decode(await keys.decrypt(peerKey, sent.shift()))); return out; };
    // Nothing to decode with: it says nothing and JPEG frames come as before.
    assert.deepEqual(await said(), codecs.length ? ['{"t": "clipboard"}', '{"t": "video", "dec": ["vp9", "vp8"], "enc": []}'] : ['{"t": "clipboard"}']);
    if (!codecs.length) continue;

    const sealed = await keys.sealMessage(peerKey, videoFrame({ flags: 1 }));
    const number = wire.frameNumber(sealed);
    for (const ask of [false, true]) {
      session.media.open = async () => ({ kind: 'video', number, ask });
      await session.onBinary(sealed);
      assert.deepEqual(await said(), [`{"t": "ack", "f": ${number}}`, ...(ask ? ['{"t": "key-frame"}'] : [])]);
    }
    // The worker's asks and pictures count only for the session they belong to.
    const p = picture(64, 32);
    session.onPicture(session.generation, p);
    assert.equal(ui.frames.at(-1).bitmap, p);
    await session.askKeyFrame(session.generation);
    assert.deepEqual(await said(), ['{"t": "key-frame"}']);
    const old = session.generation;
    await session.onText({ type: 'ended' });
    assert.deepEqual(ends, [session.generation]);
    assert.ok(session.generation > old);
    const late = picture(64, 32);
    session.onPicture(old, late);
    assert.ok(late.closed);
    assert.equal(await session.askKeyFrame(old), false);
    assert.equal(sent.length, 0);
  }
});
