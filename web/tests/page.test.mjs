// The page in a real, headless Chromium: loading, the console player's
// lines, playback down to the samples reaching the destination, the keys
// and buttons, Save as WAV and the failure lines.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { ROOT, SITE, scratch, decodeC, makeStream, music, read, readWav, zebtool, writeWav, firstDifference, launchChromium } from './support.mjs';
import { serve } from '../tools/serve.mjs';

const FRAME = 5120;
const OUTPUT = process.env.ZEB_TEST_OUTPUT ?? join(ROOT, 'build-web/test-output');
const fixtures = scratch();

// Fixtures: the demo, a short stream that loops within a second, streams
// of other channel counts and rates, one of whole frames, and bad files.
const DEMO = join(ROOT, 'demo/demo.zeb');
writeFileSync(join(fixtures, 'demo.zeb'), read(DEMO));
const SHORT_FRAMES = 5 * FRAME + 1234;
const streams = {
  short: makeStream(fixtures, 'short', music(2, 22050, SHORT_FRAMES, 3), 2, 22050),
  mono: makeStream(fixtures, 'mono', music(1, 8000, 2 * FRAME + 77, 4), 1, 8000),
  six: makeStream(fixtures, 'six', music(6, 48000, 3 * FRAME + 5, 5), 6, 48000),
  eight: makeStream(fixtures, 'eight', music(8, 16000, FRAME + 999, 6), 8, 16000),
  whole: makeStream(fixtures, 'whole', music(2, 44100, 100 * FRAME, 8), 2, 44100),
};
writeWav(join(fixtures, 'not.wav'), music(2, 8000, 1000), 2, 8000);
writeFileSync(join(fixtures, 'cut.zeb'), read(DEMO).subarray(0, 11));
// Cut inside frame 40: the pass ends before the header's count.
writeFileSync(join(fixtures, 'short-pass.zeb'), read(DEMO).subarray(0, 8 + 40 * (8 + 2064 * 2) + 999));

let server;
let browser;
let base;
const consoleErrors = [];

before(async () => {
  server = await serve(SITE, 0, { fixtures });
  base = `http://127.0.0.1:${server.address().port}/`;
  mkdirSync(OUTPUT, { recursive: true });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  server?.close();
});

async function open(query = '') {
  const page = await browser.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning')
      consoleErrors.push(`${message.type()}: ${message.text()}`);
  });
  page.on('pageerror', (error) => consoleErrors.push(`thrown: ${error.message}`));
  await page.goto(`${base}${query}`);
  // Without ?src= the page loads its demo first: wait for it, so that a
  // test's own load is the last one.
  if (!query)
    await waitState(page, 'loaded');
  return page;
}

async function lines(page) {
  return page.evaluate(() => ['summary', 'controls', 'progress'].map((id) => document.getElementById(id).textContent));
}

async function waitState(page, state) {
  await page.waitForFunction((s) => document.body.dataset.state === s, state, { timeout: 10000 });
}

// Reports of the play position from the audio thread, from now on.
async function listen(page) {
  await page.evaluate(() => {
    window.seen = [];
    window.moves = [];
    window.rurivaz.node.port.addEventListener('message', (event) => {
      window.seen.push(event.data.position);
      window.moves.push(event.data.from);
    });
  });
}

async function nextReport(page, from) {
  await page.waitForFunction((n) => window.seen.length > n, from, { timeout: 5000 });
  return page.evaluate((n) => ({ position: window.seen[n], from: window.moves[n] }), from);
}

// The first position reported after `count` earlier reports that passes `test`.
async function nextPosition(page, from) {
  await page.waitForFunction((n) => window.seen.length > n, from, { timeout: 5000 });
  return page.evaluate((n) => window.seen[n], from);
}

async function reports(page) {
  return page.evaluate(() => window.seen.length);
}

// Each move lands on the start of the frame `frameOf` computes from
// where playback was when the move came, and plays on from there: the
// report after it lies within one report's fill of that frame's start.
async function move(page, action, frameOf) {
  const from = await reports(page);
  await action();
  for (let n = from; n < from + 50; n++) {
    const report = await nextReport(page, n);
    if (report.from === undefined)
      continue;
    const frame = frameOf(report.from);
    assert.ok(report.position >= frame * FRAME && report.position < frame * FRAME + 4096,
      `${action}: ${report.position} is not just after frame ${frame} (from ${report.from})`);
    return;
  }
  assert.fail(`${action}: no move reported`);
}
async function playing(page) {
  await page.click('#play');
  await waitState(page, 'playing');
  await listen(page);
  await nextPosition(page, 0);
}

