// The browser client against the real programs: tovrel-server serving the page and the
// relay, tovrel-engine sharing an Xvfb screen of known colours. Run once per browser
// (TOVREL_BROWSER: chromium or firefox).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launch } from './browsers.mjs';
import { checkServedFiles, startStack, xdotool } from './harness.mjs';

const kind = process.env.TOVREL_BROWSER || 'chromium';
let stack;
let browser;

before(async () => {
  stack = await startStack();
  await checkServedFiles(stack);
  browser = await launch(kind);
});
after(async () => {
  await browser?.close();
  stack?.stop();
});

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

async function online(page) {
  await page.waitFor(() => document.getElementById('myId').textContent !== '' &&
    document.getElementById('statusBar').classList.contains('on'));
  return text(page, 'myId');
}

async function connect(page, target, pin) {
  await page.fill('#target', target);
  await page.fill('#pin', pin);
  await page.click('#btnConnect');
}

// The canvas colour at a fraction of its width, halfway down.
const canvasColour = (page, fx) =>
  page.evaluate((f) => {
    const c = document.getElementById('screen');
    const d = c.getContext('2d').getImageData(Math.floor(c.width * f), Math.floor(c.height / 2), 1, 1).data;
    return [d[0], d[1], d[2]];
  }, fx);

const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) < 40);

