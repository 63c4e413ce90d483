// The page: loads one stream, shows what the console player prints and
// plays it through an AudioWorklet at the stream's own rate.
import { init, ZebStream, ZebError, FRAME_SAMPLES, maxFramesIn } from './zeb.mjs';
import { CONTROLS_LINE, summaryLine, failureLine, progressLine, shortNote, rateNote, NOTHING_NOTE } from './text.mjs';
import { createPlayerNode } from './player-node.mjs';
import { wavBytes } from './wav.mjs';

const $ = (id) => document.getElementById(id);
const ui = {
  summary: $('summary'), controls: $('controls'), progress: $('progress'), note: $('note'),
  play: $('play'), rewind: $('rewind'), skip: $('skip'), stop: $('stop'), save: $('save'),
  file: $('file'), wave: $('wave'), overview: $('overview'), cursor: $('cursor'),
};

const wasmUrl = new URL('./zeb.wasm', import.meta.url);
// zeb.wasm's bytes: compiled here for loading and saving, and again on the
// audio thread, which cannot fetch.
const wasmBytes = fetch(wasmUrl).then((response) => {
  if (!response.ok)
    throw new Error(`zeb.wasm: HTTP ${response.status}`);
  return response.arrayBuffer();
});
const ready = wasmBytes.then((bytes) => init(bytes));
// A module that fails to come is reported by the load that needs it.
ready.catch(() => {});

// What is loaded and what plays.
const state = {
  name: '', bytes: null, channels: 0, sampleRate: 0,
  length: 0, // samples per channel; null where the stream cannot say
  pass: null, // the decoded pass, for the overview and Save as WAV
  context: null, node: null, position: 0, loadId: 0, playId: 0,
  starting: false, paused: false,
};

function setState(name) {
  document.body.dataset.state = name;
}

function enable(playing) {
  ui.play.disabled = !state.bytes;
  ui.play.textContent = playing && !state.paused ? 'Pause' : 'Play';
  ui.save.disabled = !state.pass;
  for (const button of [ui.rewind, ui.skip, ui.stop])
    button.disabled = !playing;
}

function reasonOf(error) {
  if (error instanceof ZebError)
    return error.reason;
  return error && error.message ? error.message : String(error);
}

async function stopPlayback() {
  const { context, node } = state;
  state.context = null;
  state.node = null;
  state.paused = false;
  if (node) {
    node.port.onmessage = null;
    node.port.postMessage({ type: 'stop' });
    node.disconnect();
  }
  if (context)
    await context.close().catch(() => {});
}

// `bytes`: a promise of an ArrayBuffer; `name`: what the lines call it.
async function load(name, bytes) {
  const id = ++state.loadId;
  setState('loading');
  await stopPlayback();
  Object.assign(state, { name, bytes: null, pass: null, position: 0 });
  ui.summary.className = '';
  ui.summary.textContent = '';
  ui.controls.textContent = '';
  ui.progress.textContent = '';
  ui.note.textContent = '';
  ui.wave.hidden = true;
  enable(false);
  document.body.dataset.decoded = 'no';
  let buffer;
  try {
    buffer = await bytes;
    await ready;
    const stream = new ZebStream(buffer);
    Object.assign(state, { channels: stream.channels, sampleRate: stream.sampleRate, length: stream.frames });
    stream.close();
  } catch (error) {
    if (id !== state.loadId)
      return;
    ui.summary.className = 'failure';
    ui.summary.textContent = failureLine(name);
    ui.controls.textContent = reasonOf(error);
    setState('failed');
    return;
  }
  if (id !== state.loadId)
    return;
  state.bytes = buffer;
  ui.summary.textContent = summaryLine(name, state.channels, state.sampleRate, state.length);
  ui.controls.textContent = CONTROLS_LINE;
  enable(false);
  setState('loaded');
  // The overview and the saved file come from one pass, decoded while the
  // page stays free to answer Play and the keys.
  // Memory is the one thing that can fail here: the page then plays on
  // without the overview and the WAV.
  const pass = await decodeInSteps(buffer, () => id !== state.loadId).catch(() => null);
  if (!pass)
    return;
  state.pass = pass;
  if (pass.frames === 0)
    ui.note.textContent = NOTHING_NOTE;
  else if (pass.short)
    ui.note.textContent = shortNote(pass.frames, state.sampleRate, state.length);
  drawOverview();
  enable(!!state.node);
  document.body.dataset.decoded = 'yes';
}

