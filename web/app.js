// The page: registers this browser as a device, stays online on the relay, and views and
// controls the device the user asks for.
import { addLine } from './chat.js';
import { placeClipboard } from './clipboard.js';
import { ensureRegistered, forgetCreds } from './device.js';
import { sendFile } from './files.js';
import { attachInput } from './input.js';
import { makeKeys } from './keys.js';
import { RelayLoop } from './relay.js';
import { makeApi } from './service.js';
import { Session } from './session.js';
import { Viewer } from './viewer.js';

const $ = (id) => document.getElementById(id);
const VIEWS = ['v-main', 'v-session'];
const MAX_IN_WORKER = 8; // binary messages being opened; past it, newer ones are dropped
const WORKER_PATIENCE_MS = 2000; // a message the worker has not answered by then is dropped

// libsodium for the PIN proof, loaded at the first request (its WebAssembly is big); a
// load that failed is tried again at the next.
let sodiumLoading = null;
function loadSodium() {
  sodiumLoading ??= import('/libsodium-wrappers.mjs').then(async ({ default: sodium }) => {
    await sodium.ready;
    return sodium;
  });
  return sodiumLoading.catch((e) => {
    sodiumLoading = null;
    throw e;
  });
}

function setText(id, v) {
  const el = $(id);
  if (el) el.textContent = v === undefined || v === null ? '' : String(v);
}

function show(view) {
  if (!VIEWS.includes(view)) return;
  for (const v of VIEWS) $(v).hidden = v !== view;
  document.body.dataset.view = view;
}

function setStatus(kind, text) {
  $('statusBar').className = 'statusbar ' + kind;
  $('statusDot').className = 'dot ' + kind;
  setText('statusText', text);
}

// The media worker, one request at a time per message, answered in order. Its events
// (id 0: a decoded video picture, a key-frame ask) go to `onEvent`.
class MediaPipe {
  constructor(onEvent) {
    this.worker = new Worker('/media-worker.js', { type: 'module' });
    this.waiting = new Map();
    this.nextId = 1;
    this.worker.onmessage = (e) => {
      if (e.data.id === 0) return onEvent(e.data);
      const done = this.waiting.get(e.data.id);
      this.waiting.delete(e.data.id);
      if (done) done(e.data.result);
      else e.data.result?.bitmap?.close(); // answered after its time
    };
  }

  videoCodecs() {
    return this.ask({ op: 'codecs' }).then((c) => c || []);
  }

  end(generation) {
    this.worker.postMessage({ op: 'end', generation });
  }

  ask(message) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        resolve(null);
      }, WORKER_PATIENCE_MS);
      this.waiting.set(id, (result) => {
        clearTimeout(timer);
        resolve(result);
      });
      this.worker.postMessage({ ...message, id });
    });
  }

  open(key, bytes, generation) {
    if (this.waiting.size >= MAX_IN_WORKER) return Promise.resolve(null);
    const id = this.nextId++;
    const data = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? bytes.buffer : bytes.slice().buffer;
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        resolve(null);
      }, WORKER_PATIENCE_MS);
      this.waiting.set(id, (result) => {
        clearTimeout(timer);
        resolve(result);
      });
      this.worker.postMessage({ id, key, data, generation }, [data]);
    });
  }
}

