// Drives resources/ui.html in headless Chromium with a stub bridge that records every call.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const pageFile = process.env.TOVREL_PAGE || path.join(root, 'resources', 'ui.html');
const shotDir = process.env.TOVREL_SCREENSHOT_DIR || path.join(root, 'build', 'page-screenshots');
// The README's picture of the main page; rewritten only when the page looks different.
const docsShot = process.env.TOVREL_DOCS_SCREENSHOT || path.join(root, 'docs', 'main-page.png');
const browserPath = process.env.TOVREL_CHROMIUM || '/usr/bin/chromium';
const pageUrl = pathToFileURL(pageFile).href;

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.error('page tests: playwright-core is not installed; run scripts/install-deps (npm install in tests/page)');
  process.exit(1);
}
if (!fs.existsSync(browserPath)) {
  console.error(`page tests: no browser at ${browserPath}; run scripts/install-deps (Debian's chromium)`);
  process.exit(1);
}

const ONLINE = { kind: 'on', text: 'ออนไลน์ — พร้อมรับการเชื่อมต่อ' };
const PEER = '771204963';

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: browserPath,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});
after(async () => { await browser?.close(); });

// Runs in the page before its own script: a bridge like the window's, answering from
// window.__results (op -> {value} or {error}) and logging each call in window.__calls.
function stubBridge({ results, delay }) {
  const ops = ['minimize', 'close_app', 'copy_id', 'get_status', 'connect_to', 'answer_incoming',
    'end_session', 'send_chat', 'send_file', 'save_incoming_file', 'get_frame', 'new_pin', 'set_clipboard_sharing'];
  window.__calls = [];
  window.__results = results;
  const bridge = {};
  for (const op of ops) {
    bridge[op] = (...args) => {
      window.__calls.push({ op, args });
      const r = window.__results[op];
      if (r && 'error' in r) return Promise.reject(r.error);
      return Promise.resolve(r ? r.value : null);
    };
  }
  // What the page showed before any bridge answer, read when it is parsed (a busy machine
  // may take longer than the delay to get the test this far).
  document.addEventListener('DOMContentLoaded', () => {
    window.__statusAtLoad = document.getElementById('statusText')?.textContent;
  });
  if (delay) setTimeout(() => { window.tovrel = bridge; }, delay);
  else window.tovrel = bridge;
}

// Opens the page in a fresh context; fails the test on any page error or any request
// other than the page file itself.
async function withPage(opts, body) {
  const context = await browser.newContext({ viewport: { width: 440, height: 660 } });
  const requests = [];
  const errors = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    return url === pageUrl ? route.continue() : route.abort();
  });
  const page = await context.newPage();
  page.setDefaultTimeout(5000);
  page.on('request', (r) => requests.push(r.url()));
  page.on('websocket', (ws) => requests.push(ws.url()));
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(stubBridge, {
    results: { get_status: { value: ONLINE }, ...(opts.results || {}) },
    delay: opts.delay || 0,
  });
  try {
    await page.goto(pageUrl);
    const calls = () => page.evaluate(() => window.__calls);
    const setResult = (op, r) => page.evaluate(([o, v]) => { window.__results[o] = v; }, [op, r]);
    await body({ page, calls, setResult });
    assert.deepEqual(errors, [], 'the page threw');
    assert.deepEqual(requests.filter((u) => u !== pageUrl), [], 'the page made a network request');
  } finally {
    await context.close();
  }
}

const visibleViews = (page) => page.evaluate(() =>
  [...document.querySelectorAll('[id^="v-"]')].filter((v) => !v.hidden && v.offsetParent !== null).map((v) => v.id));

// What the program does after it learns the device ID and PIN.
async function goOnline(page) {
  await page.evaluate(() => {
    document.getElementById('myId').textContent = '482913507';
    document.getElementById('barTitle').textContent = 'Tovrel — 482913507';
    document.getElementById('myPin').textContent = '583920';
    setStatus('on', 'ออนไลน์ — พร้อมรับการเชื่อมต่อ');
  });
}

