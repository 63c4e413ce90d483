// zeb.mjs: ZEB streams in JavaScript, decoded and encoded by libzeb itself
// compiled to WebAssembly (zeb.wasm, beside this file).
//
// The same module runs in a page, a worker, an AudioWorklet and node:
//   await init();                    // fetches (or reads, in node) zeb.wasm beside this file
//   initSync(bytesOrModule);         // where nothing can be fetched, as in an AudioWorklet
//   const stream = new ZebStream(bytes);  // channels, sampleRate, frames, duration
//   stream.read(4096);               // Int16Array of up to 4096 interleaved sample frames
//   stream.readInto(target, targetOffset, frames);  // into your Int16Array, allocating nothing
//   stream.seek(44100);              // exact: what follows is the straight decode from there
//   stream.ended, stream.short       // the pass has ended; it ended before `frames`
//   stream.close();                  // or leave it to the garbage collector
//   decode(bytes)                    // { channels, sampleRate, frames, samples, short }
//   encode(int16Samples, channels, sampleRate, 'default')  // Uint8Array of a ZEB stream
// The library's failures throw ZebError, carrying its status and reason; a
// wrong argument throws TypeError or RangeError naming the argument.
//
// The build writes zeb.h's constants in place of this import, so the built
// zeb.mjs is one file.
import { HEADER, STATUS_NAMES, LEVEL_VALUES } from './zeb-header.mjs';

const OK = STATUS_NAMES.indexOf('ZEB_OK');
const END = STATUS_NAMES.indexOf('ZEB_END');
const status = (name) => STATUS_NAMES.indexOf(name);

export const FRAME_SAMPLES = HEADER.FRAME_SAMPLES;
export const MAX_CHANNELS = HEADER.MAX_CHANNELS;
export const MAX_SAMPLE_RATE = HEADER.MAX_SAMPLE_RATE;
// zeb.h's numeric constants by name (FRAME_SAMPLES, LENGTH_UNKNOWN, ...),
// its zeb_status names by value, and the levels encode takes.
export { HEADER, STATUS_NAMES };
export const LEVELS = Object.freeze(Object.keys(LEVEL_VALUES));

// The most sample frames a stream holds per channel: the header counts in
// 32 bits, and its largest value stands for "unknown".
const MAX_FRAMES = HEADER.LENGTH_UNKNOWN - 1;

let zeb = null; // the instance's exports once loaded

export class ZebError extends Error {
  constructor(status, what) {
    const reason = zeb ? text(zeb.zeb_status_text(status)) : 'unknown status';
    super(what ? `${what}: ${reason}` : reason);
    this.name = 'ZebError';
    this.status = status; // the number zeb.h gives it
    this.code = STATUS_NAMES[status] ?? 'ZEB_ERROR_UNKNOWN';
    this.reason = reason; // zeb_status_text's words
  }
}

// Arguments, checked as Python's binding checks them: "name: value; what it may be".
function show(value) {
  return typeof value === 'string' ? `'${value}'` : typeof value === 'bigint' ? `${value}n` : String(value);
}

function within(value, low, high) {
  return typeof value === 'number' && Number.isInteger(value) && value >= low && value <= high;
}

// Throws for a value `within` refused; `range` says what it may be.
function refuse(name, value, range) {
  if (typeof value !== 'number')
    throw new TypeError(`${name}: ${show(value)} is not a number`);
  if (!Number.isInteger(value))
    throw new RangeError(`${name}: ${show(value)} is not a whole number`);
  throw new RangeError(`${name}: ${value}; ${range}`);
}

function whole(name, value, low, high, range = undefined) {
  if (!within(value, low, high))
    refuse(name, value, range ?? `${low} to ${high}`);
  return value;
}

// zeb.wasm imports only what a standalone module asks of its host; no call
// of ours writes to a file or ends the process.
function imports() {
  const fail = (name) => () => {
    throw new Error(`zeb.wasm called ${name}`);
  };
  return {
    env: { emscripten_notify_memory_growth: () => {} },
    wasi_snapshot_preview1: { proc_exit: fail('proc_exit'), fd_close: () => 0 },
  };
}

function start(instance) {
  const exports = instance.exports;
  // A module built without an entry point sets its data up here; before it,
  // every table reads as zero.
  exports._initialize();
  zeb = exports;
}

// Loads zeb.wasm at once from its bytes or a compiled WebAssembly.Module.
export function initSync(source) {
  if (zeb)
    return;
  const module = source instanceof WebAssembly.Module ? source : new WebAssembly.Module(bytesOf(source, 'source'));
  start(new WebAssembly.Instance(module, imports()));
}

