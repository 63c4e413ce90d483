// Decode speed of zeb.mjs in node against the native library, side by
// side in one run: rounds of each alternate, so both see the same machine,
// and the figure is the ratio of the medians.
//
//     node web/bench/decode-speed.mjs [FILE.zeb] [ROUNDS]   (scripts/web bench)
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = fileURLToPath(new URL('../..', import.meta.url));
const site = process.env.ZEB_SITE ?? join(root, 'build-web/site');
const native = process.env.ZEB_DECODE_NATIVE ?? join(root, 'build-web/bench/decode_native');
const file = process.argv[2] ?? join(root, 'demo/demo.zeb');
const rounds = Number(process.argv[3] ?? 15);

const zebMjs = pathToFileURL(join(site, 'zeb.mjs')).href;
const simd = await import(zebMjs);
await simd.init();
const { decode } = simd;
// The same module once more, over zeb.wasm built without SIMD, when given.
const plainWasm = process.env.ZEB_WASM_PLAIN;
let plain = null;
if (plainWasm) {
  plain = await import(`${zebMjs}?plain`);
  await plain.init(pathToFileURL(plainWasm));
}
const bytes = new Uint8Array(readFileSync(file));

// As the native side reads: one stream, runs of a frame's sample frames into one buffer.
function wasmRound({ ZebStream, FRAME_SAMPLES }) {
  const start = performance.now();
  const stream = new ZebStream(bytes);
  const buffer = new Int16Array(FRAME_SAMPLES * stream.channels);
  while (stream.readInto(buffer) === FRAME_SAMPLES);
  stream.close();
  return (performance.now() - start) / 1000;
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const wasm = [];
const nat = [];
const noSimd = [];
// The module's first run compiles its hot paths.
wasmRound(simd);
if (plain)
  wasmRound(plain);
for (let r = 0; r < rounds; r++) {
  wasm.push(wasmRound(simd));
  if (plain)
    noSimd.push(wasmRound(plain));
  // Each native call is one process decoding three rounds; the first is its warm-up.
  const times = execFileSync(native, [file, '3'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
    .trim().split('\n').map(Number);
  nat.push(median(times.slice(1)));
}
const pass = decode(bytes);
const seconds = pass.frames / pass.sampleRate;
const w = median(wasm);
const n = median(nat);
console.log(`${file}: ${pass.channels} channels, ${seconds.toFixed(1)} s, ${rounds} rounds each`);
console.log(`native  ${(n * 1000).toFixed(2)} ms per pass (${(seconds / n).toFixed(0)}x real time)`);
console.log(`zeb.mjs ${(w * 1000).toFixed(2)} ms per pass (${(seconds / w).toFixed(0)}x real time)`);
console.log(`zeb.mjs takes ${(w / n).toFixed(2)}x the native library's time`);
if (plain) {
  const p = median(noSimd);
  console.log(`without SIMD zeb.mjs takes ${(p / n).toFixed(2)}x the native time, ${(p / w).toFixed(2)}x its time with SIMD`);
}
