// Clipboard text from the other end, put on this computer's clipboard while the switch
// is on. The browser gives a page the clipboard only while it has the focus; a text that
// cannot be placed is dropped.
export function placeClipboard(text, enabled) {
  if (!enabled) return false;
  navigator.clipboard?.writeText(text).catch(() => {});
  return true;
}