test('?src= loads a stream and shows the console player\'s lines; Play moves the progress line', async () => {
  const page = await open('?src=fixtures/demo.zeb');
  await waitState(page, 'loaded');
  assert.deepEqual((await lines(page)).slice(0, 2), [
    'demo.zeb: channels: 2, samplerate: 44100 hz, samples per channel: 705600, duration: 16 sec',
    'Controls: [x] rewind / [c] skip / [q] quit',
  ]);
  await page.waitForFunction(() => document.body.dataset.decoded === 'yes');
  assert.equal(await page.isDisabled('#rewind'), true, 'Rewind waits for Play');
  await playing(page);
  // At least ten reports a second, each one the line rurivaz would print.
  const start = await reports(page);
  await page.waitForTimeout(1000);
  assert.ok((await reports(page)) - start >= 10, 'reports in one second');
  // Both at once: a report may come between two looks.
  const [progress, position] = await page.evaluate(() =>
    [document.getElementById('progress').textContent, window.rurivaz.position]);
  assert.match(progress, /^ {1,3}\d+\.\d\d \/ 16\.00 sec$/);
  assert.equal(progress, ` ${(position / 44100).toFixed(2).padStart(6)} / 16.00 sec`);
  assert.equal(await page.evaluate(() => window.rurivaz.context.sampleRate), 44100);
  await page.screenshot({ path: join(OUTPUT, 'page.png') });
  await page.close();
});

test('the file picker loads a stream of any channel count', async () => {
  const page = await open();
  for (const [name, channels, rate, frames] of [['mono', 1, 8000, 2 * FRAME + 77], ['eight', 8, 16000, FRAME + 999]]) {
    await page.setInputFiles('#file', streams[name]);
    await waitState(page, 'loaded');
    assert.equal((await lines(page))[0],
      `${name}.zeb: channels: ${channels}, samplerate: ${rate} hz, samples per channel: ${frames}, duration: ${Math.floor(frames / rate)} sec`);
  }
  await page.close();
});

test('a file dropped onto the page loads', async () => {
  const page = await open();
  await page.evaluate(async () => {
    const bytes = await (await fetch('fixtures/six.zeb')).arrayBuffer();
    const data = new DataTransfer();
    data.items.add(new File([bytes], 'dropped.zeb'));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  });
  await waitState(page, 'loaded');
  assert.equal((await lines(page))[0],
    `dropped.zeb: channels: 6, samplerate: 48000 hz, samples per channel: ${3 * FRAME + 5}, duration: 0 sec`);
  await page.close();
});

test('zeb.mjs decodes in a worker as the C library does', async () => {
  const page = await open();
  const samples = await page.evaluate(async () => {
    const source = `import { init, decode } from '${new URL('zeb.mjs', location.href)}';
      await init();
      const bytes = await (await fetch('${new URL('fixtures/short.zeb', location.href)}')).arrayBuffer();
      postMessage(Array.from(decode(bytes).samples));`;
    const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })), { type: 'module' });
    return new Promise((resolve, reject) => {
      worker.onmessage = (event) => resolve(event.data);
      worker.onerror = (event) => reject(new Error(event.message));
    });
  });
  assert.equal(firstDifference(Int16Array.from(samples), decodeC(streams.short)), -1);
  await page.close();
});

test('a file that is no stream and a cut header show the failure line and the reason', async () => {
  const page = await open();
  for (const [file, name] of [[join(fixtures, 'not.wav'), 'not.wav'], [join(fixtures, 'cut.zeb'), 'cut.zeb']]) {
    await page.setInputFiles('#file', file);
    await waitState(page, 'failed');
    assert.deepEqual((await lines(page)).slice(0, 2), [`Failed to load ${name}`, 'not a ZEB stream']);
    assert.equal(await page.isDisabled('#play'), true);
  }
  await page.goto(`${base}?src=fixtures/cut.zeb`);
  await waitState(page, 'failed');
  assert.deepEqual((await lines(page)).slice(0, 2), ['Failed to load cut.zeb', 'not a ZEB stream']);
  await page.close();
});

