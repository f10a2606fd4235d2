// The browser client's PIN proof (web/cpace.js) on libsodium's JavaScript build, vendored
// as the page gets it: the vectors shared with the C++ side, the proof's properties, and
// whole proofs against the C++ implementation (tests/support/cpace_tool) both ways.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  PinProofRequester,
  PinProofTarget,
  cpaceSteps,
  isPinProofOpening,
  lvCat,
  pakeShare,
  pakeTag,
  prependLen,
  readPakeShare,
  readPakeTag,
} from '../../web/cpace.js';
import { PINNED, vendorSodium } from '../../web/vendor-sodium.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const tool = process.env.TOVREL_CPACE_TOOL;
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => Uint8Array.from(Buffer.from(s, 'hex'));

let sodium;
let vendored;
before(async () => {
  vendored = mkdtempSync(join(tmpdir(), 'tovrel-sodium-'));
  vendorSodium(join(here, 'node_modules'), vendored);
  sodium = (await import(join(vendored, 'libsodium-wrappers.mjs'))).default;
  await sodium.ready;
});
after(() => rmSync(vendored, { recursive: true, force: true }));

const PUB_A = 'QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=';
const PUB_B = 'QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=';
const DH = new Uint8Array(32).fill(7);

describe('vendoring', () => {
  test('a file that is not the pinned one is refused', () => {
    const fake = mkdtempSync(join(tmpdir(), 'tovrel-fake-modules-'));
    try {
      for (const { from } of Object.values(PINNED)) {
        const path = join(fake, from);
        mkdirSync(dirname(path), { recursive: true });
        const src = readFileSync(join(here, 'node_modules', from));
        writeFileSync(path, Buffer.concat([src, Buffer.from('\n;globalThis.stolen = 1;')]));
      }
      assert.throws(() => vendorSodium(fake, join(fake, 'out')), /SHA-256 .* expected/);
    } finally {
      rmSync(fake, { recursive: true, force: true });
    }
  });
});

describe('CPace', () => {
  test('length prefixes are LEB128', () => {
    assert.equal(hex(prependLen('')), '00');
    assert.equal(hex(prependLen('1234')), '0431323334');
    const long = prependLen(new Uint8Array(200).fill(0xaa));
    assert.equal(long.length, 202);
    assert.deepEqual([long[0], long[1]], [0xc8, 0x01]);
    assert.equal(hex(lvCat('ab', '', 'c')), '026162000163');
  });

  test('every value of the vectors shared with the C++ side', () => {
    const doc = JSON.parse(readFileSync(join(here, 'cpace_vectors.json'), 'utf8'));
    const s = cpaceSteps(sodium);
    assert.ok(doc.vectors.length >= 2);
    for (const { input, output } of doc.vectors) {
      const [prs, ci, sid, ada, adb] = [input.prs, input.ci, input.sid, input.ada, input.adb].map(unhex);
      const g = s.calculateGenerator(prs, ci, sid);
      const ya = s.scalarMult(unhex(input.ya), g);
      const yb = s.scalarMult(unhex(input.yb), g);
      const k = s.scalarMult(unhex(input.ya), yb);
      assert.equal(hex(s.generatorString(prs, ci, sid)), output.generator_string);
      assert.equal(hex(g), output.g);
      assert.equal(hex(ya), output.Ya);
      assert.equal(hex(yb), output.Yb);
      assert.equal(hex(k), output.K);
      assert.equal(hex(s.scalarMult(unhex(input.yb), ya)), output.K);
      assert.equal(hex(s.intermediateKey(sid, k, ya, ada, yb, adb)), output.ISK);
    }
  });

  test('unusable elements are refused', () => {
    const s = cpaceSteps(sodium);
    const y = s.sampleScalar();
    const negative = new Uint8Array(32);
    negative[0] = 1;
    for (const bad of [new Uint8Array(32), new Uint8Array(32).fill(0xff), negative, new Uint8Array(31).fill(1)])
      assert.throws(() => s.scalarMult(y, bad), { name: 'Error' }, hex(bad));
  });
});

async function prove({ targetPin = '482913', requesterId = '111 222 333', targetSeesPub = PUB_A, requesterSeesPub = PUB_B } = {}) {
  const r = new PinProofRequester(sodium, { pin: '482913', myId: '111 222 333', targetId: '444 555 666', myPub: PUB_A });
  const opening = r.opening();
  assert.ok(isPinProofOpening(opening));
  assert.ok(!opening.includes('482913'));
  const t = await PinProofTarget.create(sodium, {
    opening,
    pin: targetPin,
    requesterId,
    myId: '444 555 666',
    requesterPub: targetSeesPub,
    myPub: PUB_B,
    dh: DH,
  });
  const ta = await r.reply(t.share, requesterSeesPub, DH);
  return { targetConfirms: t.confirm(ta), requesterConfirms: r.confirm(t.tag), same: hex(r.key) === hex(t.key) };
}

