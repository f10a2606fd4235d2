// The real programs for the browser tests, each in a temp folder of its own: a test CA,
// tovrel-server on loopback, Xvfb, a window of known colours on it, and tovrel-engine
// sharing that screen. Every process is stopped by its own pid.
import { spawn, execFileSync } from 'node:child_process';
import https from 'node:https';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
export const binDir = process.env.TOVREL_BIN_DIR || path.join(root, 'build', 'bin');
// Another build's server (a sanitizer's, say) beside this build's clients.
const serverProgram = process.env.TOVREL_SERVER || path.join(binDir, 'tovrel-server');

// Lines a child writes on stdout, parsed as JSON where they are, awaited by a predicate.
class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: stream }).on('line', (line) => {
      let v = line;
      try {
        v = JSON.parse(line);
      } catch {}
      this.lines.push(v);
      for (const w of [...this.waiters]) if (w.test(v)) w.done(v);
    });
  }

  wait(test, ms = 20000, what = 'a line') {
    const seen = this.lines.find(test);
    if (seen !== undefined) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = {
        test,
        done: (v) => {
          clearTimeout(t);
          this.waiters.splice(this.waiters.indexOf(w), 1);
          resolve(v);
        },
      };
      const t = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`no ${what} within ${ms} ms; got ${JSON.stringify(this.lines.slice(-10))}`));
      }, ms);
      this.waiters.push(w);
    });
  }

  // Forgets what came so far, so the next wait sees only new lines.
  clear() {
    this.lines = [];
  }
}

function start(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...opts });
  child.out = new Lines(child.stdout);
  child.err = [];
  child.stderr.on('data', (d) => child.err.push(String(d)));
  child.on('error', (e) => child.err.push(String(e)));
  return child;
}

function stop(child) {
  if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
}

export async function startStack({ changing = false, geometry = '1280x800x24' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrel-web-'));
  const children = [];
  const stopAll = () => {
    for (const c of children.reverse()) stop(c);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    execFileSync(path.join(root, 'scripts', 'make-dev-ca'), [path.join(dir, 'ca')], { stdio: 'ignore' });
    const ca = path.join(dir, 'ca', 'ca.pem');
    // On `at` (0: any free port), with the same certificate and device database each time.
    const startServer = async (at) => {
      const server = start(serverProgram, [
        '--listen', `127.0.0.1:${at}`, '--cert', path.join(dir, 'ca', 'server.pem'),
        '--key', path.join(dir, 'ca', 'server.key'), '--db', path.join(dir, 'devices.db'),
      ]);
      children.push(server);
      server.port = await new Promise((resolve, reject) => {
        let log = '';
        const t = setTimeout(() => reject(new Error('tovrel-server did not start: ' + log)), 10000);
        server.stderr.on('data', (d) => {
          log += d;
          const m = /listening on 127\.0\.0\.1:(\d+)/.exec(log);
          if (m) {
            clearTimeout(t);
            resolve(Number(m[1]));
          }
        });
      });
      return server;
    };
    let server = await startServer(0);
    const port = server.port;

    const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', geometry, '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
    });
    children.push(xvfb);
    const display = await new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
      xvfb.stdio[3].on('data', (d) => {
        clearTimeout(t);
        resolve(':' + String(d).trim());
      });
    });
    const xenv = { ...process.env, DISPLAY: display };
    const screen = start('python3', [path.join(here, 'screen_app.py'), ...(changing ? ['--changing'] : [])], { env: xenv });
    children.push(screen);
    await screen.out.wait((v) => v.ev === 'ready', 10000, 'screen window');

    const home = path.join(dir, 'engine');
    fs.mkdirSync(home);
    const engine = start(path.join(binDir, 'tovrel-engine'), ['--service', `127.0.0.1:${port}`], {
      env: { ...xenv, SSL_CERT_FILE: ca, APPDATA: home, HOME: home },
    });
    children.push(engine);
    const online = await engine.out.wait((v) => v.ev === 'online', 20000, 'engine online');
    // The engine's session with chat and files on, as a second device on the same screen.
    const startPeer = async () => {
      const peerHome = fs.mkdtempSync(path.join(dir, 'peer-'));
      const incoming = path.join(peerHome, 'incoming');
      fs.mkdirSync(incoming);
      const peer = start(path.join(binDir, 'tovrel-test-peer'), [`127.0.0.1:${port}`, incoming], {
        env: { ...xenv, SSL_CERT_FILE: ca, APPDATA: peerHome, HOME: peerHome },
      });
      children.push(peer);
      const on = await peer.out.wait((v) => v.ev === 'online', 20000, 'test peer online');
      peer.id = on.device_id;
      peer.pin = on.pin;
      peer.command = (c) => peer.stdin.write(JSON.stringify(c) + '\n');
      return peer;
    };
    // Stops the server, waits `downMs`, and starts it again on the same port: every
    // connection to it is cut.
    const restartServer = async (downMs) => {
      const ended = new Promise((r) => server.once('exit', r));
      stop(server);
      await ended;
      await new Promise((r) => setTimeout(r, downMs));
      server = await startServer(port);
    };
    return {
      dir, port, display, ca, screen, engine, startPeer, restartServer,
      url: `https://127.0.0.1:${port}/`,
      engineId: online.device_id,
      enginePin: online.pin,
      xenv,
      command: (c) => engine.stdin.write(JSON.stringify(c) + '\n'),
      screenCommand: (c) => screen.stdin.write(JSON.stringify(c) + '\n'),
      stop: stopAll,
    };
  } catch (e) {
    stopAll();
    throw e;
  }
}

function get(url, ca) {
  return new Promise((resolve, reject) => {
    https.get(url, { ca }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve(Buffer.concat(parts)));
    }).on('error', reject);
  });
}

// Throws unless the server serves the files of web/ as they are now: a server built
// before the last change to them would test the old page.
export async function checkServedFiles(stack) {
  const ca = fs.readFileSync(stack.ca);
  // The files built into the server, as web/CMakeLists.txt lists them.
  const list = /set\(tovrel_web_files([^)]*)\)/.exec(fs.readFileSync(path.join(root, 'web', 'CMakeLists.txt'), 'utf8'))[1];
  for (const name of list.split(/\s+/).filter((n) => /\.(js|html|css)$/.test(n))) {
    const served = await get(stack.url + (name === 'index.html' ? '' : name), ca);
    if (!served.equals(fs.readFileSync(path.join(root, 'web', name))))
      throw new Error(`tovrel-server serves another web/${name}: rebuild it (cmake --build --preset default --target tovrel-server)`);
  }
}

export function xdotool(stack, ...args) {
  return execFileSync('xdotool', args, { env: stack.xenv }).toString().trim();
}
