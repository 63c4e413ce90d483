// The lines rurivaz prints, word for word, for the page to show.
import { FRAME_SAMPLES } from './zeb.mjs';

export const CONTROLS_LINE = 'Controls: [x] rewind / [c] skip / [q] quit';

// `samplesPerChannel` null: a stream that cannot say its length.
export function summaryLine(name, channels, sampleRate, samplesPerChannel) {
  if (samplesPerChannel === null)
    return `${name}: channels: ${channels}, samplerate: ${sampleRate} hz, ` +
      'samples per channel: unknown, duration: unknown';
  // Whole seconds, the fraction dropped, as the console player's unsigned division.
  const seconds = Math.floor(samplesPerChannel / sampleRate);
  return `${name}: channels: ${channels}, samplerate: ${sampleRate} hz, ` +
    `samples per channel: ${samplesPerChannel}, duration: ${seconds} sec`;
}

export function failureLine(name) {
  return `Failed to load ${name}`;
}

// C's "%.2f": the double's exact value rounded to hundredths, an exact tie
// to the even neighbour. toFixed would round a tie such as 0.125 up.
export function fixed2(value) {
  if (!Number.isFinite(value))
    return String(value);
  const negative = value < 0 || Object.is(value, -0);
  const bits = new DataView(new ArrayBuffer(8));
  bits.setFloat64(0, Math.abs(value));
  const high = bits.getUint32(0);
  const exponentBits = (high >>> 20) & 0x7ff;
  let mantissa = (BigInt(high & 0xfffff) << 32n) | BigInt(bits.getUint32(4));
  if (exponentBits !== 0)
    mantissa |= 1n << 52n;
  const exponent = (exponentBits === 0 ? 1 : exponentBits) - 1075;
  // value * 100 = mantissa * 100 * 2^exponent, rounded half to even.
  let hundredths;
  const scaled = mantissa * 100n;
  if (exponent >= 0) {
    hundredths = scaled << BigInt(exponent);
  } else {
    const denominator = 1n << BigInt(-exponent);
    hundredths = scaled / denominator;
    const twice = 2n * (scaled % denominator);
    if (twice > denominator || (twice === denominator && hundredths % 2n === 1n))
      hundredths += 1n;
  }
  const digits = hundredths.toString().padStart(3, '0');
  return `${negative ? '-' : ''}${digits.slice(0, -2)}.${digits.slice(-2)}`;
}

// " %6.2f / %.2f sec": play position and length in seconds.
export function progressLine(position, sampleRate, samplesPerChannel) {
  const now = fixed2(position / sampleRate).padStart(6, ' ');
  const length = samplesPerChannel === null ? 'unknown' : fixed2(samplesPerChannel / sampleRate);
  return ` ${now} / ${length} sec`;
}

// The page's own words where the console player has none: a pass that
// ends before the stream's length, one with nothing to play, a rate the
// browser's audio does not run at.
export function shortNote(played, sampleRate, samplesPerChannel) {
  return `plays ${fixed2(played / sampleRate)} of ${fixed2(samplesPerChannel / sampleRate)} sec: ` +
    `the stream ends early, in frame ${Math.floor(played / FRAME_SAMPLES)}`;
}

export const NOTHING_NOTE = 'plays nothing: the first frame does not decode';

export function rateNote(sampleRate, error) {
  const why = error && error.message ? ` (${error.message})` : '';
  return `this browser cannot play ${sampleRate} Hz${why}`;
}