test(`${kind}: registers, views and controls the engine's screen, keeps its identity until it forgets it`, async () => {
  const page = await browser.newPage();
  try {
    await page.goto(stack.url);
    const myId = await online(page);
    assert.match(myId, /\S/);
    const creds = await page.evaluate(() => JSON.parse(localStorage.getItem('tovrel.credentials')));
    assert.equal(typeof creds.token, 'string');
    assert.deepEqual(page.errors, []);

    // The server's policy holds in the browser: an inline script does not run.
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.inlineRan = true';
      document.body.append(s);
    });
    for (let i = 0; i < 100 && !page.errors.some((e) => /Content.Security.Policy/i.test(e)); i++)
      await new Promise((r) => setTimeout(r, 50));
    assert.equal(await page.evaluate(() => window.inlineRan === true), false);
    assert.equal(page.errors.length, 1, JSON.stringify(page.errors)); // the browser's report of it
    page.errors.length = 0;

    // Everything the page sends the relay from here on, to look for the PIN in.
    await page.evaluate(() => {
      window.sentToRelay = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        window.sentToRelay.push(typeof data === 'string' ? data : String.fromCharCode(...new Uint8Array(data.buffer ?? data)));
        return send.call(this, data);
      };
    });

    // A wrong PIN, proved: the engine refuses and counts it, the page says so and is back
    // on its main view.
    const wrong = stack.enginePin === '000000' ? '111111' : '000000';
    await connect(page, stack.engineId, wrong);
    const counted = await stack.engine.out.wait((v) => v.ev === 'wrong-pin', 10000, 'wrong-pin');
    assert.equal(counted.count, 1);
    await page.waitFor(() => document.getElementById('note').textContent === 'อีกฝ่ายปฏิเสธการเชื่อมต่อ');
    assert.equal(await page.evaluate(() => document.getElementById('v-main').hidden), false);
    assert.equal(stack.engine.out.lines.some((v) => v.ev === 'incoming'), false);

    // The right PIN: proved, asked, accepted, the same verification code at both ends.
    await connect(page, stack.engineId, stack.enginePin);
    const incoming = await stack.engine.out.wait((v) => v.ev === 'incoming', 10000, 'incoming');
    assert.equal(incoming.pake, true);
    stack.command({ op: 'answer', ok: true });
    const controlled = await stack.engine.out.wait((v) => v.ev === 'controlled', 10000, 'controlled');
    assert.equal(controlled.pake, true);
    await page.waitFor(() => document.getElementById('sessCode').textContent !== '');
    const code = (await text(page, 'sessCode')).match(/^รหัสยืนยัน (\d{3}) (\d{3})/);
    assert.equal(code[1] + code[2], controlled.code);
    const sent = await page.evaluate(() => window.sentToRelay);
    assert.equal(sent.filter((m) => /"pin": "cpace:/.test(m)).length, 2);
    const pin = stack.enginePin;
    for (const form of [pin, `${pin.slice(0, 3)} ${pin.slice(3)}`, Buffer.from(pin).toString('base64').replace(/=+$/, '')])
      assert.equal(sent.some((m) => m.includes(form)), false, form);

    // A frame of known colours: red on the left half, blue on the right. Both browsers
    // decode VP9, so the page offered it and the engine shares video after its first JPEG
    // frames; the canvas shows the newest picture, a video one.
    await page.waitFor(() => window.tovrelStats.video > 0);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.waitFor(() => {
      const c = document.getElementById('screen');
      const d = c.getContext('2d').getImageData(Math.floor(c.width / 4), Math.floor(c.height / 2), 1, 1).data;
      return d[0] > 200 && d[2] < 60;
    });
    assert.ok(near(await canvasColour(page, 0.25), [255, 0, 0]), 'left half red');
    assert.ok(near(await canvasColour(page, 0.75), [0, 0, 255]), 'right half blue');
    // A change of the screen gets through in the frames after the key frame.
    const before = await page.evaluate(() => window.tovrelStats.video);
    stack.screenCommand({ op: 'paint', left: '#00ff00' });
    await page.waitFor(() => {
      const c = document.getElementById('screen');
      const d = c.getContext('2d').getImageData(Math.floor(c.width / 4), Math.floor(c.height / 2), 1, 1).data;
      return d[1] > 200 && d[0] < 60;
    });
    assert.ok(near(await canvasColour(page, 0.75), [0, 0, 255]), 'right half still blue');
    assert.ok((await page.evaluate(() => window.tovrelStats.video)) > before);

    // A key frame the browser's decoder fails on (a VP9 header of the screen's size, then
    // zeros): the worker replaces its decoder and asks for a key frame, and the screen
    // comes again.
    await page.evaluate(async () => {
      const { sealMessage } = await import('/keys.js');
      const bits = [];
      const put = (v, n) => { for (let i = n - 1; i >= 0; i--) bits.push(Math.floor(v / 2 ** i) & 1); };
      put(0b1000001, 7); // frame marker, profile 0, a new frame, key frame, shown
      put(0, 1); // not error resilient
      put(0x498342, 24);
      put(1, 4); // colour space and range
      put(1279, 16);
      put(799, 16);
      const frame = new Uint8Array(12 + 64);
      frame.set([0x56, 2, 1, 0, 0x12, 0x34, 0x56, 0x78, 1280 >> 8, 1280 & 255, 800 >> 8, 800 & 255]);
      bits.forEach((b, i) => (frame[12 + (i >> 3)] |= b << (7 - (i & 7))));
      const s = window.tovrelSession;
      window.decoderAsks = 0;
      const ask = s.askKeyFrame.bind(s);
      s.askKeyFrame = (g) => (window.decoderAsks++, ask(g));
      await s.onBinary(await sealMessage(s.key, frame));
    });
    await page.waitFor(() => window.decoderAsks > 0);
    stack.screenCommand({ op: 'paint', left: '#ff0000' });
    await page.waitFor(() => {
      const c = document.getElementById('screen');
      const d = c.getContext('2d').getImageData(Math.floor(c.width / 4), Math.floor(c.height / 2), 1, 1).data;
      return d[0] > 200 && d[1] < 60;
    });

    // A click at the picture's centre lands at the X screen's centre; typed keys arrive.
    const box = await page.evaluate(() => {
      const r = document.getElementById('screen').getBoundingClientRect();
      const l = window.tovrelViewerLayout();
      return { x: r.left + l.ox + (l.iw * l.s) / 2, y: r.top + l.oy + (l.ih * l.s) / 2 };
    });
    stack.screen.out.clear();
    await page.mouseClick(box.x, box.y);
    const click = await stack.screen.out.wait((v) => v.ev === 'click', 10000, 'click on the X screen');
    assert.ok(Math.abs(click.x - 640) <= 3 && Math.abs(click.y - 400) <= 3, JSON.stringify(click));
    assert.equal(click.button, 1);
    await page.type('hi');
    await page.press('Enter');
    const keys = [];
    for (const want of ['h', 'i', 'Return']) keys.push(await stack.screen.out.wait((v) => v.ev === 'key' && v.keysym === want, 10000, `key ${want}`));
    assert.equal(keys.length, 3);
    const pointer = xdotool(stack, 'getmouselocation');
    assert.match(pointer, /x:6[34]\d y:(39|40)\d/);

    // The relay connection cut: the page reconnects on its own and the session goes on.
    await page.evaluate(() => window.tovrelRelay.cut());
    await page.waitFor(() => document.getElementById('statusBar').classList.contains('off'));
    assert.match(await text(page, 'statusText'), /^เชื่อมต่อใหม่ใน 5 วิ\.\.\. \(/);
    await page.waitFor(() => document.getElementById('statusBar').classList.contains('on'), undefined);
    assert.equal(await text(page, 'myId'), myId);

    await page.click('#btnEnd');
    await stack.engine.out.wait((v) => v.ev === 'reset', 10000, 'reset at the engine');

    // The server gone for a while: the page leaves the online status, and is back by itself.
    await stack.restartServer(1000);
    await page.waitFor(() => !document.getElementById('statusBar').classList.contains('on'));
    await page.waitFor(() => document.getElementById('statusBar').classList.contains('on'));
    assert.equal(await text(page, 'myId'), myId);

    // A reload keeps the identity this profile registered.
    await page.reload();
    assert.equal(await online(page), myId);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('tovrel.credentials'))), creds);

    // Forgetting the device: the page registers afresh, as another device.
    await page.click('#btnForget');
    await page.waitFor((old) => {
      const c = localStorage.getItem('tovrel.credentials');
      return c !== null && JSON.parse(c).token !== old && document.getElementById('statusBar').classList.contains('on');
    }, creds.token);
    assert.notEqual(await text(page, 'myId'), myId);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

