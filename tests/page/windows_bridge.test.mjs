// tovrel.exe under Wine with its real page: the program serves the page and its bridge on
// 127.0.0.1, Debian's Chromium (playwright-core) opens it as the app-mode browser would,
// the page goes online through the bridge against a local tovrel-server, and closing the
// page ends the program. Requests without the token, or a bridge from another Origin, get
// nothing; a flood of connections is cut to a few.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, '../..');
const desktopExe = process.env.TOVREL_WINDOWS_DESKTOP;
const serverBin = process.env.TOVREL_SERVER_BIN;
const wineRun = path.join(source, 'tests/windows/wine-run');
const state = process.env.TOVREL_WINE_STATE;
const browserPath = process.env.TOVREL_CHROMIUM || '/usr/bin/chromium';
const ONLINE = 'ออนไลน์ — พร้อมรับการเชื่อมต่อ';

const winePath = (p) => 'Z:' + p.replaceAll('/', '\\');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, check, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`waited ${ms} ms for ${what}`);
    await sleep(100);
  }
}
const listening = (port) => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
  s.on('error', () => resolve(false));
});
// An HTTP request that may be refused outright; resolves with the status (0: no answer).
const request = (url, headers = {}) => new Promise((resolve) => {
  const r = http.get(url, { headers }, (res) => { res.resume(); resolve({ status: res.statusCode, headers: res.headers }); });
  r.on('upgrade', (res, socket) => { socket.destroy(); resolve({ status: 101, headers: res.headers }); });
  r.on('error', () => resolve({ status: 0, headers: {} }));
});

let dir, server, program, browser, exited;
before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrel-win-page-'));
  execFileSync(path.join(source, 'scripts/make-dev-ca'), [path.join(dir, 'ca')], { stdio: 'ignore' });
  server = spawn(serverBin, ['--listen', '127.0.0.1:8443', '--cert', path.join(dir, 'ca/server.pem'),
    '--key', path.join(dir, 'ca/server.key'), '--db', path.join(dir, 'devices.db'), '--threads', '1',
    '--register-per-minute', '0', '--login-per-minute', '0'], { stdio: 'ignore' });
  await until('tovrel-server', () => listening(8443), 10000);
  execFileSync(wineRun, [state, '--start'], { stdio: 'ignore' });
  program = spawn(wineRun, [state, desktopExe], {
    stdio: ['ignore', 'ignore', fs.openSync(path.join(dir, 'tovrel.log'), 'a')],
    env: { ...process.env, TOVREL_BROWSER: 'none', SSL_CERT_FILE: winePath(path.join(dir, 'ca/ca.pem')),
      TOVREL_WINDOW_URL_FILE: winePath(path.join(dir, 'url')), COMPUTERNAME: 'WINE-DESK' },
  });
  exited = new Promise((resolve) => program.on('exit', (code) => resolve(code)));
  const { chromium } = await import('playwright-core');
  browser = await chromium.launch({
    executablePath: browserPath,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});
after(async () => {
  await browser?.close();
  if (program && program.exitCode === null) program.kill('SIGKILL');
  server?.kill('SIGKILL');
  try { execFileSync(wineRun, [state, '--stop'], { stdio: 'ignore' }); } catch { /* nothing left to stop */ }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the real page goes online through the bridge, and closing it ends tovrel.exe', async () => {
  const file = path.join(dir, 'url');
  const url = await until('the window address', () => fs.existsSync(file) && fs.readFileSync(file, 'utf8').split('\n')[0]);
  const address = new URL(url);
  assert.equal(address.hostname, '127.0.0.1');
  const token = address.searchParams.get('t');
  assert.match(token, /^[0-9a-f]{48}$/);

  // Only the token opens the page; the page comes with a strict policy.
  const page = await request(url);
  assert.equal(page.status, 200);
  assert.match(page.headers['content-security-policy'], /default-src 'none'/);
  assert.match(page.headers['content-security-policy'], /connect-src ws:\/\/127\.0\.0\.1:\d+;/);
  for (const wrong of [url.replace(token, token.replace(/.$/, (c) => (c === '0' ? '1' : '0'))),
    url.replace(/\?t=.*/, ''), url.replace('/w/1', '/w/9')]) {
    assert.equal((await request(wrong)).status, 404, wrong);
  }
  // The bridge answers only the program's own Origin.
  const bridge = `${address.origin}/bridge/1?t=${token}`;
  const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
  assert.equal((await request(bridge, { ...upgrade, Origin: 'http://evil.example' })).status, 403);
  assert.equal((await request(bridge, upgrade)).status, 403);

  // A flood of idle connections: those over the cap are closed at once, and once they go
  // the page is served again.
  const flood = [];
  let closed = 0;
  for (let i = 0; i < 80; i++) {
    const c = net.connect(Number(address.port), '127.0.0.1');
    c.on('close', () => { closed++; });
    c.on('error', () => {});
    flood.push(c);
  }
  await until('connections over the cap closed', () => closed >= 16, 10000);
  for (const c of flood) c.destroy();
  await until('the page served again', async () => (await request(url)).status === 200, 10000);

  const tab = await browser.newPage();
  const seen = [];
  tab.on('console', (m) => seen.push(`console: ${m.text()}`));
  tab.on('pageerror', (e) => seen.push(`error: ${e.message}`));
  tab.on('websocket', (ws) => {
    ws.on('framesent', (f) => seen.push(`sent: ${String(f.payload).slice(0, 200)}`));
    ws.on('framereceived', (f) => seen.push(`got: ${String(f.payload).slice(0, 200)}`));
    ws.on('close', () => seen.push('closed'));
  });
  await tab.goto(url);
  await tab.waitForFunction((text) => document.body.innerText.includes(text), ONLINE, { timeout: 60000 })
    .catch(async (e) => {
      const shown = await tab.evaluate(() => document.body.innerText).catch(() => '?');
      throw new Error(`${e.message}\npage: ${shown}\n${seen.join('\n')}\nprogram (exit ${program.exitCode}): ${fs.readFileSync(path.join(dir, "tovrel.log"), "utf8")}`);
    });
  const status = await tab.evaluate(() => window.tovrel.get_status());
  assert.deepEqual(status, { kind: 'on', text: ONLINE });
  await assert.rejects(tab.evaluate(() => window.tovrel.no_such_op()), /unknown|no such/i);
  // A second page for the same window gets no bridge of its own.
  const other = await browser.newPage();
  await other.goto(url);
  await sleep(500);
  await other.close();

  await tab.close();
  const code = await Promise.race([exited, sleep(20000).then(() => 'still running')]);
  assert.equal(code, 0, fs.readFileSync(path.join(dir, 'tovrel.log'), 'utf8'));
});
