// Streams nobody closes are freed once collected: the module's memory
// stops growing, and opening and decoding go on working. Run with
// --expose-gc (CTest does).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ROOT, SITE, read } from './support.mjs';

const { init, ZebStream, decode } = await import(join(SITE, 'zeb.mjs'));
await init();
const demo = read(join(ROOT, 'demo/demo.zeb'));
// Two frames of the demo: a small stream, as in the fault seen (about
// 40,000 unclosed ones used up the module's memory for good).
const small = demo.subarray(0, 8 + 2 * (8 + 2064 * 2));

const collect = async () => {
  globalThis.gc();
  // Finalizers run as tasks of their own after a collection.
  await new Promise((resolve) => setTimeout(resolve, 0));
  globalThis.gc();
  await new Promise((resolve) => setTimeout(resolve, 0));
};

function memoryBytes() {
  // The instance's memory, reached through a stream's view of it.
  const stream = new ZebStream(small);
  stream.read(1);
  const bytes = stream._buffer.byteLength;
  stream.close();
  return bytes;
}

test('unclosed streams are freed when collected', async () => {
  assert.equal(typeof globalThis.gc, 'function', 'node runs this with --expose-gc');
  const open = (count) => {
    for (let i = 0; i < count; i++)
      new ZebStream(small).read(100);
  };
  open(2000);
  await collect();
  const settled = memoryBytes();
  // Each unclosed stream held about 28 KB: 60,000 of them, 1.7 GB, would
  // exhaust a 32-bit module more than once over.
  for (let round = 0; round < 30; round++) {
    open(2000);
    await collect();
  }
  const after = memoryBytes();
  assert.ok(after <= settled + (16 << 20), `memory grew from ${settled} to ${after} bytes`);
  assert.equal(decode(demo).frames, 705600);
});

test('a stream closed by hand is not freed again when collected', async () => {
  for (let i = 0; i < 2000; i++) {
    const stream = new ZebStream(small);
    stream.read(10);
    stream.close();
  }
  await collect();
  // A double free would have corrupted the allocator by now.
  const streams = Array.from({ length: 50 }, () => new ZebStream(small));
  for (const stream of streams)
    assert.equal(stream.read(5120).length, 2 * 5120);
  for (const stream of streams)
    stream.close();
  assert.equal(decode(demo).frames, 705600);
});
