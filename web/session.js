// The viewing end's session: asking another device (with the PIN proof, or with the PIN in
// the clear when the user asks for it), the control messages from the relay, and the
// sealed traffic once the other end accepted. This browser only views: a request to view
// it is refused at once, as an end that does not want it would.
import { PinProofRequester, TAG_BYTES, pakeTag, readPakeShare, readPakeTag } from './cpace.js';
import { agreedBytes, deriveKey, sealMessage, verificationCode } from './keys.js';
import { CONTROL, LIMITS, SEALED, controlKind, isChunk, optionalText, requiredText, writeJson, binaryAcceptable } from './wire.js';

export const TEXTS = Object.freeze({
  requesting: 'กำลังขอเชื่อมต่อ...',
  viewingRole: (target) => 'กำลังดูหน้าจอเครื่อง ' + target,
  viewing: 'กำลังดูหน้าจอ',
  receiving: 'กำลังรับภาพ...',
  refused: 'อีกฝ่ายปฏิเสธการเชื่อมต่อ',
  offline: 'เครื่องปลายทางไม่ออนไลน์',
  error: 'ผิดพลาด',
  code: (c) => `รหัสยืนยัน ${c.slice(0, 3)} ${c.slice(3)} — ต้องตรงกับของอีกฝ่าย`,
  older: '⚠️ รุ่นเก่า: relay เห็น PIN · ',
});

const encoder = new TextEncoder();
const MAX_SEALING = 64;

export class Session {
  // relay: sendText, sendBinary, keys ({priv, pub}), deviceId, renewKey(); ui: the page's
  // side (show, setText, setStatus, addChat, note, frame, clipboard, sessionEnded); media:
  // open(key, bytes, generation) -> {kind: 'frame', number, ...} | {kind: 'video', number,
  // ask} | {kind: 'message', message} | null; videoCodecs() -> the codecs it decodes;
  // end(generation) (the sessions before it are over: their video decoder goes). Its
  // decoded video pictures come to onPicture, its key-frame asks to askKeyFrame.
  // sodium: () => a promise of libsodium, ready.
  constructor({ relay, ui, media, sodium }) {
    Object.assign(this, { relay, ui, media, sodium });
    // The request this end made: its proof (null with the PIN in the clear), the proof's
    // step (opened, tagged, confirmed), this end's keys then and the target's key.
    this.asking = null;
    this.key = null;
    this.role = null;
    this.peerId = null;
    this.peerPub = null;
    this.generation = 0; // a new one at every key, so late results of an old session are dropped
    // Sealed sends leave in the order they were asked for (sealing is asynchronous); past
    // MAX_SEALING waiting, pointer moves are dropped rather than queued.
    this.sealing = Promise.resolve();
    this.waitingSeals = 0;
    this.peerTakesClipboard = false;
    this.lastClipboard = null; // the text that last crossed, either way
  }

  viewing() {
    return this.key !== null && this.role === 'viewer';
  }

  // With the proof unless pinInClear: then the relay sees the PIN, for an older target.
  async connectTo(target, pin, pinInClear = false) {
    this.peerId = target;
    this.asking = null;
    this.ui.setStatus('busy', TEXTS.requesting);
    this.ui.show('v-session');
    this.ui.setText('sessId', target);
    this.ui.setText('sessRole', TEXTS.viewingRole(target));
    this.ui.setText('sessText', '');
    this.ui.setText('sessCode', '');
    const keys = this.relay.keys;
    let proof = null;
    if (!pinInClear) {
      try {
        const sodium = await this.sodium();
        // Bound to this end's ID and the key the relay passes on for it.
        proof = new PinProofRequester(sodium, { pin, myId: this.relay.deviceId, targetId: target, myPub: keys.pub });
      } catch {
        return this.failed(TEXTS.error);
      }
    }
    // The relay may answer at once: the state comes before the request goes.
    const asking = { proof, step: 'opened', keys, targetPub: null };
    this.asking = asking;
    this.relay.sendText({ type: CONTROL.connect, target, pin: proof ? proof.opening() : pin });
  }

  async end() {
    this.relay.sendText({ type: CONTROL.end });
    await this.reset();
  }

