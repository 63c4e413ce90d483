// zeb.mjs in node against the C library: the same samples, the same bytes,
// the same statuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';
import { ROOT, SITE, scratch, decodeC, makeStream, music, read, firstDifference, zebtool, writeWav } from './support.mjs';

const { init, ZebStream, ZebError, decode, encode, FRAME_SAMPLES } = await import(join(SITE, 'zeb.mjs'));
const { progressLine, summaryLine } = await import(join(SITE, 'text.mjs'));
await init();

const dir = scratch();
const DEMO = join(ROOT, 'demo/demo.zeb');
const demo = read(DEMO);
const demoSamples = decodeC(DEMO);

function sameSamples(actual, expected, what) {
  const at = firstDifference(actual, expected);
  assert.equal(at, -1, `${what}: first difference at sample ${at} (lengths ${actual.length}, ${expected.length})`);
}

// The C decode of `bytes` written to a file, or null where it cannot open them.
function decodeBytesC(name, bytes) {
  const path = join(dir, name);
  writeFileSync(path, bytes);
  try {
    return decodeC(path);
  } catch {
    return null;
  }
}

test('decode gives the C library\'s pass of whole and damaged streams', () => {
  const frameBytes = 8 + 2064 * 2;
  const at = (frame) => 8 + frame * frameBytes;
  const damaged = (edit) => {
    const copy = demo.slice();
    edit(copy);
    return copy;
  };
  const cases = [
    ['whole', demo],
    ['cut inside the first frame', demo.subarray(0, at(0) + 100)],
    ['cut inside frame 40', demo.subarray(0, at(40) + 777)],
    ['cut at a frame boundary', demo.subarray(0, at(20))],
    ['cut one byte short', demo.subarray(0, demo.length - 1)],
    ['frame 7 claims another channel count', damaged((b) => { b[at(7)] = 1; })],
    ['frame 3 claims a size beyond its slot', damaged((b) => { b[at(3) + 6] = 0xff; b[at(3) + 7] = 0xff; })],
    ['frame 9 says it holds no samples', damaged((b) => { b[at(9) + 4] = 0; b[at(9) + 5] = 0; })],
    ['header announces more samples', damaged((b) => { b[4] = 0x10; })],
    ['header announces fewer samples', damaged((b) => { b[4] = 0; b[5] = 0; b[6] = 0x30; })],
    ['residuals scrambled in frame 5', damaged((b) => { for (let i = 40; i < 400; i++) b[at(5) + i] ^= 0x5a; })],
  ];
  for (const [what, bytes] of cases) {
    const expected = decodeBytesC(`damaged-${what.replaceAll(' ', '-')}.zeb`, bytes);
    assert.ok(expected, `${what}: the C decoder opens it`);
    const pass = decode(bytes);
    assert.equal(pass.frames * pass.channels, pass.samples.length);
    sameSamples(pass.samples, expected, what);
  }
  assert.equal(decode(demo).frames, 705600);
});

test('decode gives the C library\'s samples for every channel count', () => {
  for (let channels = 1; channels <= 8; channels++) {
    const rate = [8000, 11025, 22050, 44100, 48000, 96000, 32000, 16000][channels - 1];
    const frames = 2 * FRAME_SAMPLES + 333 * channels;
    const path = makeStream(dir, `ch${channels}`, music(channels, rate, frames, channels), channels, rate);
    const pass = decode(read(path));
    assert.deepEqual([pass.channels, pass.sampleRate, pass.frames], [channels, rate, frames]);
    sameSamples(pass.samples, decodeC(path), `${channels} channels`);
  }
});

test('encode gives zebtool\'s bytes at every level', () => {
  const cases = [
    [1, 22050, 'fast', FRAME_SAMPLES * 3 + 17],
    [2, 44100, 'fast', FRAME_SAMPLES * 2],
    [2, 44100, 'default', FRAME_SAMPLES * 2 + 1],
    [6, 48000, 'default', 4000],
    [1, 8000, 'best', FRAME_SAMPLES + 900],
    [8, 44100, 'fast', 1],
  ];
  for (const [channels, rate, level, frames] of cases) {
    const samples = music(channels, rate, frames, 7 * channels);
    const name = `enc-${channels}-${level}-${frames}`;
    const path = makeStream(dir, name, samples, channels, rate, level === 'default' ? '' : `--${level}`);
    const bytes = encode(samples, channels, rate, level);
    const expected = read(path);
    assert.equal(firstDifference(bytes, expected), -1, `${name}: ${bytes.length} against ${expected.length} bytes`);
  }
});

