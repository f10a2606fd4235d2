// Clipboard text from the other end, put on this computer's clipboard while the switch
// is on. The browser gives a page the clipboard only while it has the focus; a text that
// cannot be placed is dropped.
const MAX_CLIPBOARD_CHARS = 1 << 20;

export function takeClipboard(message, enabled) {
  if (!enabled || typeof message.s !== 'string' || message.s.length > MAX_CLIPBOARD_CHARS) return false;
  navigator.clipboard?.writeText(message.s).catch(() => {});
  return true;
}
