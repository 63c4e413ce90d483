// The node that plays a stream in any BaseAudioContext, live or offline.
const WORKLET = new URL('./player-worklet.mjs', import.meta.url);
const loaded = new WeakSet();

// `wasm`: zeb.wasm's bytes, compiled again on the audio thread, where
// nothing can be fetched. `bytes`: the stream's, copied to that thread.
export async function createPlayerNode(context, { wasm, bytes, channels }) {
  if (!loaded.has(context)) {
    await context.audioWorklet.addModule(WORKLET);
    loaded.add(context);
  }
  return new AudioWorkletNode(context, 'zeb-player', {
    numberOfInputs: 0,
    numberOfOutputs: 1,
    outputChannelCount: [channels],
    processorOptions: { wasm, bytes },
  });
}
