// The user's pointer and keys on the remote screen, as input events. Keys go to the remote
// end only while the screen has the focus, so chat and the form keep theirs.

export function buttonName(button) {
  return button === 2 ? 'right' : 'left';
}

export function wheelSteps(deltaY) {
  return deltaY < 0 ? 1 : -1;
}

// send(ev) seals and sends one event; map(pointerEvent) gives {x, y}.
export function attachInput(canvas, map, send) {
  canvas.addEventListener('pointerdown', (e) => {
    canvas.focus();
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
  canvas.addEventListener('keydown', (e) => {
    send({ t: 'kd', k: e.key });
    e.preventDefault();
  });
  canvas.addEventListener('keyup', (e) => {
    send({ t: 'ku', k: e.key });
    e.preventDefault();
  });
}