  async reset() {
    this.key = null;
    this.asking = null;
    this.role = null;
    this.peerId = null;
    this.peerTakesClipboard = false;
    this.lastClipboard = null;
    this.generation++;
    this.media.end?.(this.generation);
    this.ui.sessionEnded();
    this.ui.show('v-main');
    this.ui.setStatus('on', 'ออนไลน์ — พร้อมรับการเชื่อมต่อ');
    // The next session never shares a key with this one.
    await this.relay.renewKey();
  }

  // One control message; a throw costs the connection (the relay loop reconnects).
  async onText(msg) {
    const type = controlKind(msg);
    if (type === null) return;
    switch (type) {
      case CONTROL.key:
        this.peerPub = requiredText(msg, 'pub');
        break;
      case CONTROL.incoming:
        requiredText(msg, 'from');
        this.relay.sendText({ type: CONTROL.reject });
        break;
      case CONTROL.accepted:
        await this.onAccepted();
        break;
      case CONTROL.pake:
        await this.onPake(msg);
        break;
      case CONTROL.rejected:
        await this.failed(TEXTS.refused);
        break;
      case CONTROL.offline:
        await this.failed(TEXTS.offline);
        break;
      case CONTROL.error:
        await this.failed(typeof msg.error === 'string' ? msg.error : TEXTS.error);
        break;
      case CONTROL.ended:
        await this.reset();
        break;
      case CONTROL.chat:
        this.ui.addChat(optionalText(msg, 'from', 256), optionalText(msg, 'text', LIMITS.chatCodePoints), false);
        break;
      default:
        break; // file-meta (this end sends files, never receives them) and unknown kinds
    }
  }

  // One step of the proof this end's request runs; anything that fits no step is ignored.
  async onPake(msg) {
    const asking = this.asking;
    if (!asking || !asking.proof) return;
    const sodium = await this.sodium();
    if (asking.step === 'opened') {
      // The target's point and key. Whatever comes, this end commits its one guess with a
      // tag now; one it cannot compute is all zeros, which no proof gives, so the target
      // counts it as the wrong PIN it amounts to.
      asking.step = 'tagged';
      let tag = new Uint8Array(TAG_BYTES);
      const share = readPakeShare(sodium, msg);
      if (share) {
        try {
          const dh = await agreedBytes(asking.keys.priv, share.pub);
          tag = await asking.proof.reply(share.y, share.pub, dh);
          dh.fill(0);
          asking.targetPub = share.pub;
        } catch {
          tag = new Uint8Array(TAG_BYTES);
        }
      }
      if (this.asking === asking) this.relay.sendText(pakeTag(sodium, tag));
    } else if (asking.step === 'tagged') {
      const tb = readPakeTag(sodium, msg);
      if (tb && asking.proof.confirm(tb)) {
        asking.step = 'confirmed';
      } else {
        // The target's tag does not hold: to this user it is a refusal like a wrong PIN.
        this.relay.sendText({ type: CONTROL.end });
        await this.failed(TEXTS.refused);
      }
    }
  }

  async onAccepted() {
    const asking = this.asking;
    // Asked with a proof that is not confirmed: whoever accepted never proved the PIN.
    if (asking && asking.proof && asking.step !== 'confirmed') {
      this.relay.sendText({ type: CONTROL.end });
      return this.failed(TEXTS.refused);
    }
    const proven = asking && asking.proof ? asking : null;
    this.role = 'viewer';
    const peerPub = proven ? proven.targetPub : this.peerPub;
    if (peerPub === null) throw new Error('accepted without a public key from the peer');
    const keys = proven ? proven.keys : this.relay.keys;
    this.key = await deriveKey(keys.priv, peerPub, proven ? proven.proof.key : null);
    if (proven) proven.proof.key.fill(0);
    this.generation++;
    const code = await verificationCode(keys.pub, peerPub);
    this.ui.show('v-session');
    this.ui.setText('sessRole', TEXTS.viewing);
    this.ui.setText('sessText', TEXTS.receiving);
    // A session whose PIN went through the relay says so first.
    this.ui.setText('sessCode', (proven ? '' : TEXTS.older) + TEXTS.code(code));
    this.ui.sessionStarted(this.key, this.generation, code);
    // Says that this end takes clipboard text; the other end sends none before it.
    await this.sendSealed({ t: SEALED.clipboard });
    await this.offerVideo();
  }

