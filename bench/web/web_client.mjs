// Figures of the browser client in headless Chromium against a real tovrel-server and
// tovrel-engine on a 1920×1080 Xvfb screen that changes every frame: the page's weight on
// first load, frames shown per second and the CPU the page's processes take while viewing
// JPEG frames (from the test peer, which shares JPEG only) and VP9 frames (from the engine),
// and input latency (viewing VP9) from the canvas event to the pointer press on the X screen.
//   node bench/web/web_client.mjs [SECONDS]   (build/bin must hold the programs)
import fs from 'node:fs';
import { launch } from '../../tests/web/browsers.mjs';
import { startStack } from '../../tests/web/harness.mjs';

const seconds = Number(process.argv[2] || 10);
const ticks = 100; // clock ticks per second (/proc/*/stat)

// CPU seconds of the Chromium processes of this run (the one started with the marking
// switch and everything below it), by type: browser, renderer (the page and its worker),
// gpu-process, utility.
function chromiumCpu() {
  const procs = new Map();
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      procs.set(pid, { ppid: f[1], cmd, cpu: (Number(f[11]) + Number(f[12])) / ticks });
    } catch {}
  }
  const root = [...procs].find(([, p]) => p.cmd.includes('--tovrel-web-bench') && !p.cmd.includes('--type='));
  const byType = {};
  for (const [pid, p] of procs) {
    let up = pid;
    while (up && up !== root?.[0] && procs.has(up)) up = procs.get(up).ppid;
    if (!root || up !== root[0]) continue;
    const type = (/--type=([a-z-]+)/.exec(p.cmd) || [, 'browser'])[1];
    byType[type] = (byType[type] || 0) + p.cpu;
  }
  return byType;
}

const pct = (v) => `${(v * 100).toFixed(1)} %`;
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];

const stack = await startStack({ changing: true, geometry: '1920x1080x24' });
const browser = await launch('chromium', ['--tovrel-web-bench']);
try {
  const page = await browser.newPage({ deviceScaleFactor: 1 });
  const sizes = [];
  page.raw.on('response', async (r) => {
    try {
      sizes.push({ url: r.url(), bytes: (await r.body()).length });
    } catch {}
  });
  const t0 = Date.now();
  await page.goto(stack.url);
  await page.waitFor(() => document.getElementById('statusBar').classList.contains('on'));
  const onlineMs = Date.now() - t0;
  const total = sizes.reduce((a, s) => a + s.bytes, 0);
  const files = sizes.filter((s) => !s.url.includes('/api/'));
  const distinct = new Set(files.map((s) => s.url)).size;
  console.log(`first load: ${files.length} responses (${distinct} files; the worker fetches its modules itself), ` +
    `${(files.reduce((a, s) => a + s.bytes, 0) / 1024).toFixed(1)} KiB ` +
    `(${(total / 1024).toFixed(1)} KiB with the service's answers); online ${onlineMs} ms after navigation`);

  const counts = () => page.evaluate(() => [window.tovrelStats.frames, window.tovrelStats.drawn, window.tovrelStats.video]);
  // The page's main thread alone (what input and layout wait for), from the DevTools metrics.
  const cdp = await page.raw.context().newCDPSession(page.raw);
  await cdp.send('Performance.enable');
  const mainBusy = async () =>
    (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;

  // Views `who` (the engine, which shares VP9 with a page that decodes it, or the test peer,
  // which shares JPEG only) for `seconds` and prints the figures.
  const view = async (label, who, id, pin, answer) => {
    await page.fill('#target', id);
    await page.fill('#pin', pin);
    await page.click('#btnConnect');
    await who.out.wait((v) => v.ev === 'incoming', 10000, 'incoming');
    answer({ op: 'answer', ok: true });
    await page.waitFor(() => window.tovrelStats.frames > 5);
    const before = { cpu: chromiumCpu(), frames: await counts(), t: Date.now(), main: await mainBusy() };
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const after = { cpu: chromiumCpu(), frames: await counts(), t: Date.now(), main: await mainBusy() };
    const wall = (after.t - before.t) / 1000;
    const rate = (i) => ((after.frames[i] - before.frames[i]) / wall).toFixed(1);
    console.log(`${label}: viewing a changing 1920x1080 screen for ${wall.toFixed(1)} s: ${rate(0)} frames decoded ` +
      `(${rate(2)} of them video) and ${rate(1)} drawn per second`);
    console.log(`  the page's main thread busy ${pct((after.main - before.main) / wall)} of the time`);
    for (const type of Object.keys(after.cpu).sort())
      console.log(`  CPU of Chromium's ${type} process(es): ${pct((after.cpu[type] - (before.cpu[type] || 0)) / wall)} of a core`);
  };
  const peer = await stack.startPeer();
  await view('JPEG (the test peer)', peer, peer.id, peer.pin, peer.command);
  await page.click('#btnEnd');
  await page.waitFor(() => !document.getElementById('v-main').hidden);
  await view('VP9 (the engine)', stack.engine, stack.engineId, stack.enginePin, stack.command);

  // Input latency: the canvas's pointerdown (page clock) to the X server's ButtonPress in
  // the window on the shared screen (same machine clock).
  await page.evaluate(() => {
    window.benchDowns = [];
    document.getElementById('screen').addEventListener('pointerdown', () => window.benchDowns.push(performance.timeOrigin + performance.now()), true);
  });
  const layout = await page.evaluate(() => {
    const r = document.getElementById('screen').getBoundingClientRect();
    const l = window.tovrelViewerLayout();
    return { left: r.left + l.ox, top: r.top + l.oy, w: l.iw * l.s, h: l.ih * l.s };
  });
  const latencies = [];
  for (let i = 0; i < 30; i++) {
    stack.screen.out.clear();
    await page.mouseClick(layout.left + layout.w * (0.2 + 0.02 * i), layout.top + layout.h * 0.5);
    const click = await stack.screen.out.wait((v) => v.ev === 'click', 5000, 'click on the X screen');
    const down = await page.evaluate(() => window.benchDowns.at(-1));
    latencies.push(click.t - down);
    await new Promise((r) => setTimeout(r, 100));
  }
  const figures = (xs) => `median ${quantile(xs, 0.5).toFixed(1)} ms, p95 ${quantile(xs, 0.95).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms`;
  console.log(`input latency, canvas pointerdown -> press on the X screen through the relay (30 clicks): ${figures(latencies)}`);

  // The same for pointer moves: the canvas's pointermove to the X pointer's arrival there.
  await page.evaluate(() => {
    window.benchMoves = [];
    document.getElementById('screen').addEventListener('pointermove', () => window.benchMoves.push(performance.timeOrigin + performance.now()), true);
  });
  const moves = [];
  for (let i = 0; i < 30; i++) {
    const fx = 0.1 + 0.025 * i;
    const fy = i % 2 ? 0.3 : 0.7;
    stack.screen.out.clear();
    await page.raw.mouse.move(layout.left + layout.w * fx, layout.top + layout.h * fy);
    const at = await stack.screen.out.wait(
      (v) => v.ev === 'motion' && Math.abs(v.x - 1920 * fx) <= 3 && Math.abs(v.y - 1080 * fy) <= 3, 5000, 'the pointer on the X screen');
    const moved = await page.evaluate(() => window.benchMoves.at(-1));
    moves.push(at.t - moved);
    await new Promise((r) => setTimeout(r, 100));
  }
  console.log(`input latency, canvas pointermove -> the X pointer there (30 moves): ${figures(moves)}`);
  await page.close();
} finally {
  await browser.close();
  stack.stop();
}