// Loads zeb.wasm from bytes, a Module, a Response, a URL or a path; by
// default the file beside this module.
export async function init(source = new URL('./zeb.wasm', import.meta.url)) {
  if (zeb)
    return;
  if (typeof source === 'string' || source instanceof URL) {
    const url = new URL(source, import.meta.url);
    if (url.protocol === 'file:') {
      const { readFile } = await import('node:fs/promises');
      source = await readFile(url);
    } else {
      source = await fetch(url);
    }
  }
  if (typeof Response !== 'undefined' && source instanceof Response) {
    if (!source.ok)
      throw new Error(`zeb.wasm: HTTP ${source.status}`);
    source = await source.arrayBuffer();
  }
  if (zeb)
    return;
  const module = source instanceof WebAssembly.Module ? source : await WebAssembly.compile(bytesOf(source, 'source'));
  const instance = await WebAssembly.instantiate(module, imports());
  if (!zeb)
    start(instance);
}

export function ready() {
  return zeb !== null;
}

function need() {
  if (!zeb)
    throw new Error('zeb.mjs: call init() or initSync() first');
  return zeb;
}

// Views of the module's memory, made again whenever the memory has grown.
function u8() {
  return new Uint8Array(zeb.memory.buffer);
}
// WebAssembly's memory is little-endian whatever the machine; typed arrays
// over it read in the machine's order, so on a big-endian one the values
// go through a DataView instead.
const LITTLE_ENDIAN = new Uint8Array(Uint16Array.of(1).buffer)[0] === 1;

function u32(pointer, count) {
  if (LITTLE_ENDIAN)
    return new Uint32Array(zeb.memory.buffer, pointer, count);
  const view = new DataView(zeb.memory.buffer);
  return Uint32Array.from({ length: count }, (_, i) => view.getUint32(pointer + 4 * i, true));
}
function text(pointer) {
  const bytes = u8();
  let end = pointer;
  while (bytes[end] !== 0)
    end++;
  return new TextDecoder().decode(bytes.subarray(pointer, end));
}

function alloc(size) {
  const pointer = zeb.zw_alloc(Math.max(size, 1));
  if (pointer === 0)
    throw new ZebError(status('ZEB_ERROR_MEMORY'));
  return pointer;
}

function bytesOf(bytes, name = 'bytes') {
  if (bytes instanceof Uint8Array)
    return bytes;
  if (ArrayBuffer.isView(bytes))
    return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes instanceof ArrayBuffer || (typeof SharedArrayBuffer !== 'undefined' && bytes instanceof SharedArrayBuffer))
    return new Uint8Array(bytes);
  throw new TypeError(`${name}: ${show(bytes)} is not an ArrayBuffer or a typed array`);
}

// The most sample frames `size` bytes of a stream of `channels` channels
// can hold, from the library's own layout: a header that announces more is
// damaged, so room for a pass never needs to be larger.
export function maxFramesIn(size, channels) {
  const z = need();
  whole('size', size, 0, Number.MAX_SAFE_INTEGER);
  whole('channels', channels, 1, MAX_CHANNELS);
  const slots = Math.ceil(Math.max(size - HEADER.HEADER_BYTES, 0) / z.zw_max_frame_bytes(channels));
  return slots * FRAME_SAMPLES;
}

// Frames one read decodes into the module's own buffer.
const READ_CHUNK = FRAME_SAMPLES;

// What a stream holds in the module's memory, freed by close() or, for a
// stream nobody closed, once it has been collected.
function release({ handle, pointers }) {
  zeb.zeb_stream_close(handle);
  for (const pointer of pointers)
    zeb.zw_free(pointer);
}
const unclosed = typeof FinalizationRegistry === 'function' ? new FinalizationRegistry(release) : null;

export class ZebStream {
  // Opens a stream over a copy of `bytes` (so the caller may reuse them).
  constructor(bytes) {
    const z = need();
    const source = bytesOf(bytes);
    const copy = alloc(source.length);
    u8().set(source, copy);
    const scratch = alloc(16);
    // No options: the library's own block; bytes in memory always seek.
    const opened = z.zeb_stream_open_memory(copy, source.length, 0, scratch);
    const handle = u32(scratch, 1)[0];
    if (opened !== OK) {
      z.zw_free(scratch);
      z.zw_free(copy);
      throw new ZebError(opened);
    }
    z.zw_stream_info(handle, scratch);
    const [channels, sampleRate, frames] = u32(scratch, 3);
    z.zw_free(scratch);
    let pcm = 0;
    let got = 0;
    try {
      got = alloc(4);
      pcm = alloc(READ_CHUNK * channels * 2);
    } catch (error) {
      release({ handle, pointers: [got, copy] });
      throw error;
    }
    this.channels = channels;
    this.sampleRate = sampleRate;
    // Samples per channel the stream holds; null where it cannot be known.
    this.frames = frames === HEADER.LENGTH_UNKNOWN ? null : frames;
    this._handle = handle;
    this._pcm = pcm;
    this._got = got;
    this._size = source.length;
    this._buffer = null;
    this._owned = { handle, pointers: [pcm, got, copy] };
    unclosed?.register(this, this._owned, this._owned);
    // zeb_stream_read's last status: END once the pass has ended.
    this.status = OK;
  }

