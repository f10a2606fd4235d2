// The user's pointer and keys on the remote screen, as input events. Keys go to the remote
// end only while the screen's key catcher (`keys`, a hidden text area that a press on the
// canvas focuses) has the focus, so chat and the form keep theirs.

export function buttonName(button) {
  return button === 2 ? 'right' : 'left';
}

export function wheelSteps(deltaY) {
  return deltaY < 0 ? 1 : -1;
}

// The key of a paste shortcut waits this long for the browser's paste event.
const PASTE_WAIT_MS = 150;

const isPaste = (e) => (e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'v' || e.key === 'V');

// map(pointerEvent) gives {x, y}; send(ev) seals and sends one event; paste(text) hands the
// peer the text the user pastes, before the shortcut's key reaches it.
export function attachInput(canvas, keys, { map, send: sendNow, paste }) {
  // While a paste shortcut waits for its text, later events wait behind it.
  let gate = null;
  let opened = null;
  const send = (ev) => {
    if (gate) gate = gate.then(() => sendNow(ev));
    else sendNow(ev);
  };
  canvas.addEventListener('pointerdown', (e) => {
    keys.focus({ preventScroll: true });
    canvas.setPointerCapture?.(e.pointerId);
    const { x, y } = map(e);
    send({ t: 'mm', x, y });
    send({ t: 'md', b: buttonName(e.button) });
    e.preventDefault();
  });
  canvas.addEventListener('pointerup', (e) => {
    send({ t: 'mu', b: buttonName(e.button) });
    e.preventDefault();
  });
  canvas.addEventListener('pointermove', (e) => {
    const { x, y } = map(e);
    send({ t: 'mm', x, y });
  });
  canvas.addEventListener(
    'wheel',
    (e) => {
      send({ t: 'mw', dy: wheelSteps(e.deltaY) });
      e.preventDefault();
    },
    { passive: false },
  );
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());
  keys.addEventListener('keydown', (e) => {
    if (isPaste(e) && !gate) {
      // Left to the browser, which fires the paste event with the text; the key follows it.
      const key = e.key;
      gate = new Promise((resolve) => {
        opened = resolve;
        setTimeout(resolve, PASTE_WAIT_MS);
      }).then(() => {
        gate = null;
        opened = null;
        sendNow({ t: 'kd', k: key });
      });
      return;
    }
    send({ t: 'kd', k: e.key });
    e.preventDefault();
  });
  keys.addEventListener('paste', (e) => {
    const text = e.clipboardData?.getData('text/plain');
    if (text) paste(text);
    e.preventDefault();
    opened?.();
  });
  keys.addEventListener('keyup', (e) => {
    send({ t: 'ku', k: e.key });
    e.preventDefault();
  });
  // Text an input method put in anyway is not kept.
  keys.addEventListener('input', () => (keys.value = ''));
}