const yieldToPage = () => new Promise((resolve) => setTimeout(resolve, 0));

// decode()'s pass, a few frames at a time with the page's events between
// them; null when `cancelled` says a newer load took over.
async function decodeInSteps(bytes, cancelled) {
  const STEP = 64 * FRAME_SAMPLES;
  await yieldToPage();
  const stream = new ZebStream(bytes);
  try {
    const { channels, sampleRate } = stream;
    let samples = new Int16Array(Math.max(Math.min(stream.frames ?? STEP, maxFramesIn(bytes.byteLength, channels)), 1) * channels);
    let frames = 0;
    while (!stream.ended) {
      if (samples.length - frames * channels < STEP * channels) {
        const grown = new Int16Array(samples.length + STEP * channels);
        grown.set(samples.subarray(0, frames * channels));
        samples = grown;
      }
      frames += stream.readInto(samples, frames, STEP);
      await yieldToPage();
      if (cancelled())
        return null;
    }
    return { channels, sampleRate, frames, samples: samples.subarray(0, frames * channels), short: stream.short };
  } finally {
    stream.close();
  }
}

// Frames the overview spans: the stream's, or the pass's where it holds more.
function spanFrames() {
  return Math.max(state.length ?? 0, state.pass ? state.pass.frames : 0, 1);
}

function drawOverview() {
  const { pass } = state;
  ui.wave.hidden = false;
  const canvas = ui.overview;
  const scale = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * scale));
  const height = Math.max(1, Math.round(canvas.clientHeight * scale));
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, width, height);
  g.fillStyle = '#3d7fb8';
  const { samples, channels, frames } = pass;
  const perColumn = spanFrames() / width;
  const middle = height / 2;
  for (let x = 0; x < width; x++) {
    const from = Math.floor(x * perColumn);
    const to = Math.min(frames, Math.floor((x + 1) * perColumn));
    if (from >= to)
      break;
    let low = 0;
    let high = 0;
    // Every channel, at most a few thousand samples per column.
    const step = Math.max(1, Math.floor((to - from) / 2048));
    for (let i = from; i < to; i += step) {
      for (let c = 0, k = i * channels; c < channels; c++, k++) {
        const v = samples[k];
        if (v < low)
          low = v;
        if (v > high)
          high = v;
      }
    }
    const top = middle - (high / 32768) * middle;
    const bottom = middle - (low / 32768) * middle;
    g.fillRect(x, top, 1, Math.max(1, bottom - top));
  }
  moveCursor();
}

function moveCursor() {
  ui.cursor.style.left = `${(100 * state.position) / spanFrames()}%`;
}

function showPosition(position) {
  state.position = position;
  ui.progress.textContent = progressLine(position, state.sampleRate, state.length);
  moveCursor();
}

// Play starts from the beginning; while playing it pauses, and while
// paused it resumes where playback was (Space does the same). A press while
// a start is under way changes nothing.
function playOrPause() {
  if (!state.bytes || state.starting)
    return;
  if (!state.node)
    play();
  else if (state.paused)
    resume();
  else
    pause();
}

async function pause() {
  const { context } = state;
  state.paused = true;
  enable(true);
  setState('paused');
  await context.suspend().catch(() => {});
}

async function resume() {
  const { context } = state;
  state.paused = false;
  enable(true);
  setState('playing');
  await context.resume().catch(() => {});
}

async function play() {
  const id = state.loadId;
  // A Stop or load supersedes this start.
  const turn = ++state.playId;
  const superseded = () => turn !== state.playId || id !== state.loadId;
  state.starting = true;
  try {
    await start(superseded);
  } finally {
    if (turn === state.playId)
      state.starting = false;
  }
}

