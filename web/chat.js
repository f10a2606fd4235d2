// Chat lines in the session view: the other side's as they arrive, this user's as sent.
const MAX_LINES = 500;

export function addLine(log, who, text, mine) {
  const msg = document.createElement('div');
  msg.className = mine ? 'msg mine' : 'msg';
  const head = document.createElement('div');
  head.className = 'who';
  head.textContent = mine ? 'คุณ' : who || 'อีกฝ่าย';
  const bubble = document.createElement('div');
  bubble.className = 'bubble';
  bubble.textContent = text;
  msg.append(head, bubble);
  log.append(msg);
  while (log.childElementCount > MAX_LINES) log.firstElementChild.remove();
  log.scrollTop = log.scrollHeight;
}