test('a rate the browser cannot play loads, and Play says why without an error', async () => {
  const page = await open();
  for (const rate of [1000, 2000]) {
    const slow = makeStream(fixtures, `slow${rate}`, music(1, rate, 3 * rate, 2), 1, rate);
    await page.setInputFiles('#file', slow);
    await waitState(page, 'loaded');
    assert.equal((await lines(page))[0],
      `slow${rate}.zeb: channels: 1, samplerate: ${rate} hz, samples per channel: ${3 * rate}, duration: 3 sec`);
    assert.equal(await page.textContent('#note'), '', 'nothing said before Play');
    await page.click('#play');
    await page.waitForFunction(() => document.getElementById('note').textContent !== '');
    assert.match(await page.textContent('#note'), new RegExp(`^this browser cannot play ${rate} Hz \\(.+\\)$`));
    assert.equal(await page.evaluate(() => document.body.dataset.state), 'loaded');
    assert.equal((await lines(page))[2], '', 'no progress line');
    await page.keyboard.press('q');
  }
  await page.close();
});

test('a stream whose header announces no length shows the length its bytes hold', async () => {
  const unknown = read(DEMO);
  new DataView(unknown.buffer).setUint32(4, 0xffffffff, false);
  writeFileSync(join(fixtures, 'unknown.zeb'), unknown);
  const page = await open('?src=fixtures/unknown.zeb');
  await page.waitForFunction(() => document.body.dataset.decoded === 'yes');
  assert.equal((await lines(page))[0],
    'unknown.zeb: channels: 2, samplerate: 44100 hz, samples per channel: 705600, duration: 16 sec');
  assert.equal(await page.textContent('#note'), '');
  await playing(page);
  assert.match((await lines(page))[2], /^ {1,3}\d+\.\d\d \/ 16\.00 sec$/);
  await page.close();
});

test('a stream that plays short says how much of it plays', async () => {
  const page = await open('?src=fixtures/short-pass.zeb');
  await page.waitForFunction(() => document.body.dataset.decoded === 'yes');
  // Cut inside frame 40: 40 whole frames of 5120 play.
  assert.equal(await page.textContent('#note'), 'plays 4.64 of 16.00 sec: the stream ends early, in frame 40');
  assert.equal((await lines(page))[0],
    'short-pass.zeb: channels: 2, samplerate: 44100 hz, samples per channel: 705600, duration: 16 sec');
  // Cut inside its first frame: nothing plays, and the page says so.
  writeFileSync(join(fixtures, 'first-frame-cut.zeb'), read(DEMO).subarray(0, 8 + 100));
  await page.goto(`${base}?src=fixtures/first-frame-cut.zeb`);
  await page.waitForFunction(() => document.body.dataset.decoded === 'yes');
  assert.equal(await page.textContent('#note'), 'plays nothing: the first frame does not decode');
  // A whole stream says nothing.
  await page.goto(`${base}?src=fixtures/demo.zeb`);
  await page.waitForFunction(() => document.body.dataset.decoded === 'yes');
  assert.equal(await page.textContent('#note'), '');
  await page.close();
});

test('without ?src= the page plays the demo it ships', async () => {
  const page = await open();
  assert.equal((await lines(page))[0],
    'demo.zeb: channels: 2, samplerate: 44100 hz, samples per channel: 705600, duration: 16 sec');
  await playing(page);
  await page.keyboard.press('q');
  await waitState(page, 'stopped');
  await page.close();
});

test('Play and Space pause and resume; Play while playing no longer starts over', async () => {
  const page = await open('?src=fixtures/demo.zeb');
  await waitState(page, 'loaded');
  await playing(page);
  assert.equal(await page.textContent('#play'), 'Pause');
  const toggles = [
    ['the Play button', () => page.click('#play')],
    // Focus stays on the button: Space must toggle once, not also press it.
    ['Space on the focused button', () => page.keyboard.press(' ')],
    ['Space elsewhere', async () => {
      await page.evaluate(() => document.activeElement.blur());
      await page.keyboard.press(' ');
    }],
  ];
  for (const [what, toggle] of toggles) {
    await page.waitForTimeout(300);
    await toggle();
    await waitState(page, 'paused');
    assert.equal(await page.evaluate(() => window.rurivaz.context.state), 'suspended', what);
    assert.equal(await page.textContent('#play'), 'Play', what);
    // A report the worklet posted just before the suspension may still be
    // on its way (seen on a loaded machine); after it nothing may move.
    await page.waitForTimeout(200);
    const at = await page.evaluate(() => window.rurivaz.position);
    await page.waitForTimeout(400);
    assert.equal(await page.evaluate(() => window.rurivaz.position), at, `${what}: paused, the position stays`);
    await toggle();
    await waitState(page, 'playing');
    assert.equal(await page.textContent('#play'), 'Pause', what);
    const count = await reports(page);
    const resumed = await nextPosition(page, count);
    // On from where it paused, within a report's fill.
    assert.ok(resumed >= at && resumed < at + 44100, `${what}: resumed at ${resumed} after pausing at ${at}`);
  }
  // The keys work while paused too, and Stop leaves Play to start over.
  await page.click('#play');
  await waitState(page, 'paused');
  await page.click('#stop');
  await waitState(page, 'stopped');
  assert.equal(await page.textContent('#play'), 'Play');
  await page.close();
});

