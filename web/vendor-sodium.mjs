// Copies libsodium's JavaScript build (libsodium-wrappers-sumo and libsodium-sumo, ES
// modules) from an npm node_modules folder into a folder the page is served from, after
// checking each file against the SHA-256 pinned here: a changed package is refused, never
// served. The wrapper's one bare import is pointed at the copy beside it, so the page needs
// no import map.
//   node web/vendor-sodium.mjs <node_modules> <out dir>
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// libsodium-wrappers-sumo 0.8.4 and libsodium-sumo 0.8.4.
export const PINNED = {
  'libsodium-wrappers.mjs': {
    from: 'libsodium-wrappers-sumo/dist/modules-sumo-esm/libsodium-wrappers.mjs',
    sha256: '40de1ef7cb8f2caae02c2a8f04809151904fa28cb9364cadedc57af89a6c9284',
  },
  'libsodium-sumo.mjs': {
    from: 'libsodium-sumo/dist/modules-sumo-esm/libsodium-sumo.mjs',
    sha256: '4c94708f7e78eac7a32b29e2ce0ff96f4bd599d78c129f27bf8a061e20776c8c',
  },
};

const BARE_IMPORT = 'from"libsodium-sumo"';

export function vendorSodium(nodeModules, outDir) {
  mkdirSync(outDir, { recursive: true });
  for (const [name, { from, sha256 }] of Object.entries(PINNED)) {
    const data = readFileSync(join(nodeModules, from));
    const got = createHash('sha256').update(data).digest('hex');
    if (got !== sha256) throw new Error(`${from}: SHA-256 ${got}, expected ${sha256}; refusing to vendor it`);
    let out = data;
    if (name === 'libsodium-wrappers.mjs') {
      const text = data.toString('latin1');
      if (text.split(BARE_IMPORT).length !== 2) throw new Error(`${from}: not exactly one import of libsodium-sumo`);
      out = Buffer.from(text.replace(BARE_IMPORT, 'from"./libsodium-sumo.mjs"'), 'latin1');
    }
    writeFileSync(join(outDir, name), out);
  }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  if (process.argv.length !== 4) {
    console.error('usage: node web/vendor-sodium.mjs <node_modules> <out dir>');
    process.exit(2);
  }
  try {
    vendorSodium(process.argv[2], process.argv[3]);
  } catch (e) {
    console.error(`vendor-sodium: ${e.message}`);
    process.exit(1);
  }
}
