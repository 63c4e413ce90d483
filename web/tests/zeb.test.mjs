// zeb.mjs in node against the C library: the same samples, the same bytes,
// the same statuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';
import { ROOT, SITE, scratch, decodeC, makeStream, music, read, firstDifference, zebtool, writeWav } from './support.mjs';

const { init, ZebStream, ZebError, decode, encode, FRAME_SAMPLES, HEADER, maxFramesIn } = await import(join(SITE, 'zeb.mjs'));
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

// Where frame `frame` of a stereo stream starts: the test's own figures of
// the layout, an independent check of the library's.
const at = (frame) => 8 + frame * (8 + 2064 * 2);
const announced = (bytes) => new DataView(bytes.buffer, bytes.byteOffset).getUint32(4, false);

test('decode gives the C library\'s pass of whole and damaged streams, and says which are short', () => {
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
  let shorts = 0;
  for (const [what, bytes] of cases) {
    const expected = decodeBytesC(`damaged-${what.replaceAll(' ', '-')}.zeb`, bytes);
    assert.ok(expected, `${what}: the C decoder opens it`);
    if (expected.length === 0) {
      // Nothing to play is refused, short passes allowed or not.
      for (const options of [{}, { allowShort: true }])
        assert.throws(() => decode(bytes, options), { name: 'ZebError', code: 'ZEB_ERROR_FRAME' }, what);
      continue;
    }
    const pass = decode(bytes, { allowShort: true });
    assert.equal(pass.frames * pass.channels, pass.samples.length);
    sameSamples(pass.samples, expected, what);
    const short = expected.length / 2 < announced(bytes);
    assert.equal(pass.short, short, `${what}: short`);
    if (short) {
      shorts++;
      assert.throws(() => decode(bytes), (error) => error instanceof ZebError && error.code === 'ZEB_ERROR_LENGTH' &&
        error.message.startsWith(`the pass ends at frame ${Math.floor(pass.frames / FRAME_SAMPLES)}: ${pass.frames} of the ${announced(bytes)} samples`), what);
    } else {
      assert.deepEqual(decode(bytes).samples, pass.samples, `${what}: no allowShort needed`);
    }
  }
  assert.ok(shorts >= 4, `${shorts} short passes among the cases`);
  assert.equal(decode(demo).frames, 705600);
  assert.equal(decode(demo).short, false);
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
  // At the end the pass ends at once, and is not short; beyond it is no
  // sample frame of the stream. A seek back starts a new pass.
  stream.seek(frames);
  assert.equal(stream.read(10).length, 0);
  assert.deepEqual([stream.ended, stream.short, stream.position], [true, false, frames]);
  assert.throws(() => stream.seek(frames + 1), { name: 'RangeError', message: `frame: ${frames + 1}; outside the stream's 0 to ${frames}` });
  assert.throws(() => stream.seek(0xffffffff), RangeError);
  assert.equal(stream.position, frames, 'a refused seek moves nothing');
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

test('every call checks its numbers and names the argument it refuses', () => {
  const stream = new ZebStream(demo);
  const target = new Int16Array(20);
  const pcm = new Int16Array(4);
  const cases = [
    // A fraction of a frame once became 0 frames and spun for ever.
    [() => stream.readInto(target, 0, 100.5), RangeError, 'frames: 100.5 is not a whole number'],
    [() => stream.readInto(target, 0.25), RangeError, 'targetOffset: 0.25 is not a whole number'],
    [() => stream.readInto(target, 0, 11), RangeError, 'frames: 11; 0 to 10, the target\'s room from targetOffset 0'],
    [() => stream.readInto(target, 4, 7), RangeError, 'frames: 7; 0 to 6, the target\'s room from targetOffset 4'],
    [() => stream.readInto(target, -1), RangeError, 'targetOffset: -1; 0 to 10, the sample frames the target holds'],
    [() => stream.readInto(target, 0, NaN), RangeError, 'frames: NaN is not a whole number'],
    [() => stream.readInto(target, '2'), TypeError, 'targetOffset: \'2\' is not a number'],
    [() => stream.readInto(new Float32Array(4)), TypeError, 'target: 0,0,0,0 is not an Int16Array'],
    [() => stream.read(-1), RangeError, 'frames: -1; 0 to 4294967294'],
    [() => stream.read(Infinity), RangeError, 'frames: Infinity is not a whole number'],
    [() => stream.seek(1.5), RangeError, 'frame: 1.5 is not a whole number'],
    [() => stream.seek(4294967295), RangeError, 'frame: 4294967295; outside the stream\'s 0 to 705600'],
    [() => stream.seek(10n), TypeError, 'frame: 10n is not a number'],
    // The rate once wrapped to 44100 Hz.
    [() => encode(pcm, 2, 2 ** 32 + 44100, 'fast'), RangeError, 'sampleRate: 4295011396; 1 to 16777215 Hz'],
    [() => encode(pcm, 2, 0), RangeError, 'sampleRate: 0; 1 to 16777215 Hz'],
    [() => encode(pcm, 1, 1 << 24), RangeError, 'sampleRate: 16777216; 1 to 16777215 Hz'],
    [() => encode(pcm, 2, 44100.5), RangeError, 'sampleRate: 44100.5 is not a whole number'],
    [() => encode(new Int16Array(9), 9, 8000), RangeError, 'channels: 9; a stream holds 1 to 8'],
    [() => encode(pcm, 0, 8000), RangeError, 'channels: 0; a stream holds 1 to 8'],
    [() => encode(new Int16Array(3), 2, 8000), RangeError, 'samples: 3 do not fill whole sample frames of 2 channels'],
    // Levels are the list's own names, not what an object inherits.
    [() => encode(pcm, 2, 8000, 'toString'), RangeError, 'level: \'toString\' is not \'fast\', \'default\' or \'best\''],
    [() => encode(pcm, 2, 8000, '__proto__'), RangeError, 'level: \'__proto__\' is not \'fast\', \'default\' or \'best\''],
    [() => encode(pcm, 2, 8000, 1), RangeError, 'level: 1 is not \'fast\', \'default\' or \'best\''],
    [() => encode([1, 2], 1, 8000), TypeError, 'samples: 1,2 is not an Int16Array'],
    [() => decode(demo, { allowShort: 'yes' }), TypeError, 'allowShort: \'yes\' is not true or false'],
    [() => new ZebStream('demo.zeb'), TypeError, 'bytes: \'demo.zeb\' is not an ArrayBuffer or a typed array'],
    [() => maxFramesIn(100, 9), RangeError, 'channels: 9; 1 to 8'],
  ];
  for (const [call, type, message] of cases)
    assert.throws(call, (error) => {
      assert.equal(error.constructor, type, `${call}: ${error}`);
      assert.equal(error.message, message, String(call));
      return true;
    });
  // None of them moved the stream.
  assert.equal(stream.position, 0);
  sameSamples(stream.read(5), demoSamples.subarray(0, 10), 'after the refusals');
  stream.close();
});

test('a stream says its length and duration, and when its pass ended short', () => {
  const whole = new ZebStream(demo);
  assert.deepEqual([whole.frames, whole.duration], [705600, 16]);
  whole.read(705600 + 10);
  assert.deepEqual([whole.ended, whole.short], [true, false]);
  whole.close();
  const cut = new ZebStream(demo.subarray(0, at(40) + 999));
  assert.deepEqual([cut.frames, cut.ended, cut.short], [705600, false, false]);
  assert.equal(cut.read(705600).length / 2, 40 * FRAME_SAMPLES);
  assert.deepEqual([cut.ended, cut.short, cut.position], [true, true, 40 * FRAME_SAMPLES]);
  // A seek back starts a pass that has not ended yet.
  cut.seek(0);
  assert.deepEqual([cut.ended, cut.short], [false, false]);
  // Within the stream's length but past where its pass ends: the pass
  // ends at once, where it ended before.
  cut.seek(300000);
  assert.equal(cut.read(10).length, 0);
  assert.deepEqual([cut.ended, cut.short, cut.position], [true, true, 40 * FRAME_SAMPLES]);
  cut.close();
  // The room for a pass never exceeds what the bytes hold.
  assert.equal(maxFramesIn(demo.length, 2), Math.ceil((demo.length - 8) / (8 + 2064 * 2)) * FRAME_SAMPLES);
  assert.equal(maxFramesIn(8, 1), 0);
});

test('a header that announces no length: the library settles it from the bytes', () => {
  const unknown = demo.slice();
  new DataView(unknown.buffer).setUint32(4, HEADER.LENGTH_UNKNOWN, false);
  const stream = new ZebStream(unknown);
  // Bytes in memory can always be measured: the length comes from their
  // size and the last frame, as every client of the library reports it.
  assert.deepEqual([stream.frames, stream.duration], [705600, 16]);
  stream.close();
  const pass = decode(unknown);
  assert.deepEqual([pass.frames, pass.short], [705600, false]);
  sameSamples(pass.samples, demoSamples, 'unknown length');
  // Cut inside frame 40: the length is where the last whole frame ends,
  // so nothing is short of it.
  const cut = new ZebStream(unknown.subarray(0, at(40) + 999));
  assert.equal(cut.frames, 40 * FRAME_SAMPLES);
  cut.close();
  assert.deepEqual([decode(unknown.subarray(0, at(40) + 999)).frames, decode(unknown.subarray(0, at(40) + 999)).short],
    [40 * FRAME_SAMPLES, false]);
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
  // Values out of range are the caller's error, not the stream's: named
  // as above, before the library sees them.
  for (const call of [() => encode(new Int16Array(4), 2, 0), () => encode(new Int16Array(9), 9, 8000),
    () => encode(new Int16Array(2), 1, 1 << 24), () => encode(new Int16Array(3), 2, 8000)])
    assert.throws(call, RangeError);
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
    [10485, 1048576, 3], [4294967295, 1, 4294967295], [123456789, 96000, 4294967295], [44100, 44100, 4294967294]];
  const args = cases.flatMap(([p, r, l]) => [(p / r).toFixed(80), (l / r).toFixed(80)]);
  const expected = execFileSync('bash', ['-c', 'printf "\\r %6.2f / %.2f sec\\n" "$@"', 'printf', ...args],
    { encoding: 'latin1' }).split('\n').slice(0, -1);
  assert.deepEqual(cases.map(([p, r, l]) => `\r${progressLine(p, r, l)}`), expected);
  assert.equal(summaryLine('demo.zeb', 2, 44100, 705600),
    'demo.zeb: channels: 2, samplerate: 44100 hz, samples per channel: 705600, duration: 16 sec');
  assert.equal(summaryLine('a.zeb', 1, 44100, 441000 - 1).endsWith('duration: 9 sec'), true);
  // A length nobody can know is said so, never as 4294967295.
  assert.equal(summaryLine('p.zeb', 2, 44100, null),
    'p.zeb: channels: 2, samplerate: 44100 hz, samples per channel: unknown, duration: unknown');
  assert.equal(progressLine(43218, 44100, null), '   0.98 / unknown sec');
});
