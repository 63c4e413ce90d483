// Types of zeb.mjs: ZEB audio streams decoded and encoded by libzeb as
// WebAssembly. Uses WebAssembly, Response and URL from the "dom" (or
// "webworker") library.

/** Bytes as zeb.mjs takes them; a typed array's own range is used. */
export type Bytes = ArrayBuffer | SharedArrayBuffer | ArrayBufferView;

/** What init() loads zeb.wasm from; by default the file beside zeb.mjs. */
export type WasmSource = Bytes | WebAssembly.Module | Response | URL | string;

/** The levels encode() takes: zebtool's --fast, nothing and --best. */
export type Level = 'fast' | 'default' | 'best';

/** Loads zeb.wasm; resolves at once when it is loaded already. */
export function init(source?: WasmSource): Promise<void>;
/** Loads zeb.wasm at once from its bytes or a compiled module (an AudioWorklet cannot fetch). */
export function initSync(source: Bytes | WebAssembly.Module): void;
/** True once init() or initSync() has loaded zeb.wasm. */
export function ready(): boolean;

/** Samples per channel in a full frame. */
export const FRAME_SAMPLES: number;
export const MAX_CHANNELS: number;
export const MAX_SAMPLE_RATE: number;
/** zeb.h's numeric constants by name, without the ZEB_ prefix. */
export const HEADER: Readonly<Record<string, number>> & {
  readonly FRAME_SAMPLES: number;
  readonly MAX_CHANNELS: number;
  readonly MAX_SAMPLE_RATE: number;
  readonly HEADER_BYTES: number;
  readonly LENGTH_UNKNOWN: number;
};
/** zeb_status's names, indexed by value: STATUS_NAMES[8] is 'ZEB_ERROR_NOT_ZEB'. */
export const STATUS_NAMES: readonly string[];
export const LEVELS: readonly Level[];

/** A failure of the library: its status and zeb_status_text's reason. */
export class ZebError extends Error {
  constructor(status: number, what?: string);
  readonly name: 'ZebError';
  /** The zeb_status value. */
  readonly status: number;
  /** Its name in zeb.h, such as 'ZEB_ERROR_NOT_ZEB'. */
  readonly code: string;
  readonly reason: string;
}

/** One stream over a copy of its bytes. Close it when done; one left open is freed once collected. */
export class ZebStream {
  constructor(bytes: Bytes);
  readonly channels: number;
  readonly sampleRate: number;
  /** Samples per channel the stream holds; null where that cannot be known. */
  readonly frames: number | null;
  /** frames / sampleRate in seconds; null with frames. */
  readonly duration: number | null;
  /** The next sample frame of the pass; once it has ended, where it ended. */
  readonly position: number;
  /** The pass has ended (a missing, short or undecodable frame). */
  readonly ended: boolean;
  /** The pass has ended before `frames`: the stream is cut or damaged. */
  readonly short: boolean;
  /** zeb_stream_read's last status: 0, or ZEB_END's once the pass has ended. */
  readonly status: number;
  /** Up to `frames` sample frames, interleaved; fewer only where the pass ends. */
  read(frames: number): Int16Array;
  /**
   * Decodes up to `frames` sample frames into `target` from its sample frame
   * `targetOffset` (an offset into the target, not a stream position); by
   * default as many as fit. Returns how many came. Allocates nothing.
   */
  readInto(target: Int16Array, targetOffset?: number, frames?: number): number;
  /** A new pass from sample frame `frame`, 0 to frames; RangeError outside. */
  seek(frame: number): void;
  close(): void;
}

export interface DecodeOptions {
  /** Give what plays of a stream whose pass ends before its length, with short: true, instead of throwing. */
  allowShort?: boolean;
}

export interface Decoded {
  channels: number;
  sampleRate: number;
  /** Sample frames of the pass. */
  frames: number;
  /** Interleaved. */
  samples: Int16Array;
  /** The pass ended before the stream's length (only with allowShort). */
  short: boolean;
}

/** The most sample frames `size` bytes of a stream of `channels` channels can hold. */
export function maxFramesIn(size: number, channels: number): number;

/** One whole pass. Throws ZebError for nothing to play and, unless allowShort, for a short pass. */
export function decode(bytes: Bytes, options?: DecodeOptions): Decoded;

/** A ZEB stream of interleaved 16-bit samples: the bytes zebtool encode writes at the same level. */
export function encode(samples: Int16Array, channels: number, sampleRate: number, level?: Level): Uint8Array;