async function incoming(page, from = PEER) {
  await page.evaluate((f) => {
    window._incFrom = f;
    document.getElementById('incId').textContent = f;
    show('v-incoming');
  }, from);
}

test('starts on the main view and shows the status that get_status reports', async () => {
  await withPage({}, async ({ page, calls }) => {
    assert.deepEqual(await visibleViews(page), ['v-main']);
    await page.waitForFunction(() => document.getElementById('statusText').textContent.startsWith('ออนไลน์'));
    assert.equal(await page.getAttribute('#statusDot', 'class'), 'dot on');
    assert.equal(await page.textContent('#barTitle'), 'Tovrel');
    assert.ok((await calls()).some((c) => c.op === 'get_status'));
  });
});

test('a bridge that appears after the page script is waited for', async () => {
  await withPage({ delay: 1000, results: { get_status: { value: { kind: 'off', text: 'เชื่อมต่อใหม่ใน 5 วิ... (x)' } } } },
    async ({ page, calls }) => {
      assert.equal(await page.evaluate(() => window.__statusAtLoad), 'กำลังเชื่อมต่อ...');
      await page.waitForFunction(() => document.getElementById('statusDot').className === 'dot off');
      await goOnline(page);
      await page.click('#btnCopyId');
      await page.waitForFunction(() => window.__calls.some((c) => c.op === 'copy_id'));
      assert.deepEqual((await calls()).map((c) => c.op), ['get_status', 'copy_id']);
    });
});

test('a status set while get_status is pending is not overwritten by the older answer', async () => {
  await withPage({ delay: 300 }, async ({ page }) => {
    await page.evaluate(() => setStatus('busy', 'กำลังขอเชื่อมต่อ...'));
    await page.waitForFunction(() => window.__calls.length > 0);
    await page.waitForTimeout(50);
    assert.equal(await page.textContent('#statusText'), 'กำลังขอเชื่อมต่อ...');
  });
});

test('show() displays exactly the named view and ignores unknown names', async () => {
  await withPage({}, async ({ page }) => {
    for (const view of ['v-session', 'v-incoming', 'v-main', 'v-session']) {
      await page.evaluate((v) => show(v), view);
      assert.deepEqual(await visibleViews(page), [view]);
    }
    await page.evaluate(() => show('v-nowhere'));
    assert.deepEqual(await visibleViews(page), ['v-session']);
  });
});

test('setStatus shows each kind with its own dot colour and the text as given', async () => {
  await withPage({}, async ({ page }) => {
    const colours = new Set();
    for (const [kind, text] of [['busy', 'กำลังขอ ticket...'], ['on', ONLINE.text], ['off', 'เชื่อมต่อใหม่ใน 5 วิ... (<b>x</b>)']]) {
      await page.evaluate(([k, t]) => setStatus(k, t), [kind, text]);
      assert.equal(await page.textContent('#statusText'), text);
      assert.equal(await page.getAttribute('#statusDot', 'class'), `dot ${kind}`);
      colours.add(await page.$eval('#statusDot', (d) => getComputedStyle(d).backgroundColor));
    }
    assert.equal(colours.size, 3);
    assert.equal(await page.$$eval('#statusText *', (els) => els.length), 0);
  });
});