// same_everywhere_test.cpp's material and figures: integer arithmetic
// only, so these bytes are the native library's on every processor.
function integerMusic(frames, channels, seed) {
  const out = new Int16Array(frames * channels);
  let noise = seed >>> 0;
  const triangle = (t, period, height) => {
    const phase = t % period;
    const half = Math.floor(period / 2);
    const rise = phase < half ? phase : 2 * half - phase;
    return Math.trunc(((2 * rise - half) * height) / half);
  };
  for (let i = 0; i < frames; i++) {
    for (let c = 0; c < channels; c++) {
      noise = (Math.imul(noise, 1664525) + 1013904223) >>> 0;
      let v = triangle(i + 37 * c, 200 + 10 * c, 14000) + triangle(i, 133, 9000) + (noise >>> 22) - 512;
      if (i >= Math.floor(frames / 2)) v += 6000;
      out[i * channels + c] = Math.max(-32768, Math.min(32767, v));
    }
  }
  return out;
}

function fnv1a(bytes) {
  let hash = 0xcbf29ce484222325n;
  for (const b of bytes) hash = BigInt.asUintN(64, (hash ^ BigInt(b)) * 0x100000001b3n);
  return hash;
}

test('encode writes the fixed figures of the native tests at every level', () => {
  const cases = [
    [2, 'fast', 2 * FRAME_SAMPLES + 300, 0x54c024cabf1055c7n],
    [2, 'default', 2 * FRAME_SAMPLES + 300, 0x6a5ea0c4fddf6b65n],
    [6, 'default', 4000, 0x015bedd72b56886bn],
    [1, 'best', FRAME_SAMPLES + 900, 0x76b5bbd9e6017157n],
  ];
  for (const [channels, level, frames, figure] of cases) {
    const bytes = encode(integerMusic(frames, channels, 7 + channels), channels, 44100, level);
    assert.equal(fnv1a(bytes), figure, `${channels} channels at ${level}: 0x${fnv1a(bytes).toString(16)}`);
  }
});

test('seek lands on the exact sample, frame boundaries and the end included', () => {
  const stream = new ZebStream(demo);
  const { channels, frames } = stream;
  assert.deepEqual([channels, stream.sampleRate, frames], [2, 44100, 705600]);
  const targets = [0, 1, FRAME_SAMPLES - 1, FRAME_SAMPLES, FRAME_SAMPLES + 1, 300001,
    frames - FRAME_SAMPLES, frames - 1, 5, frames];
  for (const target of targets) {
    stream.seek(target);
    assert.equal(stream.position, target);
    const got = stream.read(6000);
    const expected = demoSamples.subarray(target * channels, Math.min(frames, target + 6000) * channels);
    sameSamples(got, expected, `seek to ${target}`);
    assert.equal(stream.position, target + got.length / channels);
    assert.equal(stream.ended, target + 6000 > frames, `seek to ${target}: the pass ended`);
  }
  // Beyond the stream the pass ends at once; a seek back starts a new one.
  stream.seek(frames + FRAME_SAMPLES * 3);
  assert.equal(stream.read(10).length, 0);
  stream.seek(100);
  sameSamples(stream.read(3), demoSamples.subarray(200, 206), 'after the end');
  stream.close();
  assert.throws(() => stream.read(1), /closed/);
  stream.close();
});

test('reads of any size join into the straight decode', () => {
  const stream = new ZebStream(demo);
  const parts = [];
  let total = 0;
  for (const count of [0, 1, 127, 128, 5119, 5121, 10240, 1, 100000]) {
    const part = stream.read(count);
    parts.push(part);
    total += part.length;
  }
  const joined = new Int16Array(total);
  let offset = 0;
  for (const part of parts) {
    joined.set(part, offset);
    offset += part.length;
  }
  sameSamples(joined, demoSamples.subarray(0, total), 'joined reads');
  // readInto at an offset of its target, leaving the rest as it was.
  const target = new Int16Array(8 * 2).fill(7);
  const from = stream.position;
  assert.equal(stream.readInto(target, 2, 3), 3);
  assert.deepEqual(Array.from(target), [7, 7, 7, 7, ...demoSamples.subarray(from * 2, (from + 3) * 2), 7, 7, 7, 7, 7, 7]);
  assert.equal(stream.readInto(target, 6), 2, 'as many as fit');
  assert.throws(() => stream.readInto(target, 9), RangeError);
  stream.close();
});