async function start(superseded) {
  await stopPlayback();
  if (superseded())
    return;
  let context;
  try {
    // The stream's own rate: the page never resamples; the browser
    // converts to the device's rate, if it must.
    context = new AudioContext({ sampleRate: state.sampleRate });
  } catch (error) {
    // The one thing a context refuses at once is its rate.
    ui.note.textContent = rateNote(state.sampleRate, error);
    return;
  }
  try {
    const node = await createPlayerNode(context, {
      wasm: await wasmBytes, bytes: state.bytes, channels: state.channels,
    });
    if (superseded()) {
      context.close().catch(() => {});
      return;
    }
    node.port.onmessage = (event) => showPosition(event.data.position);
    // A device with more than two outputs gets as many of the stream's
    // channels as it takes; otherwise the browser mixes down (and a mono
    // stream up) as for any page.
    const destination = context.destination;
    if (state.channels > 2 && destination.maxChannelCount > 2)
      destination.channelCount = Math.min(state.channels, destination.maxChannelCount);
    node.connect(destination);
    Object.assign(state, { context, node, paused: false });
    await context.resume();
    if (superseded())
      return; // the later start has closed this context already
  } catch {
    // As the console player without a sound device: the page goes on,
    // silently, with no progress line.
    context.close().catch(() => {});
    state.context = null;
    state.node = null;
    return;
  }
  enable(true);
  setState('playing');
}

function send(message) {
  if (state.node)
    state.node.port.postMessage(message);
}

async function stop() {
  state.playId++;
  state.starting = false;
  if (!state.node)
    return;
  await stopPlayback();
  enable(false);
  setState('stopped');
}

function save() {
  const { pass } = state;
  if (!pass)
    return;
  const blob = new Blob([wavBytes(pass.samples, pass.channels, pass.sampleRate)], { type: 'audio/wav' });
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = `${state.name.replace(/\.zeb$/i, '')}.wav`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

ui.play.addEventListener('click', playOrPause);
ui.rewind.addEventListener('click', () => send({ type: 'rewind' }));
ui.skip.addEventListener('click', () => send({ type: 'skip' }));
ui.stop.addEventListener('click', stop);
ui.save.addEventListener('click', save);

// Space, as in players people know: pause and resume. Its keyup would
// also press a focused button, so that is held back too.
const isSpace = (event) => event.key === ' ' && !event.ctrlKey && !event.metaKey && !event.altKey;
document.addEventListener('keyup', (event) => {
  if (isSpace(event) && state.bytes)
    event.preventDefault();
});

// The console player's keys: lower case only, as there.
document.addEventListener('keydown', (event) => {
  if (isSpace(event) && state.bytes) {
    event.preventDefault();
    if (!event.repeat)
      playOrPause();
    return;
  }
  if (event.ctrlKey || event.metaKey || event.altKey || !state.node)
    return;
  switch (event.key) {
  case 'x': send({ type: 'rewind' }); break;
  case 'c': send({ type: 'skip' }); break;
  case 'q': stop(); break;
  default: return;
  }
  event.preventDefault();
});

// A click seeks to the start of the frame under the pointer.
ui.wave.addEventListener('click', (event) => {
  const box = ui.overview.getBoundingClientRect();
  const fraction = Math.min(Math.max((event.clientX - box.left) / box.width, 0), 1);
  send({ type: 'seek', frame: Math.floor((fraction * spanFrames()) / FRAME_SAMPLES) });
});

function loadFile(file) {
  if (file)
    load(file.name, file.arrayBuffer());
}

ui.file.addEventListener('change', () => {
  loadFile(ui.file.files[0]);
  ui.file.value = '';
});

document.addEventListener('dragover', (event) => {
  event.preventDefault();
  document.body.classList.add('dragging');
});
document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('dragging');
  loadFile(event.dataTransfer.files[0]);
});

window.addEventListener('resize', () => {
  if (state.pass)
    drawOverview();
});

// The demo beside the page when no ?src= names a stream.
const src = new URLSearchParams(location.search).get('src') ?? 'demo.zeb';
if (src) {
  const url = new URL(src, location.href);
  const name = decodeURIComponent(url.pathname.split('/').pop() || url.hostname || src);
  load(name, fetch(url).then((response) => {
    if (!response.ok)
      throw new Error(`HTTP ${response.status} ${response.statusText}`.trim());
    return response.arrayBuffer();
  }));
}

// For scripts that drive the page (its tests): what plays now.
window.rurivaz = {
  get context() { return state.context; },
  get node() { return state.node; },
  get position() { return state.position; },
  get paused() { return state.paused; },
  wasmBytes,
};