test('texts the program sets by ID appear on their views', async () => {
  const texts = {
    myId: '482913507', barTitle: 'Tovrel — 482913507', myPin: '583920', note: 'เครื่องปลายทางไม่ออนไลน์',
    sessId: PEER, sessRole: 'กำลังดูหน้าจอเครื่อง 771204963', sessText: 'กำลังรับภาพ...',
    fileProg: '📥 รับแล้ว 42 %', incId: PEER, sessCode: 'รหัสยืนยัน 482 913 — ต้องตรงกับของอีกฝ่าย',
    pinWarn: '⚠️ มีการใส่ PIN ผิด 3 ครั้ง',
  };
  await withPage({}, async ({ page }) => {
    await page.evaluate((t) => {
      for (const [id, v] of Object.entries(t)) document.getElementById(id).textContent = v;
    }, texts);
    const seen = async (ids) => {
      for (const id of ids) assert.equal((await page.innerText(`#${id}`)).trim(), texts[id], id);
    };
    await seen(['myId', 'barTitle', 'myPin', 'note']);
    assert.equal(await page.isVisible('#pinWarn'), false);  // shown only once the program unhides it
    await page.evaluate(() => { document.getElementById('pinWarn').hidden = false; });
    await seen(['pinWarn']);
    await page.evaluate(() => show('v-session'));
    await seen(['sessId', 'sessRole', 'sessText', 'fileProg', 'sessCode']);
    await page.evaluate(() => show('v-incoming'));
    await seen(['incId']);
  });
});

test('the PIN field keeps only digits, at most six, and gates the connect button', async () => {
  await withPage({}, async ({ page }) => {
    assert.equal(await page.getAttribute('#pin', 'inputmode'), 'numeric');
    assert.equal(await page.getAttribute('#pin', 'maxlength'), '6');
    await page.click('#pin');
    await page.keyboard.type('a1b-2 c3d4e5f6g7');
    assert.equal(await page.inputValue('#pin'), '123456');

    await page.fill('#pin', '');
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text', '98 76-54 32');
      document.getElementById('pin').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    assert.equal(await page.inputValue('#pin'), '987654');
    await page.fill('#pin', '๑๒๓๔๕๖');
    assert.equal(await page.inputValue('#pin'), '123456');

    const cases = [
      ['', '123456', false],
      ['   ', '123456', false],
      [PEER, '', false],
      [PEER, '12345', false],
      [PEER, '123456', true],
      [` ${PEER} `, '123456', true],
    ];
    for (const [target, pin, enabled] of cases) {
      await page.fill('#target', target);
      await page.fill('#pin', pin);
      assert.equal(await page.isEnabled('#btnConnect'), enabled, `target "${target}" pin "${pin}"`);
    }
  });
});