  // Seconds: frames / sampleRate; null with frames.
  get duration() {
    return this.frames === null ? null : this.frames / this.sampleRate;
  }

  // The next sample frame the pass would hand out; once it has ended, where
  // it ended.
  get position() {
    return this._live().zw_stream_position(this._handle) >>> 0;
  }

  // True once the pass has ended (a missing, short or undecodable frame).
  get ended() {
    return this.status !== OK;
  }

  // True once the pass has ended before `frames`: the stream is cut or
  // damaged, and what it played is all there is.
  get short() {
    return this.ended && this.frames !== null && this.position < this.frames;
  }

  // Views of the module's buffers, made again only when its memory grew.
  _views() {
    const buffer = zeb.memory.buffer;
    if (this._buffer !== buffer) {
      this._buffer = buffer;
      this._pcmView = new Int16Array(buffer, this._pcm, READ_CHUNK * this.channels);
      this._gotView = new Uint32Array(buffer, this._got, 1);
    }
  }

  // The sample frames zeb_stream_read says it gave.
  _gotFrames() {
    return LITTLE_ENDIAN ? this._gotView[0] : new DataView(zeb.memory.buffer).getUint32(this._got, true);
  }

  // Decodes the next `frames` sample frames of the pass into `target` (an
  // Int16Array, interleaved), starting at its sample frame `targetOffset`
  // (an offset into the target, not a stream position): by default as many
  // as fit from there. Returns how many came; fewer only where the pass
  // ends. Allocates nothing, for an audio thread.
  readInto(target, targetOffset = 0, frames = undefined) {
    const z = this._live();
    if (!(target instanceof Int16Array))
      throw new TypeError(`target: ${show(target)} is not an Int16Array`);
    const channels = this.channels;
    const room = Math.floor(target.length / channels);
    // Checked without a closure or a string unless refused: an audio
    // thread calls this.
    if (!within(targetOffset, 0, room))
      refuse('targetOffset', targetOffset, `0 to ${room}, the sample frames the target holds`);
    const left = room - targetOffset;
    if (frames !== undefined && !within(frames, 0, left))
      refuse('frames', frames, `0 to ${left}, the target's room from targetOffset ${targetOffset}`);
    const wanted = frames === undefined ? left : frames;
    let done = 0;
    while (done < wanted) {
      const step = Math.min(wanted - done, READ_CHUNK);
      const read = z.zeb_stream_read(this._handle, this._pcm, step, this._got);
      this._views();
      const samples = this._gotFrames() * channels;
      const at = (targetOffset + done) * channels;
      if (!LITTLE_ENDIAN) {
        const view = new DataView(z.memory.buffer, this._pcm);
        for (let i = 0; i < samples; i++)
          target[at + i] = view.getInt16(2 * i, true);
      } else if (samples === this._pcmView.length) {
        target.set(this._pcmView, at);
      } else {
        for (let i = 0, k = at; i < samples; i++, k++)
          target[k] = this._pcmView[i];
      }
      done += samples / channels;
      if (read !== OK) {
        this.status = read;
        if (read !== END)
          throw new ZebError(read);
        break;
      }
    }
    return done;
  }

  // Up to `frames` sample frames as a new Int16Array, interleaved.
  read(frames) {
    this._live();
    whole('frames', frames, 0, MAX_FRAMES);
    // Never more room than the stream's bytes can fill.
    const room = Math.min(frames, maxFramesIn(this._size, this.channels));
    const out = new Int16Array(room * this.channels);
    const got = this.readInto(out);
    return got * this.channels === out.length ? out : out.slice(0, got * this.channels);
  }

  // Starts a new pass at sample frame `frame`, 0 to frames: seek(frames)
  // ends it at once.
  seek(frame) {
    const z = this._live();
    const last = this.frames ?? MAX_FRAMES;
    if (!within(frame, 0, last))
      refuse('frame', frame, `outside the stream's 0 to ${last}`);
    const moved = z.zw_stream_seek_sample(this._handle, frame);
    if (moved !== OK)
      throw new ZebError(moved);
    this.status = OK;
  }