test('on a 380 px screen the summary wraps and the duration stays in sight', async () => {
  const page = await open('?src=fixtures/demo.zeb');
  await page.setViewportSize({ width: 380, height: 700 });
  await waitState(page, 'loaded');
  const fit = await page.evaluate(() => {
    const console = document.getElementById('console');
    const box = console.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(document.getElementById('summary'));
    const rects = Array.from(range.getClientRects());
    return {
      scroll: console.scrollWidth - console.clientWidth,
      lines: new Set(rects.map((rect) => Math.round(rect.top))).size,
      outside: rects.filter((rect) => rect.right > box.right + 0.5 || rect.left < box.left - 0.5).length,
      page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
    };
  });
  assert.deepEqual([fit.scroll, fit.outside, fit.page], [0, 0, 0], JSON.stringify(fit));
  assert.ok(fit.lines >= 2, `the summary wraps onto ${fit.lines} lines`);
  assert.match((await lines(page))[0], /duration: 16 sec$/);
  await page.screenshot({ path: join(OUTPUT, 'page-380.png') });
  await page.close();
});

test('the key table says what the controls line says', async () => {
  const page = await open('?src=fixtures/demo.zeb');
  await waitState(page, 'loaded');
  const controls = (await lines(page))[1];
  const named = Object.fromEntries(Array.from(controls.matchAll(/\[(\w)\] (\w+)/g), (m) => [m[1], m[2]]));
  assert.deepEqual(Object.keys(named), ['x', 'c', 'q']);
  const table = Object.fromEntries(await page.$$eval('.keys tr', (rows) =>
    rows.map((row) => [row.cells[0].textContent, row.cells[1].textContent])));
  for (const [key, word] of Object.entries(named))
    assert.equal(table[key], word, `[${key}]`);
  assert.equal(table.Space, 'pause');
  await page.close();
});

// Sample frames of a pass played in a loop from `start`: what the
// destination must receive.
function looped(pass, channels, start, frames) {
  const length = pass.length / channels;
  const out = new Int16Array(frames * channels);
  for (let i = 0; i < frames; i++)
    for (let c = 0; c < channels; c++)
      out[i * channels + c] = pass[((start + i) % length) * channels + c];
  return out;
}

test('an offline render of the player gives the C decode exactly, across the loop', async () => {
  const page = await open('?src=fixtures/short.zeb');
  await waitState(page, 'loaded');
  for (const [name, channels, rate] of [['short', 2, 22050], ['mono', 1, 8000], ['six', 6, 48000], ['eight', 8, 16000]]) {
    const pass = decodeC(streams[name]);
    const frames = Math.floor((pass.length / channels) * 2.5);
    const got = await page.evaluate(async ({ url, channels, rate, frames }) => {
      const { createPlayerNode } = await import('./player-node.mjs');
      const bytes = await (await fetch(url)).arrayBuffer();
      const context = new OfflineAudioContext(channels, frames, rate);
      const node = await createPlayerNode(context, { wasm: await window.rurivaz.wasmBytes, bytes, channels });
      node.connect(context.destination);
      const buffer = await context.startRendering();
      const out = new Array(frames * channels);
      let inexact = 0;
      for (let c = 0; c < channels; c++) {
        const plane = buffer.getChannelData(c);
        for (let i = 0; i < frames; i++) {
          const v = plane[i] * 32768;
          if (!Number.isInteger(v))
            inexact++;
          out[i * channels + c] = v;
        }
      }
      return { inexact, out };
    }, { url: `fixtures/${name}.zeb`, channels, rate, frames });
    assert.equal(got.inexact, 0, `${name}: every float is a sample / 32768`);
    const expected = looped(pass, channels, 0, frames);
    assert.equal(firstDifference(Int16Array.from(got.out), expected), -1, name);
  }
  await page.close();
});