  // What this end decodes, once keyed, as the desktop viewer says it; with nothing to say
  // (no WebCodecs, or neither codec) it says nothing and JPEG frames come as always.
  async offerVideo() {
    const generation = this.generation;
    const codecs = (await this.media.videoCodecs?.()) || [];
    if (codecs.length === 0 || generation !== this.generation || !this.viewing()) return;
    await this.sendSealed({ t: SEALED.video, dec: codecs, enc: [] });
  }

  // A decoded video picture of session `generation`: shown while that session lasts.
  onPicture(generation, frame) {
    if (generation !== this.generation || !this.viewing()) return frame.close();
    this.ui.frame({ kind: 'video', bitmap: frame });
  }

  askKeyFrame(generation) {
    if (generation !== this.generation || !this.viewing()) return Promise.resolve(false);
    return this.sendSealed({ t: SEALED.keyFrame });
  }

  async failed(noteText) {
    await this.reset();
    this.ui.setText('note', noteText);
  }

  // One binary message: dropped unless it opens with this session's key.
  async onBinary(bytes) {
    if (this.key === null || !binaryAcceptable(bytes) || isChunk(bytes)) return;
    const generation = this.generation;
    const opened = await this.media.open(this.key, bytes, generation);
    if (!opened || generation !== this.generation || !this.viewing()) return opened?.bitmap?.close?.();
    if (opened.kind === 'frame') {
      await this.sendSealed({ t: SEALED.ack, f: opened.number });
      this.ui.frame(opened);
    } else if (opened.kind === 'video') {
      // The receipt at once, as for a JPEG frame; the picture comes when decoded.
      await this.sendSealed({ t: SEALED.ack, f: opened.number });
      if (opened.ask) await this.sendSealed({ t: SEALED.keyFrame });
    } else if (opened.kind === 'message') {
      const m = opened.message;
      if (m.t === SEALED.chatmsg) this.ui.addChat('', optionalText(m, 's', LIMITS.chatCodePoints), false);
      else if (m.t === SEALED.clipboard) this.takeClipboard(m);
      // input events from the other end and unknown kinds: a viewer obeys nothing
    }
  }

  // Sealed with the key of the moment and sent after everything asked for before it.
  sendSealed(obj, droppable = false) {
    if (!this.key) return Promise.resolve(false);
    if (droppable && this.waitingSeals >= MAX_SEALING) return Promise.resolve(false);
    const key = this.key;
    const text = encoder.encode(writeJson(obj));
    this.waitingSeals++;
    const sent = this.sealing.then(async () => {
      try {
        const blob = await sealMessage(key, text);
        return this.key === key && this.relay.sendBinary(blob);
      } finally {
        this.waitingSeals--;
      }
    });
    this.sealing = sent.catch(() => false);
    return sent;
  }

  // An input event from the viewer: sent only while viewing.
  sendInput(ev) {
    if (!this.viewing()) return Promise.resolve(false);
    return this.sendSealed(ev, ev.t === 'mm');
  }

  // The peer's greeting (no text), or its clipboard text for this computer.
  takeClipboard(m) {
    if (!('s' in m)) {
      this.peerTakesClipboard = true;
      return;
    }
    if (typeof m.s !== 'string' || encoder.encode(m.s).length > LIMITS.clipboardBytes) return;
    this.lastClipboard = m.s;
    this.ui.clipboard(m.s);
  }

  // Text the user pasted onto the remote screen: the peer's clipboard gets it first.
  shareClipboard(text) {
    if (!this.viewing() || !this.peerTakesClipboard || typeof text !== 'string' || text === this.lastClipboard)
      return Promise.resolve(false);
    if (encoder.encode(text).length > LIMITS.clipboardBytes) return Promise.resolve(false);
    this.lastClipboard = text;
    return this.sendSealed({ t: SEALED.clipboard, s: text });
  }

  sendChat(text) {
    const t = String(text);
    this.relay.sendText({ type: CONTROL.chat, text: [...t].slice(0, LIMITS.chatCodePoints).join('') });
  }
}
