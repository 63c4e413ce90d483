// zeb.mjs: ZEB streams in JavaScript, decoded and encoded by libzeb itself
// compiled to WebAssembly (zeb.wasm, beside this file).
//
// The same module runs in a page, a worker, an AudioWorklet and node:
//   await init();                    // fetches (or reads, in node) zeb.wasm beside this file
//   initSync(bytesOrModule);         // where nothing can be fetched, as in an AudioWorklet
//   const stream = new ZebStream(bytes);  // channels, sampleRate, frames
//   stream.read(4096);               // Int16Array of up to 4096 interleaved sample frames
//   stream.seek(44100);              // exact: what follows is the straight decode from there
//   stream.close();
//   decode(bytes)                    // { channels, sampleRate, frames, samples }
//   encode(int16Samples, channels, sampleRate, 'default')  // Uint8Array of a ZEB stream
// Failures throw ZebError, carrying the library's status and its reason.

// zeb_status, in the order zeb.h declares it.
const STATUS_NAMES = [
  'ZEB_OK', 'ZEB_END', 'ZEB_ERROR_ARGUMENT', 'ZEB_ERROR_MEMORY', 'ZEB_ERROR_OPEN',
  'ZEB_ERROR_READ', 'ZEB_ERROR_WRITE', 'ZEB_ERROR_SEEK', 'ZEB_ERROR_NOT_ZEB',
  'ZEB_ERROR_CHANNELS', 'ZEB_ERROR_FRAME', 'ZEB_ERROR_LIMIT', 'ZEB_ERROR_LENGTH',
  'ZEB_ERROR_STATE',
];
const OK = 0;
const END = 1;
export const FRAME_SAMPLES = 5120;
export const MAX_CHANNELS = 8;
const LEVELS = { fast: 0, default: 1, best: 2 };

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
  const module = source instanceof WebAssembly.Module ? source : new WebAssembly.Module(source);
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
  const module = source instanceof WebAssembly.Module ? source : await WebAssembly.compile(source);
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
    throw new ZebError(3);
  return pointer;
}

function bytesOf(bytes) {
  if (bytes instanceof Uint8Array)
    return bytes;
  if (ArrayBuffer.isView(bytes))
    return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes instanceof ArrayBuffer || (typeof SharedArrayBuffer !== 'undefined' && bytes instanceof SharedArrayBuffer))
    return new Uint8Array(bytes);
  throw new TypeError('zeb.mjs: bytes must be an ArrayBuffer or a typed array');
}

// The sample frames zeb_stream_read says it gave.
function got(stream) {
  return LITTLE_ENDIAN ? stream._gotView[0] : new DataView(zeb.memory.buffer).getUint32(stream._got, true);
}

// Frames one read decodes into the module's own buffer.
const READ_CHUNK = FRAME_SAMPLES;

