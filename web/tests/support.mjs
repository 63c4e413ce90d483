// What the web tests share: the native programs that give the reference
// bytes and samples, fixture streams made by them, and WAV reading.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = fileURLToPath(new URL('../..', import.meta.url));
export const SITE = process.env.ZEB_SITE ?? join(ROOT, 'build-web/site');
const NATIVE = process.env.ZEB_NATIVE ?? join(ROOT, 'build-web/native');
export const ZEBTOOL = join(NATIVE, 'tools/zebtool');
const DECODE = join(NATIVE, 'examples/decode');

// A folder of the test's own, removed when the process ends.
export function scratch() {
  const dir = mkdtempSync(join(tmpdir(), 'zeb-web-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The C library's one playback pass of a stream, as examples/decode writes it.
export function decodeC(path) {
  const raw = execFileSync(DECODE, [path], { maxBuffer: 1 << 30 });
  return new Int16Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length));
}

export function zebtool(command, ...args) {
  return execFileSync(ZEBTOOL, [command, '-q', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
}

// Music-like test material: a few partials per channel with a slow swell
// and a little noise, the same every run.
export function music(channels, sampleRate, frames, seed = 1) {
  const out = new Int16Array(frames * channels);
  let noise = seed >>> 0 || 1;
  for (let c = 0; c < channels; c++) {
    const base = 110 * (1 + c * 0.37);
    for (let i = 0; i < frames; i++) {
      const t = i / sampleRate;
      const swell = 0.5 + 0.5 * Math.sin(2 * Math.PI * 0.7 * t + c);
      let v = 0;
      for (let p = 1; p <= 4; p++)
        v += Math.sin(2 * Math.PI * base * p * t + p * c) / p;
      noise = (noise * 1103515245 + 12345) >>> 0;
      v = v * 7000 * swell + ((noise >>> 16) / 65536 - 0.5) * 600;
      out[i * channels + c] = Math.max(-32768, Math.min(32767, Math.round(v)));
    }
  }
  return out;
}

export function writeWav(path, samples, channels, sampleRate) {
  const data = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(channels, 22);
  head.writeUInt32LE(sampleRate, 24);
  head.writeUInt32LE(sampleRate * channels * 2, 28);
  head.writeUInt16LE(channels * 2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([head, data]));
}

// Any 16-bit PCM WAV (plain or extensible header): its figures and samples.
export function readWav(bytes) {
  const b = Buffer.from(bytes.buffer ?? bytes, bytes.byteOffset ?? 0, bytes.byteLength);
  if (b.toString('latin1', 0, 4) !== 'RIFF' || b.toString('latin1', 8, 12) !== 'WAVE')
    throw new Error('not a WAV file');
  let offset = 12;
  let format = null;
  while (offset + 8 <= b.length) {
    const id = b.toString('latin1', offset, offset + 4);
    const size = b.readUInt32LE(offset + 4);
    const body = offset + 8;
    if (id === 'fmt ')
      format = { channels: b.readUInt16LE(body + 2), sampleRate: b.readUInt32LE(body + 4), bits: b.readUInt16LE(body + 14) };
    if (id === 'data') {
      const end = Math.min(body + size, b.length);
      const copy = b.buffer.slice(b.byteOffset + body, b.byteOffset + end);
      return { ...format, samples: new Int16Array(copy) };
    }
    offset = body + size + (size & 1);
  }
  throw new Error('no data chunk');
}

// A stream made by zebtool from `samples`; returns its path.
export function makeStream(dir, name, samples, channels, sampleRate, level = '--fast') {
  const wav = join(dir, `${name}.wav`);
  const zeb = join(dir, `${name}.zeb`);
  writeWav(wav, samples, channels, sampleRate);
  zebtool('encode', ...(level ? [level] : []), wav, zeb);
  return zeb;
}

export function read(path) {
  return new Uint8Array(readFileSync(path));
}

// The first index where two sample arrays differ, or -1 when equal.
export function firstDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++)
    if (a[i] !== b[i])
      return i;
  return a.length === b.length ? -1 : n;
}

function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('no chromium on PATH');
}

// Debian's Chromium, headless, through playwright-core as scripts/web
// installs it in the build folder (so the source tree stays as checked
// out), with a profile of its own that goes when the browser closes.
export async function launchChromium() {
  const npmDir = process.env.ZEB_NPM_DIR ?? join(ROOT, 'build-web/npm');
  const { chromium } = createRequire(join(npmDir, 'package.json'))('playwright-core');
  const profile = mkdtempSync(join(tmpdir(), 'zeb-web-profile-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    acceptDownloads: true,
    viewport: { width: 1000, height: 640 },
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}