test('each control calls its bridge operation with its arguments', async () => {
  await withPage({}, async ({ page, calls, setResult }) => {
    await goOnline(page);
    const lastCall = async (op) => (await calls()).filter((c) => c.op === op).at(-1)?.args;

    await page.fill('#target', ` ${PEER} `);
    await page.fill('#pin', '123456');
    await page.click('#btnConnect');
    await page.waitForFunction(() => window.__calls.some((c) => c.op === 'connect_to'));
    assert.deepEqual(await lastCall('connect_to'), [PEER, '123456']);
    // An older target: the PIN goes in the clear only when the box says so.
    const before = (await calls()).length;
    await page.check('#olderPeer');
    await page.click('#btnConnect');
    await page.waitForFunction((n) => window.__calls.length > n && window.__calls.at(-1).op === 'connect_to', before);
    assert.deepEqual(await lastCall('connect_to'), [PEER, '123456', true]);
    await page.uncheck('#olderPeer');

    for (const [button, op] of [['#btnCopyId', 'copy_id'], ['#btnNewPin', 'new_pin'], ['#btnMin', 'minimize'], ['#btnClose', 'close_app']]) {
      await page.click(button);
      await page.waitForFunction((o) => window.__calls.some((c) => c.op === o), op);
      assert.deepEqual(await lastCall(op), []);
    }

    await incoming(page);
    await page.click('#btnReject');
    await page.waitForFunction(() => window.__calls.some((c) => c.op === 'answer_incoming'));
    assert.deepEqual(await lastCall('answer_incoming'), [false]);
    assert.deepEqual(await visibleViews(page), ['v-main']);

    await incoming(page);
    await page.click('#btnAccept');
    await page.waitForFunction(() => window.__calls.filter((c) => c.op === 'answer_incoming').length === 2);
    assert.deepEqual(await lastCall('answer_incoming'), [true]);
    assert.deepEqual(await visibleViews(page), ['v-session']);
    assert.equal(await page.textContent('#sessRole'), `กำลังแชร์หน้าจอให้ ${PEER}`);
    assert.equal(await page.textContent('#sessId'), PEER);
    assert.ok(!(await page.isVisible('#btnFile')), 'the sharing end sends no files');
    assert.ok(await page.isVisible('#fileProg'));

    // The requesting end: the program shows the session view itself.
    await page.evaluate(() => show('v-session'));
    assert.ok(await page.isVisible('#btnFile'));

    await page.fill('#chatInput', '  สวัสดีครับ  ');
    await page.click('#btnSend');
    await page.waitForFunction(() => window.__calls.some((c) => c.op === 'send_chat'));
    assert.deepEqual(await lastCall('send_chat'), ['สวัสดีครับ']);
    assert.equal(await page.textContent('#chatLog .msg.mine .bubble'), 'สวัสดีครับ');
    assert.equal(await page.inputValue('#chatInput'), '');

    await page.evaluate(() => { document.getElementById('fileProg').textContent = '48 %'; });
    for (const [result, shown] of [['no-session', 'ยังส่งไฟล์ไม่ได้'], ['cancelled', 'ยกเลิกการส่งไฟล์'], ['started', 'เริ่มส่งไฟล์แล้ว']]) {
      await setResult('send_file', { value: result });
      await page.click('#btnFile');
      await page.waitForFunction((s) => document.getElementById('toast').textContent.includes(s), shown);
      await page.waitForFunction(() => !document.getElementById('btnFile').disabled);
      assert.deepEqual(await lastCall('send_file'), []);
    }
    assert.equal(await page.textContent('#fileProg'), '48 %', 'the transfer line is left to the program');

    // The clipboard switch: on by default, each click tells the program.
    assert.equal((await page.textContent('label.clip-switch')).trim(), 'แชร์คลิปบอร์ด');
    assert.ok(await page.isChecked('#clipShare'));
    for (const on of [false, true]) {
      await page.click('#clipShare');
      await page.waitForFunction((o) => window.__calls.filter((c) => c.op === 'set_clipboard_sharing').at(-1)?.args[0] === o, on);
      assert.equal(await page.isChecked('#clipShare'), on);
    }

    await page.click('#btnEnd');
    await page.waitForFunction(() => window.__calls.some((c) => c.op === 'end_session'));
    assert.deepEqual(await lastCall('end_session'), []);
    assert.deepEqual(await visibleViews(page), ['v-main']);
  });
});

test('failed bridge calls are shown, never thrown', async () => {
  const boom = { error: 'no event loop' };
  const results = Object.fromEntries(['connect_to', 'copy_id', 'answer_incoming', 'end_session', 'send_chat',
    'send_file', 'minimize', 'close_app', 'get_status', 'set_clipboard_sharing'].map((op) => [op, boom]));
  await withPage({ results }, async ({ page }) => {
    await goOnline(page);
    await page.fill('#target', PEER);
    await page.fill('#pin', '123456');
    await page.click('#btnConnect');
    await page.waitForFunction(() => document.getElementById('note').textContent.includes('no event loop'));
    assert.ok(await page.isEnabled('#btnConnect'), 'a failed request can be retried');

    for (const button of ['#btnCopyId', '#btnMin', '#btnClose']) {
      await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
      await page.click(button);
      await page.waitForFunction(() => document.getElementById('toast').textContent.includes('no event loop'));
    }

    await incoming(page);
    await page.click('#btnAccept');
    await page.waitForFunction(() => document.getElementById('note').textContent.startsWith('รับการเชื่อมต่อไม่สำเร็จ'));
    assert.deepEqual(await visibleViews(page), ['v-main']);

    await page.evaluate(() => show('v-session'));
    await page.fill('#chatInput', 'hi');
    await page.press('#chatInput', 'Enter');
    await page.waitForSelector('#chatLog .msg.mine.failed');
    await page.click('#btnFile');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('ส่งไฟล์ไม่สำเร็จ'));
    await page.click('#clipShare');  // a switch the program did not take goes back
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('เปลี่ยนการแชร์คลิปบอร์ดไม่สำเร็จ'));
    assert.ok(await page.isChecked('#clipShare'));
    await page.click('#btnEnd');
    assert.deepEqual(await visibleViews(page), ['v-main']);
  });
});