function main() {
  const api = makeApi();
  const viewer = new Viewer($('screen'), () => setText('sessText', ''));
  const stats = {
    frames: 0, // opened and decoded
    video: 0, // of them video frames
    get drawn() {
      return viewer.drawn;
    },
  };
  // Read by the tests and the benchmark.
  window.tovrelStats = stats;
  window.tovrelViewerLayout = () => viewer.layout;

  const ui = {
    show,
    setText,
    setStatus,
    addChat: (from, text) => addLine($('chatLog'), from, text, false),
    frame: (f) => {
      stats.frames++;
      if (f.kind === 'video') stats.video++;
      viewer.show(f.bitmap);
    },
    clipboard: (text) => placeClipboard(text, $('clipShare').checked),
    sessionStarted: () => {
      $('screenHint').hidden = true;
      $('keys').focus({ preventScroll: true });
    },
    sessionEnded: () => {
      viewer.clear();
      $('screenHint').hidden = false;
      $('btnConnect').disabled = !formReady();
    },
  };

  let relay = null;
  let session = null;
  const relayFacade = {
    sendText: (m) => relay.sendText(m),
    sendBinary: (b) => relay.sendBinary(b),
    renewKey: () => relay.renewKey(),
    get keys() {
      return relay.keys;
    },
    get deviceId() {
      return relay.deviceId;
    },
    get bufferedAmount() {
      return relay.bufferedAmount;
    },
  };
  const onMediaEvent = (e) => {
    if (e.event === 'picture') session.onPicture(e.generation, e.frame);
    else if (e.event === 'key-frame') session.askKeyFrame(e.generation).catch(() => {});
  };
  session = new Session({ relay: relayFacade, ui, media: new MediaPipe(onMediaEvent), sodium: loadSodium });
  window.tovrelSession = session;

  attachInput($('screen'), $('keys'), {
    map: (e) => viewer.map(e),
    send: (ev) => session.sendInput(ev).catch(() => {}),
    paste: (text) => {
      if ($('clipShare').checked) session.shareClipboard(text).catch(() => {});
    },
  });

  const formReady = () => $('target').value.trim() !== '' && /^[0-9]{6}$/.test($('pin').value);
  const refreshForm = () => {
    setText('pinCount', `${$('pin').value.length}/6`);
    $('btnConnect').disabled = !formReady() || !relay || relay.deviceId === null;
  };
  $('target').addEventListener('input', refreshForm);
  $('pin').addEventListener('input', () => {
    $('pin').value = $('pin').value.replace(/[^0-9]/g, '').slice(0, 6);
    refreshForm();
  });
  $('connectForm').addEventListener('submit', (e) => {
    e.preventDefault();
    if (!formReady()) return;
    setText('note', '');
    $('chatLog').replaceChildren();
    setText('fileProg', '');
    session.connectTo($('target').value.trim(), $('pin').value, $('olderPeer').checked).catch(() => {});
  });
  $('btnEnd').addEventListener('click', () => session.end());
  $('chatInput').addEventListener('input', () => ($('btnSend').disabled = $('chatInput').value.trim() === ''));
  $('chatForm').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('chatInput').value;
    if (text.trim() === '') return;
    session.sendChat(text);
    addLine($('chatLog'), '', text, true);
    $('chatInput').value = '';
    $('btnSend').disabled = true;
  });
  $('btnFile').addEventListener('click', () => $('fileInput').click());
  $('fileInput').addEventListener('change', () => {
    const file = $('fileInput').files[0];
    $('fileInput').value = '';
    if (!file || !session.viewing()) return;
    // One file at a time: the other end keeps only the transfer announced last.
    $('btnFile').disabled = true;
    sendFile(session, file, (t) => setText('fileProg', t))
      .catch(() => {})
      .finally(() => ($('btnFile').disabled = false));
  });
  $('btnForget').addEventListener('click', () => {
    forgetCreds(localStorage);
    relay?.stop();
    location.reload();
  });

  ensureRegistered(api, localStorage)
    .then((creds) => {
      relay = new RelayLoop({
        api,
        creds,
        makeKeys,
        handlers: {
          onStatus: setStatus,
          onOnline: (id) => {
            setText('myId', id);
            setText('barTitle', `Tovrel — ${id}`);
            refreshForm();
          },
          onText: (m) => session.onText(m),
          onBinary: (b) => session.onBinary(b),
        },
      });
      window.tovrelRelay = relay;
      relay.start();
    })
    .catch((e) => setStatus('off', '❌ ระบบขัดข้อง: ' + (e && e.message ? e.message : String(e))));
}

main();