test('a tap on the live context hears the C decode exactly, across the loop', async () => {
  const page = await open('?src=fixtures/short.zeb');
  await waitState(page, 'loaded');
  await page.click('#play');
  await waitState(page, 'playing');
  const channels = 2;
  const want = Math.floor(SHORT_FRAMES * 1.6);
  const heard = await page.evaluate(async ({ channels, want }) => {
    const { context, node } = window.rurivaz;
    const source = `registerProcessor('tap', class extends AudioWorkletProcessor {
      constructor() { super(); this.left = ${want}; }
      process(inputs) {
        const input = inputs[0];
        if (this.left > 0 && input.length === ${channels}) {
          this.port.postMessage(input.map((plane) => plane.slice(0, Math.min(plane.length, this.left))));
          this.left -= input[0].length;
        }
        return this.left > 0;
      }
    });`;
    const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    await context.audioWorklet.addModule(url);
    const tap = new AudioWorkletNode(context, 'tap', {
      numberOfInputs: 1, numberOfOutputs: 1, channelCount: channels,
      channelCountMode: 'explicit', channelInterpretation: 'discrete',
    });
    const blocks = [];
    let frames = 0;
    const done = new Promise((resolve) => {
      tap.port.onmessage = (event) => {
        blocks.push(event.data);
        frames += event.data[0].length;
        if (frames >= want)
          resolve();
      };
    });
    node.connect(tap);
    tap.connect(context.destination);
    await done;
    const out = [];
    let inexact = 0;
    for (const block of blocks)
      for (let i = 0; i < block[0].length; i++)
        for (let c = 0; c < channels; c++) {
          const v = block[c][i] * 32768;
          if (!Number.isInteger(v))
            inexact++;
          out.push(v);
        }
    return { inexact, out };
  }, { channels, want });
  assert.equal(heard.inexact, 0);
  const pass = decodeC(streams.short);
  const length = pass.length / channels;
  const got = Int16Array.from(heard.out);
  assert.ok(got.length / channels >= want);
  // The tap starts wherever playback was: find that place in the pass, then
  // everything after it must follow the loop sample for sample.
  let start = -1;
  for (let k = 0; k < length && start < 0; k++) {
    let same = true;
    for (let i = 0; i < 256 * channels && same; i++)
      same = got[i] === pass[(((k + Math.floor(i / channels)) % length) * channels) + (i % channels)];
    if (same)
      start = k;
  }
  assert.ok(start >= 0, 'the tap\'s first samples are in the pass');
  assert.equal(firstDifference(got, looped(pass, channels, start, got.length / channels)), -1);
  await page.close();
});

test('keys and buttons rewind, skip and stop as the console player does', async () => {
  const page = await open('?src=fixtures/demo.zeb');
  await waitState(page, 'loaded');
  await playing(page);
  const last = Math.floor(705600 / FRAME);
  const frameAt = (p) => Math.floor(p / FRAME);
  await move(page, () => page.keyboard.press('x'), () => 0);
  await move(page, () => page.keyboard.press('c'), (p) => frameAt(p) + 48);
  await move(page, () => page.click('#skip'), (p) => frameAt(p) + 48);
  await move(page, () => page.click('#rewind'), (p) => frameAt(p) - 48);
  await move(page, () => page.keyboard.press('c'), (p) => frameAt(p) + 48);
  await move(page, () => page.keyboard.press('c'), (p) => Math.min(last, frameAt(p) + 48));
  // Past the end: the last frame, 4160 samples before the end.
  await move(page, () => page.keyboard.press('c'), () => last);
  // Upper case does nothing.
  const before = await page.evaluate(() => window.rurivaz.position);
  await page.keyboard.press('Shift+C');
  const after = await nextPosition(page, (await reports(page)));
  assert.ok(after < before + 44100 && (after >= before || after < 44100), `Shift+C moved ${before} to ${after}`);
  // A click on the overview: the frame under the pointer.
  const box = await page.locator('#overview').boundingBox();
  await move(page, () => page.mouse.click(box.x + box.width / 2, box.y + box.height / 2), () => Math.floor(705600 / 2 / FRAME));
  await page.keyboard.press('q');
  await waitState(page, 'stopped');
  assert.equal(await page.isDisabled('#skip'), true);
  assert.equal(await page.evaluate(() => window.rurivaz.context), null);
  // Play again starts over at frame 0; presses in quick succession leave
  // one context playing.
  await page.evaluate(() => {
    window.contexts = 0;
    const Base = window.AudioContext;
    window.AudioContext = class extends Base {
      constructor(...args) {
        super(...args);
        window.contexts++;
        this.addEventListener('statechange', () => { if (this.state === 'closed') window.contexts--; });
      }
    };
  });
  // Both presses within one task, so the second comes while the first is
  // still starting (the page has had its gesture already).
  await page.evaluate(() => {
    document.getElementById('play').click();
    document.getElementById('play').click();
  });
  await page.waitForTimeout(500);
  await waitState(page, 'playing');
  assert.equal(await page.evaluate(() => window.contexts), 1, 'contexts left open');
  await listen(page);
  // Half a second in, from frame 0 (the stop was near frame 68).
  const restarted = await nextPosition(page, 0);
  assert.ok(restarted < 1.5 * 44100, `plays from ${restarted}`);
  await page.click('#stop');
  await waitState(page, 'stopped');
  await page.close();
});

