// A 16-bit PCM WAV file of interleaved samples, little-endian whatever the
// machine.
export function wavBytes(samples, channels, sampleRate) {
  const dataBytes = samples.length * 2;
  const out = new ArrayBuffer(44 + dataBytes);
  const view = new DataView(out);
  const ascii = (offset, text) => {
    for (let i = 0; i < text.length; i++)
      view.setUint8(offset + i, text.charCodeAt(i));
  };
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + dataBytes, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, channels, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * channels * 2, true);
  view.setUint16(32, channels * 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, dataBytes, true);
  if (new Uint8Array(new Uint16Array([1]).buffer)[0] === 1) {
    new Int16Array(out, 44).set(samples);
  } else {
    for (let i = 0; i < samples.length; i++)
      view.setInt16(44 + 2 * i, samples[i], true);
  }
  return new Uint8Array(out);
}