describe('PIN proof', () => {
  test('an honest pair confirms both ways with one key', async () => {
    assert.deepEqual(await prove(), { targetConfirms: true, requesterConfirms: true, same: true });
  });

  test('every mismatch fails the confirmation', async () => {
    for (const [what, change] of [
      ['wrong PIN', { targetPin: '482914' }],
      ['another requester named', { requesterId: '111 222 334' }],
      ["requester's key swapped", { targetSeesPub: PUB_B }],
      ["target's key swapped", { requesterSeesPub: PUB_A }],
    ])
      assert.deepEqual(await prove(change), { targetConfirms: false, requesterConfirms: false, same: false }, what);
  });

  test('malformed openings and pake messages are refused', async () => {
    const r = new PinProofRequester(sodium, { pin: '1', myId: 'a', targetId: 'b', myPub: PUB_A });
    const body = r.opening().slice('cpace:'.length);
    const base = { pin: '1', requesterId: 'a', myId: 'b', requesterPub: PUB_A, myPub: PUB_B, dh: DH };
    for (const opening of ['482913', 'cpace:', 'cpace:!!!!', 'cpace:' + body.slice(4), 'cpace:' + 'A'.repeat(64)])
      await assert.rejects(PinProofTarget.create(sodium, { ...base, opening }), undefined, opening);
    await assert.rejects(r.reply(new Uint8Array(32), PUB_B, DH));
    assert.equal(r.confirm(new Uint8Array(32)), false);

    const y = new Uint8Array(32).fill(0x21);
    assert.deepEqual(readPakeShare(sodium, pakeShare(sodium, y, PUB_B)), { y, pub: PUB_B });
    const tag = new Uint8Array(32).fill(0x42);
    assert.deepEqual(readPakeTag(sodium, pakeTag(sodium, tag)), tag);
    const b64 = (n) => Buffer.alloc(n, 1).toString('base64');
    for (const bad of [{}, { y: b64(31), pub: PUB_B }, { y: b64(33), pub: PUB_B }, { y: b64(32) }, { y: 5, pub: PUB_B }])
      assert.equal(readPakeShare(sodium, bad), null, JSON.stringify(bad));
    for (const bad of [{}, { mac: b64(31) }, { mac: b64(33) }, { mac: true }, null])
      assert.equal(readPakeTag(sodium, bad), null, JSON.stringify(bad));
  });
});

// One end run by the C++ tool, a line of JSON each way.
function cppEnd(first) {
  const child = spawn(tool, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const say = (obj) => child.stdin.write(JSON.stringify(obj) + '\n');
  const next = async () => JSON.parse((await lines.next()).value);
  say(first);
  return { say, next, end: () => child.stdin.end() };
}

describe('against the C++ side', { skip: tool ? false : 'TOVREL_CPACE_TOOL is not set' }, () => {
  test('a browser requester and a C++ target', async () => {
    for (const targetPin of ['482913', '482914']) {
      const r = new PinProofRequester(sodium, { pin: '482913', myId: 'web-1', targetId: 'cpp-2', myPub: PUB_A });
      const cpp = cppEnd({
        mode: 'target',
        opening: r.opening(),
        pin: targetPin,
        requester_id: 'web-1',
        my_id: 'cpp-2',
        requester_pub: PUB_A,
        my_pub: PUB_B,
        dh: hex(DH),
      });
      const { y } = await cpp.next();
      const ta = await r.reply(sodium.from_base64(y, sodium.base64_variants.ORIGINAL), PUB_B, DH);
      cpp.say(pakeTag(sodium, ta));
      const answer = await cpp.next();
      cpp.end();
      assert.equal(answer.confirmed, targetPin === '482913', targetPin);
      if (!answer.confirmed) continue;
      assert.ok(r.confirm(sodium.from_base64(answer.mac, sodium.base64_variants.ORIGINAL)));
      assert.equal(answer.key, hex(r.key));
    }
  });

  test('a C++ requester and a browser target', async () => {
    for (const targetPin of ['482913', '000000']) {
      const cpp = cppEnd({ mode: 'requester', pin: '482913', my_id: 'cpp-1', target_id: 'web-2', my_pub: PUB_A });
      const { opening } = await cpp.next();
      const t = await PinProofTarget.create(sodium, {
        opening,
        pin: targetPin,
        requesterId: 'cpp-1',
        myId: 'web-2',
        requesterPub: PUB_A,
        myPub: PUB_B,
        dh: DH,
      });
      cpp.say({ ...pakeShare(sodium, t.share, PUB_B), dh: hex(DH) });
      const { mac } = await cpp.next();
      const confirmed = t.confirm(sodium.from_base64(mac, sodium.base64_variants.ORIGINAL));
      assert.equal(confirmed, targetPin === '482913', targetPin);
      cpp.say(pakeTag(sodium, confirmed ? t.tag : new Uint8Array(32)));
      const answer = await cpp.next();
      cpp.end();
      assert.equal(answer.confirmed, confirmed);
      if (confirmed) assert.equal(answer.key, hex(t.key));
    }
  });
});