test('chat lines show hostile text as plain text', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  await withPage({}, async ({ page }) => {
    await page.evaluate(() => show('v-session'));
    await page.evaluate((h) => addChat('<b>peer</b>', h, false), hostile);
    await page.fill('#chatInput', hostile);
    await page.press('#chatInput', 'Enter');
    await page.evaluate(() => addChat('', 'ไม่มีชื่อผู้ส่ง', false));
    const lines = await page.$$eval('#chatLog .msg', (ms) => ms.map((m) => ({
      mine: m.classList.contains('mine'), who: m.querySelector('.who span').textContent, text: m.querySelector('.bubble').textContent,
    })));
    assert.deepEqual(lines, [
      { mine: false, who: '<b>peer</b>', text: hostile },
      { mine: true, who: 'คุณ', text: hostile },
      { mine: false, who: 'อีกฝ่าย', text: 'ไม่มีชื่อผู้ส่ง' },
    ]);
    assert.equal(await page.$$eval('#chatLog img, #chatLog script, #chatLog b', (els) => els.length), 0);
    await page.waitForTimeout(50);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

test('a chat line that arrives away from the session view is announced', async () => {
  await withPage({}, async ({ page }) => {
    await page.evaluate((p) => addChat(p, 'อยู่ไหมครับ', false), PEER);
    assert.match(await page.textContent('#toast'), /อยู่ไหมครับ/);
    await page.evaluate(() => show('v-session'));
    assert.equal(await page.textContent('#chatLog .msg:last-child .bubble'), 'อยู่ไหมครับ');
  });
});

test('the page file fetches nothing from outside', () => {
  const html = fs.readFileSync(pageFile, 'utf8');
  for (const pattern of [/https?:\/\//i, /@import/i, /url\(/i, /<link\b/i, /<(script|img|iframe)\b[^>]*\ssrc=/i, /\.innerHTML\b/]) {
    assert.doesNotMatch(html, pattern);
  }
});

test('works with the keyboard alone', async () => {
  await withPage({}, async ({ page, calls }) => {
    await goOnline(page);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'target');
    await page.keyboard.type(PEER);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pin');
    await page.keyboard.type('583920');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__calls.some((c) => c.op === 'connect_to'));
    assert.deepEqual((await calls()).find((c) => c.op === 'connect_to').args, [PEER, '583920']);

    // Tab order on the main view reaches every control, each with a visible focus mark.
    await page.focus('#btnMin');
    const order = [];
    for (let i = 0; i < 9; i++) {
      if (i > 0) await page.keyboard.press('Tab');
      const { id, marked } = await page.evaluate(() => {
        const el = document.activeElement;
        const st = getComputedStyle(el);
        return { id: el.id, marked: st.outlineStyle !== 'none' || st.boxShadow !== 'none' };
      });
      order.push(id);
      assert.ok(marked, `focus on #${id} is visible`);
    }
    assert.deepEqual(order, ['btnMin', 'btnClose', 'btnCopyId', 'btnNewPin', 'btnCopyPin', 'target', 'pin', 'olderPeer', 'btnConnect']);

    // The program shows the session view: typing goes straight into the chat.
    await page.evaluate(() => show('v-session'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'chatInput');
    await page.keyboard.type('ได้ยินไหม');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__calls.some((c) => c.op === 'send_chat'));

    // A new request takes focus away from buttons: a stray Enter answers nothing, Escape refuses.
    await incoming(page);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'incTitle');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'btnReject');
    assert.ok(!(await calls()).some((c) => c.op === 'answer_incoming'));
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__calls.some((c) => c.op === 'answer_incoming'));
    assert.deepEqual((await calls()).find((c) => c.op === 'answer_incoming').args, [false]);
    assert.deepEqual(await visibleViews(page), ['v-main']);
  });
});