test(`${kind}: chat both ways and a file sent whole`, async () => {
  const peer = await stack.startPeer();
  const page = await browser.newPage();
  try {
    await page.goto(stack.url);
    const myId = await online(page);
    await connect(page, peer.id, peer.pin);
    await peer.out.wait((v) => v.ev === 'incoming', 10000, 'incoming');
    peer.command({ op: 'answer', ok: true });
    await peer.out.wait((v) => v.ev === 'controlled', 10000, 'controlled');
    // This peer shares JPEG only: the page offered video, was answered with none, and shows JPEG frames.
    await page.waitFor(() => window.tovrelStats.frames > 0);
    assert.ok(near(await canvasColour(page, 0.25), [255, 0, 0]), 'left half red');
    assert.equal(await page.evaluate(() => window.tovrelStats.video), 0);

    // Chat both ways, Thai and quotes intact.
    await page.fill('#chatInput', 'สวัสดี "peer"');
    await page.click('#btnSend');
    const line = await peer.out.wait((v) => v.ev === 'chat', 10000, 'chat at the peer');
    assert.deepEqual([line.from, line.text], [myId, 'สวัสดี "peer"']);
    peer.command({ op: 'chat', text: 'ตอบกลับ <b>ok</b>' });
    await page.waitFor(() => [...document.querySelectorAll('#chatLog .msg:not(.mine) .bubble')].some((b) => b.textContent === 'ตอบกลับ <b>ok</b>'));
    assert.equal(await page.evaluate(() => document.querySelectorAll('#chatLog b').length), 0);

    // A file of three and a bit chunks, compared byte for byte where the peer put it.
    const file = path.join(stack.dir, 'ส่ง.bin');
    const bytes = crypto.randomBytes(3 * 49152 + 1000);
    fs.writeFileSync(file, bytes);
    await page.setFile('#fileInput', file);
    const got = await peer.out.wait((v) => v.ev === 'file-received', 20000, 'file at the peer');
    assert.equal(got.name, 'ส่ง.bin');
    assert.ok(fs.readFileSync(got.path).equals(bytes));
    await page.waitFor(() => document.getElementById('fileProg').textContent === '✅ ส่ง ส่ง.bin แล้ว');

    // Clipboard text both ways: pasted onto the remote screen, it is the peer's clipboard
    // before the shortcut's key arrives; copied there, it is this computer's.
    {
      await page.evaluate(() => navigator.clipboard.writeText('จากเบราว์เซอร์'));
      await page.click('#screen');
      stack.screen.out.clear();
      await page.press('Control+V');
      await stack.screen.out.wait((v) => v.ev === 'key' && v.keysym === 'v', 10000, 'the v of the paste');
      stack.screenCommand({ op: 'clip' });
      const clip = await stack.screen.out.wait((v) => v.ev === 'clipboard', 10000, 'the X clipboard');
      assert.equal(clip.text, 'จากเบราว์เซอร์');
      stack.screenCommand({ op: 'copy', text: 'from X ✓' });
      // Asked of the clipboard only once the text has come: a read while the page writes
      // may leave Firefox's clipboard without it.
      await page.waitFor(() => window.tovrelSession.lastClipboard === 'from X ✓');
      const held = await page.evaluate(async () => {
        let t = '';
        for (let i = 0; i < 50 && t !== 'from X ✓'; i++) {
          await new Promise((r) => setTimeout(r, 100));
          t = await navigator.clipboard.readText();
        }
        return t;
      });
      assert.equal(held, 'from X ✓');
    }
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

test(`${kind}: with the box for an older target ticked, the PIN goes in the clear and the session says so`, async () => {
  const page = await browser.newPage();
  try {
    await page.goto(stack.url);
    await online(page);
    stack.engine.out.clear();
    await page.click('#olderPeer');
    await connect(page, stack.engineId, stack.enginePin);
    const incoming = await stack.engine.out.wait((v) => v.ev === 'incoming', 10000, 'incoming');
    assert.equal(incoming.pake, false);
    stack.command({ op: 'answer', ok: true });
    const controlled = await stack.engine.out.wait((v) => v.ev === 'controlled', 10000, 'controlled');
    assert.equal(controlled.pake, false);
    await page.waitFor(() => document.getElementById('sessCode').textContent !== '');
    const c = controlled.code;
    assert.equal(await text(page, 'sessCode'), `⚠️ รุ่นเก่า: relay เห็น PIN · รหัสยืนยัน ${c.slice(0, 3)} ${c.slice(3)} — ต้องตรงกับของอีกฝ่าย`);
    await page.waitFor(() => window.tovrelStats.frames > 0);
    await page.click('#btnEnd');
    await stack.engine.out.wait((v) => v.ev === 'reset', 10000, 'reset at the engine');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});