test('a skip past the end of a stream of whole frames starts over', async () => {
  const page = await open('?src=fixtures/whole.zeb');
  await waitState(page, 'loaded');
  await playing(page);
  // Frame 96 of 100, then past the end: frame 100 is the end, so frame 0.
  await move(page, () => page.keyboard.press('c'), (p) => Math.floor(p / FRAME) + 48);
  await move(page, () => page.keyboard.press('c'), (p) => Math.floor(p / FRAME) + 48);
  await move(page, () => page.keyboard.press('c'), () => 0);
  await page.close();
});

test('Save as WAV gives zebtool decode\'s samples', async () => {
  for (const name of ['demo', 'six', 'short-pass']) {
    const page = await open(`?src=fixtures/${name}.zeb`);
    await page.waitForFunction(() => document.body.dataset.decoded === 'yes');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
    assert.equal(download.suggestedFilename(), `${name}.wav`);
    const saved = readWav(readFileSync(await download.path()));
    const reference = join(fixtures, `${name}-zebtool.wav`);
    // A pass that ends early is a failure to zebtool unless asked to keep it;
    // the page saves what plays, like --allow-short.
    zebtool('decode', '--allow-short', join(fixtures, `${name}.zeb`), reference);
    const expected = readWav(readFileSync(reference));
    assert.deepEqual([saved.channels, saved.sampleRate, saved.bits], [expected.channels, expected.sampleRate, 16]);
    assert.equal(firstDifference(saved.samples, expected.samples), -1, name);
    await page.close();
  }
});

test('a 150 s stereo stream loads and starts playing well under a second', async (t) => {
  makeStream(fixtures, 'long', music(2, 44100, 150 * 44100, 9), 2, 44100);
  const page = await open();
  // Timed in the page from the drop, so the test's own transfer of the
  // file into the browser does not count.
  await page.evaluate(async () => {
    const bytes = await (await fetch('fixtures/long.zeb')).arrayBuffer();
    const data = new DataTransfer();
    data.items.add(new File([bytes], 'long.zeb'));
    window.started = performance.now();
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  });
  await waitState(page, 'loaded');
  await page.click('#play');
  await waitState(page, 'playing');
  const took = await page.evaluate(() => performance.now() - window.started);
  t.diagnostic(`from the drop to playing: ${took.toFixed(0)} ms`);
  assert.ok(took < 1000, `${took.toFixed(0)} ms`);
  await page.close();
});

// The scope: the page's code (HTML, CSS, modules and zeb.wasm), not the
// demo stream it ships, nor streams someone copied beside it.
test('the site\'s code is under 100 KB gzipped and asks for nothing elsewhere', () => {
  let total = 0;
  const code = readdirSync(SITE).filter((file) => /\.(html|css|mjs|wasm)$/.test(file));
  for (const file of ['index.html', 'app.mjs', 'zeb.mjs', 'zeb.wasm', 'player-worklet.mjs', 'style.css'])
    assert.ok(code.includes(file), file);
  for (const file of code) {
    const bytes = readFileSync(join(SITE, file));
    total += gzipSync(bytes, { level: 9 }).length;
    if (!file.endsWith('.wasm'))
      assert.doesNotMatch(bytes.toString(), /(https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}\//i, `${file} names another site`);
  }
  writeFileSync(join(OUTPUT, 'sizes.txt'), `site's code, gzipped: ${total} bytes\n`);
  assert.ok(total < 100 * 1024, `${total} bytes`);
  assert.ok(readdirSync(SITE).includes('demo.zeb'), 'the demo ships beside the code');
});

test('nothing reached the console', () => {
  assert.deepEqual(consoleErrors, []);
});