export class ZebStream {
  // Opens a stream over a copy of `bytes` (so the caller may reuse them).
  constructor(bytes) {
    const z = need();
    const source = bytesOf(bytes);
    this._bytes = alloc(source.length);
    u8().set(source, this._bytes);
    const scratch = alloc(16);
    const status = z.zeb_stream_open_memory(this._bytes, source.length, 0, scratch);
    this._handle = u32(scratch, 1)[0];
    if (status !== OK) {
      z.zw_free(scratch);
      z.zw_free(this._bytes);
      throw new ZebError(status);
    }
    z.zw_stream_info(this._handle, scratch);
    const [channels, sampleRate, frames] = u32(scratch, 3);
    z.zw_free(scratch);
    this.channels = channels;
    this.sampleRate = sampleRate;
    this.frames = frames; // samples per channel, as the header announces them
    this._got = alloc(4);
    this._pcm = alloc(READ_CHUNK * channels * 2);
    this._buffer = null;
    // zeb_stream_read's last status: END once the pass has ended.
    this.status = OK;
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

  // Views of the module's buffers, made again only when its memory grew.
  _views() {
    const buffer = zeb.memory.buffer;
    if (this._buffer !== buffer) {
      this._buffer = buffer;
      this._pcmView = new Int16Array(buffer, this._pcm, READ_CHUNK * this.channels);
      this._gotView = new Uint32Array(buffer, this._got, 1);
    }
  }

  // Writes up to `count` sample frames into `target` (an Int16Array) from
  // sample frame `start` of it, by default as many as fit, and returns how
  // many came; fewer only where the pass ends. Allocates nothing, for an
  // audio thread.
  readInto(target, start = 0, count = Math.floor(target.length / this.channels) - start) {
    const z = this._live();
    const channels = this.channels;
    const wanted = Math.min(count, Math.floor(target.length / channels) - start);
    if (!(start >= 0) || !(wanted >= 0))
      throw new RangeError('zeb.mjs: readInto needs room in its target');
    let done = 0;
    while (done < wanted) {
      const step = Math.min(wanted - done, READ_CHUNK);
      const status = z.zeb_stream_read(this._handle, this._pcm, step, this._got);
      this._views();
      const samples = got(this) * channels;
      const at = (start + done) * channels;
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
      if (status !== OK) {
        this.status = status;
        if (status !== END)
          throw new ZebError(status);
        break;
      }
    }
    return done;
  }

  // Up to `count` sample frames as a new Int16Array, interleaved.
  read(count) {
    if (!Number.isInteger(count) || count < 0)
      throw new RangeError('zeb.mjs: read needs a count of 0 or more');
    const out = new Int16Array(count * this.channels);
    const got = this.readInto(out);
    return got * this.channels === out.length ? out : out.slice(0, got * this.channels);
  }

  // Starts a new pass at `sampleFrame`; one beyond the stream ends it.
  seek(sampleFrame) {
    const z = this._live();
    if (!Number.isInteger(sampleFrame) || sampleFrame < 0 || sampleFrame > 0xffffffff)
      throw new RangeError('zeb.mjs: seek needs a sample frame from 0 to 2^32 - 1');
    const status = z.zw_stream_seek_sample(this._handle, sampleFrame);
    if (status !== OK)
      throw new ZebError(status);
    this.status = OK;
  }

  close() {
    if (!this._handle)
      return;
    zeb.zeb_stream_close(this._handle);
    zeb.zw_free(this._pcm);
    zeb.zw_free(this._got);
    zeb.zw_free(this._bytes);
    this._handle = 0;
  }

  _live() {
    if (!this._handle)
      throw new Error('zeb.mjs: the stream is closed');
    return zeb;
  }
}

// One playback pass: every sample up to the first frame that yields none.
export function decode(bytes) {
  const stream = new ZebStream(bytes);
  try {
    const { channels, sampleRate } = stream;
    // Room for the header's count, but never more than the bytes can hold:
    // a damaged header may announce billions.
    const slots = Math.ceil(Math.max(bytesOf(bytes).length - 8, 0) / (8 + 2064 * channels));
    let samples = new Int16Array(Math.max(Math.min(stream.frames, slots * FRAME_SAMPLES), 1) * channels);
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
    return { channels, sampleRate, frames, samples: samples.subarray(0, frames * channels) };
  } finally {
    stream.close();
  }
}

// A ZEB stream of `samples` (interleaved 16-bit); level 'fast', 'default'
// or 'best', as zebtool's --fast, nothing and --best.
export function encode(samples, channels, sampleRate, level = 'default') {
  const z = need();
  if (!(samples instanceof Int16Array))
    throw new TypeError('zeb.mjs: encode takes an Int16Array');
  if (!(level in LEVELS))
    throw new RangeError(`zeb.mjs: level is fast, default or best, not ${level}`);
  if (!Number.isInteger(channels) || channels < 1 || samples.length % channels !== 0 ||
      !Number.isInteger(sampleRate) || sampleRate < 0)
    throw new ZebError(2);
  const frames = samples.length / channels;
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
    const status = z.zw_encode(input, frames, channels, sampleRate, LEVELS[level], scratch);
    const encoder = u32(scratch, 1)[0];
    try {
      if (status !== OK)
        throw new ZebError(status);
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