test('Thai text is drawn with a Thai font', async () => {
  await withPage({}, async ({ page }) => {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root: doc } = await cdp.send('DOM.getDocument');
    for (const selector of ['#connectTitle', '#btnConnect']) {
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: doc.nodeId, selector });
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
      assert.ok(fonts.some((f) => /Thai|Loma|Garuda|Waree|Leelawadee|Tahoma/i.test(f.familyName) && f.glyphCount > 0),
        `${selector} uses ${JSON.stringify(fonts)}`);
    }
  });
});

test('screenshots of each view at 440×660', async () => {
  fs.mkdirSync(shotDir, { recursive: true });
  await withPage({}, async ({ page, setResult }) => {
    const shoot = async (name) => {
      await page.evaluate(() => document.fonts.ready);
      const file = path.join(shotDir, `${name}.png`);
      await page.screenshot({ path: file, animations: 'disabled' });
      assert.ok(fs.statSync(file).size > 5000, file);
    };
    await page.evaluate(() => setStatus('busy', 'กำลังขอ ticket...'));
    await shoot('main-start');

    await goOnline(page);
    await shoot('main-online');
    const online = fs.readFileSync(path.join(shotDir, 'main-online.png'));
    if (!fs.existsSync(docsShot) || !fs.readFileSync(docsShot).equals(online)) {
      fs.mkdirSync(path.dirname(docsShot), { recursive: true });
      fs.writeFileSync(docsShot, online);
    }

    await page.fill('#target', PEER);
    await page.fill('#pin', '58392');
    await shoot('main');

    await page.fill('#pin', '583920');
    await page.evaluate(() => {
      document.getElementById('note').textContent = 'อีกฝ่ายปฏิเสธการเชื่อมต่อ';
      setStatus('off', 'เชื่อมต่อใหม่ใน 5 วิ... (Connection refused)');
    });
    await page.focus('#btnConnect');
    await shoot('main-note');

    await page.evaluate((p) => {
      setStatus('on', 'ออนไลน์ — พร้อมรับการเชื่อมต่อ');
      show('v-session');
      document.getElementById('sessId').textContent = p;
      document.getElementById('sessRole').textContent = 'กำลังดูหน้าจอ';
      document.getElementById('sessText').textContent = 'กำลังรับภาพ...';
      addChat(p, 'สวัสดีครับ เห็นหน้าจอผมไหม', false);
      addChat('', 'เห็นชัดเลยครับ เดี๋ยวส่งไฟล์รายงานให้นะ', true);
      addChat(p, 'ได้เลยครับ', false);
      document.getElementById('fileProg').textContent = 'รายงาน-ไตรมาส3.pdf — 49 %';
    }, PEER);
    await page.focus('#chatInput');
    await shoot('session');

    await incoming(page);
    await shoot('incoming');

    await page.click('#btnAccept');
    await shoot('session-sharing');

    await page.evaluate(() => {
      show('v-session');
      document.getElementById('sessRole').textContent = 'กำลังดูหน้าจอ';
      document.getElementById('sessText').textContent = 'กำลังรับภาพ...';
    });
    await setResult('send_file', { value: 'started' });
    await page.click('#btnFile');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    await shoot('session-notice');
  });
});
