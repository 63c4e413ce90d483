// The audio thread's side of the page: decodes the stream through libzeb
// as the audio output asks for samples, loops it forever and moves as the
// keys say, just as the console player's fill and seek do.
import { initSync, ZebStream, FRAME_SAMPLES, HEADER } from './zeb.mjs';

const SEEK_STEP = 48; // frames one rewind or skip moves
const REPORTS_PER_SECOND = 25;

class ZebPlayer extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const { wasm, bytes } = options.processorOptions;
    initSync(wasm);
    this.stream = new ZebStream(bytes);
    this.channels = this.stream.channels;
    // The stream's samples per channel; one that cannot say is bounded
    // only by the header's count.
    this.length = this.stream.frames ?? HEADER.LENGTH_UNKNOWN - 1;
    this.position = 0; // the next sample frame to deliver
    this.pcm = new Int16Array(128 * this.channels);
    this.stopped = false;
    this.movedFrom = undefined;
    this.reportEvery = Math.max(1, Math.floor(sampleRate / REPORTS_PER_SECOND / 128));
    this.quanta = 0;
    // Messages arrive between two calls of process, so a seek never falls
    // inside a fill.
    this.port.onmessage = (event) => this.command(event.data);
  }

  // The start of `frame`, bounded to 0 .. length / FRAME_SAMPLES; the bound
  // itself, for a length of whole frames, ends the pass at once, so the
  // next fill starts over at frame 0.
  seekFrame(frame) {
    const last = Math.floor(this.length / FRAME_SAMPLES);
    const index = frame < 0 ? 0 : frame > last ? last : frame;
    // The report after the move says where playback was when it came.
    this.movedFrom = this.position;
    this.stream.seek(index * FRAME_SAMPLES);
    this.position = index * FRAME_SAMPLES;
    this.quanta = -1; // report after the next fill
  }

  command(message) {
    const frame = Math.floor(this.position / FRAME_SAMPLES);
    switch (message.type) {
    case 'rewind': this.seekFrame(frame - SEEK_STEP); break;
    case 'skip': this.seekFrame(frame + SEEK_STEP); break;
    case 'seek': this.seekFrame(message.frame); break;
    case 'stop':
      this.stopped = true;
      this.stream.close();
      break;
    }
  }

  read(start, count) {
    try {
      return this.stream.readInto(this.pcm, start, count);
    } catch {
      return 0; // a source in memory cannot fail to read; treat it as the end
    }
  }

  // Fills `frames` sample frames; a pass that ends starts over at frame 0,
  // and when not even frame 0 decodes the rest is silence that does not
  // count as played.
  fill(frames) {
    const channels = this.channels;
    if (this.pcm.length < frames * channels)
      this.pcm = new Int16Array(frames * channels);
    let done = 0;
    let restarted = false;
    while (done < frames) {
      const got = this.read(done, frames - done);
      done += got;
      this.position += got;
      if (got > 0) {
        restarted = false;
        continue;
      }
      if (restarted) {
        this.pcm.fill(0, done * channels, frames * channels);
        break;
      }
      this.stream.seek(0);
      this.position = 0;
      restarted = true;
    }
  }

  process(inputs, outputs) {
    if (this.stopped)
      return false;
    const out = outputs[0];
    const frames = out[0].length;
    this.fill(frames);
    const channels = this.channels;
    const pcm = this.pcm;
    for (let c = 0; c < out.length && c < channels; c++) {
      const plane = out[c];
      for (let i = 0, k = c; i < frames; i++, k += channels)
        plane[i] = pcm[k] / 32768;
    }
    if (++this.quanta >= this.reportEvery || this.quanta === 0) {
      this.quanta = 0;
      this.port.postMessage({ position: this.position, from: this.movedFrom });
      this.movedFrom = undefined;
    }
    return true;
  }
}

registerProcessor('zeb-player', ZebPlayer);