test('failures carry the library\'s status and reason', () => {
  const wav = join(dir, 'plain.wav');
  writeWav(wav, music(2, 8000, 100), 2, 8000);
  const nine = demo.slice(0, 4096);
  nine[8] = 9;
  const cases = [
    ['no bytes', () => new ZebStream(new Uint8Array(0)), 'ZEB_ERROR_NOT_ZEB', 'not a ZEB stream'],
    ['a WAV file', () => new ZebStream(read(wav)), 'ZEB_ERROR_NOT_ZEB', 'not a ZEB stream'],
    ['a cut header', () => decode(demo.subarray(0, 12)), 'ZEB_ERROR_NOT_ZEB', 'not a ZEB stream'],
    ['nine channels', () => new ZebStream(nine), 'ZEB_ERROR_CHANNELS', 'more than 8 channels'],
    ['nothing to encode', () => encode(new Int16Array(0), 2, 44100), 'ZEB_ERROR_LENGTH', 'no samples, or not the number announced'],
    // Values out of range are the caller's error, not the stream's.
    ['a rate of 0', () => encode(new Int16Array(4), 2, 0), 'ZEB_ERROR_ARGUMENT', 'invalid argument'],
    ['nine channels to encode', () => encode(new Int16Array(9), 9, 8000), 'ZEB_ERROR_ARGUMENT', 'invalid argument'],
    ['a rate beyond 24 bits', () => encode(new Int16Array(2), 1, 1 << 24), 'ZEB_ERROR_ARGUMENT', 'invalid argument'],
    ['samples that split a sample frame', () => encode(new Int16Array(3), 2, 8000), 'ZEB_ERROR_ARGUMENT', 'invalid argument'],
  ];
  for (const [what, call, code, reason] of cases) {
    assert.throws(call, (error) => {
      assert.ok(error instanceof ZebError, `${what}: ${error}`);
      assert.equal(error.code, code, what);
      assert.equal(error.reason, reason, what);
      return true;
    }, what);
  }
  // The reasons are zeb_status_text's: zebtool reports the same words.
  let message = '';
  try {
    zebtool('info', wav);
  } catch (error) {
    message = String(error.stderr);
  }
  assert.match(message, /not a ZEB stream/);
  assert.throws(() => encode([1, 2], 1, 8000), TypeError);
  assert.throws(() => encode(new Int16Array(2), 1, 8000, 'loud'), RangeError);
});

test('the big-endian path through a DataView gives the same samples and bytes', async () => {
  // The machine here is little-endian: the same module with its byte-order
  // test answered the other way takes the path a big-endian one would.
  const source = readFileSync(join(SITE, 'zeb.mjs'), 'utf8');
  const probe = 'const LITTLE_ENDIAN = new Uint8Array(Uint16Array.of(1).buffer)[0] === 1;';
  assert.ok(source.includes(probe));
  const copy = join(dir, 'zeb-big-endian.mjs');
  writeFileSync(copy, source.replace(probe, 'const LITTLE_ENDIAN = false;'));
  const big = await import(pathToFileURL(copy).href);
  await big.init(pathToFileURL(join(SITE, 'zeb.wasm')));
  sameSamples(big.decode(demo).samples, demoSamples, 'decode');
  const stream = new big.ZebStream(demo);
  stream.seek(12345);
  sameSamples(stream.read(777), demoSamples.subarray(12345 * 2, (12345 + 777) * 2), 'seek and read');
  stream.close();
  const samples = music(3, 16000, FRAME_SAMPLES + 10, 11);
  assert.equal(firstDifference(big.encode(samples, 3, 16000, 'fast'), encode(samples, 3, 16000, 'fast')), -1, 'encode');
});

test('the lines are the console player\'s, rounding included', () => {
  // C's printf rounds the double's exact value, a tie to even: bash's
  // printf, which hands the same format to it, is the reference.
  const cases = [[0, 44100, 705600], [143325, 44100, 705600], [1000, 8000, 8000], [3000, 8000, 8000],
    [5000, 8000, 8000], [7000, 8000, 8000], [1, 3, 7], [4410, 44100, 441], [999995, 1000, 1],
    [10485, 1048576, 3], [4294967295, 1, 4294967295], [123456789, 96000, 4294967295]];
  const args = cases.flatMap(([p, r, l]) => [(p / r).toFixed(80), (l / r).toFixed(80)]);
  const expected = execFileSync('bash', ['-c', 'printf "\\r %6.2f / %.2f sec\\n" "$@"', 'printf', ...args],
    { encoding: 'latin1' }).split('\n').slice(0, -1);
  assert.deepEqual(cases.map(([p, r, l]) => `\r${progressLine(p, r, l)}`), expected);
  assert.equal(summaryLine('demo.zeb', 2, 44100, 705600),
    'demo.zeb: channels: 2, samplerate: 44100 hz, samples per channel: 705600, duration: 16 sec');
  assert.equal(summaryLine('a.zeb', 1, 44100, 441000 - 1).endsWith('duration: 9 sec'), true);
});