  close() {
    if (!this._handle)
      return;
    unclosed?.unregister(this._owned);
    release(this._owned);
    this._handle = 0;
  }

  _live() {
    if (!this._handle)
      throw new Error('zeb.mjs: the stream is closed');
    return zeb;
  }
}

// The pass's end, in zebtool's words.
function shortText(stream, played) {
  const frame = Math.floor(played / FRAME_SAMPLES);
  return `the pass ends at frame ${frame}: ${played} of the ${stream.frames} samples per channel ` +
    'the header announces are decoded; { allowShort: true } accepts such a stream';
}

// One whole playback pass. A stream with nothing to play throws ZebError
// (ZEB_ERROR_FRAME); one whose pass ends before its announced length
// throws too (ZEB_ERROR_LENGTH), unless `allowShort`, which gives what
// plays with `short: true`.
export function decode(bytes, { allowShort = false } = {}) {
  if (typeof allowShort !== 'boolean')
    throw new TypeError(`allowShort: ${show(allowShort)} is not true or false`);
  const stream = new ZebStream(bytes);
  try {
    const { channels, sampleRate } = stream;
    // Room for the stream's length, but never more than the bytes can
    // hold: a damaged header may announce billions.
    const fit = maxFramesIn(bytesOf(bytes).length, channels);
    let samples = new Int16Array(Math.max(Math.min(stream.frames ?? fit, fit), 1) * channels);
    let frames = stream.readInto(samples);
    // A header that announces fewer samples than its frames hold.
    while (!stream.ended) {
      const more = stream.read(FRAME_SAMPLES * 16);
      const grown = new Int16Array(samples.length + more.length);
      grown.set(samples.subarray(0, frames * channels));
      grown.set(more, frames * channels);
      samples = grown;
      frames += more.length / channels;
    }
    if (frames === 0)
      throw new ZebError(status('ZEB_ERROR_FRAME'), 'the first frame does not decode; nothing to play');
    const short = stream.short;
    if (short && !allowShort)
      throw new ZebError(status('ZEB_ERROR_LENGTH'), shortText(stream, frames));
    return { channels, sampleRate, frames, samples: samples.subarray(0, frames * channels), short };
  } finally {
    stream.close();
  }
}

// A ZEB stream of `samples` (interleaved 16-bit); level 'fast', 'default'
// or 'best', as zebtool's --fast, nothing and --best.
export function encode(samples, channels, sampleRate, level = 'default') {
  const z = need();
  if (!(samples instanceof Int16Array))
    throw new TypeError(`samples: ${show(samples)} is not an Int16Array`);
  whole('channels', channels, 1, MAX_CHANNELS, `a stream holds 1 to ${MAX_CHANNELS}`);
  whole('sampleRate', sampleRate, 1, MAX_SAMPLE_RATE, `1 to ${MAX_SAMPLE_RATE} Hz`);
  if (typeof level !== 'string' || !Object.hasOwn(LEVEL_VALUES, level))
    throw new RangeError(`level: ${show(level)} is not ${LEVELS.map(show).join(', ').replace(/, ([^,]*)$/, ' or $1')}`);
  if (samples.length % channels !== 0)
    throw new RangeError(`samples: ${samples.length} do not fill whole sample frames of ${channels} channels`);
  const frames = samples.length / channels;
  whole('samples', frames, 0, MAX_FRAMES, `a stream holds up to ${MAX_FRAMES} sample frames`);
  const input = alloc(samples.length * 2);
  if (LITTLE_ENDIAN) {
    new Int16Array(z.memory.buffer, input, samples.length).set(samples);
  } else {
    const view = new DataView(z.memory.buffer, input);
    samples.forEach((value, i) => view.setInt16(2 * i, value, true));
  }
  const scratch = alloc(8);
  u8().fill(0, scratch, scratch + 8);
  try {
    const encoded = z.zw_encode(input, frames, channels, sampleRate, LEVEL_VALUES[level], scratch);
    const encoder = u32(scratch, 1)[0];
    try {
      if (encoded !== OK)
        throw new ZebError(encoded);
      const size = z.zw_encoder_bytes(encoder, scratch + 4);
      const bytes = u32(scratch, 2)[1];
      return u8().slice(bytes, bytes + size);
    } finally {
      z.zeb_encoder_close(encoder);
    }
  } finally {
    z.zw_free(scratch);
    z.zw_free(input);
  }
}
