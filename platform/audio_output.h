// The sound card side of playback: a device that pulls interleaved 32-bit
// float samples from a callback on a thread of its own.
#pragma once

#include <cstdint>

// Called on the output's thread, never on the caller's, for `frames`
// sample frames of `channels` interleaved samples each.
using AudioCallback = void (*)(float* buffer, int32_t frames, int32_t channels, void* user);

struct AudioOutputDesc {
    uint32_t sample_rate;
    uint32_t channels;
    AudioCallback callback;
    void* user;
};

// Rates the output serves; others are refused like a missing device.
// Closing the device waits for the buffers in flight to drain, one to two
// buffer lengths of AUDIO_OUTPUT_FRAMES (measured with SDL's real-time
// paced disk driver: 0.10-0.13 s at 44100 Hz, 0.54-0.69 s at 8000 Hz,
// 1.35 s at 4000 Hz, and at 1 Hz more than half an hour). The lower bound
// keeps `q` under a second; the upper one is the highest rate sound
// hardware runs at, beyond which the device would only resample.
inline constexpr uint32_t AUDIO_OUTPUT_MIN_RATE = 8000;
inline constexpr uint32_t AUDIO_OUTPUT_MAX_RATE = 384000;
inline constexpr int32_t AUDIO_OUTPUT_FRAMES = 2048;

// Opens the default output device for exactly this rate and channel count
// and starts calling back at once. Returns false, having printed nothing
// and holding nothing, when there is no device or it refuses the format.
bool audio_output_setup(const AudioOutputDesc* desc);

// Stops the device; when it returns no callback runs any more. Does
// nothing unless set-up succeeded.
void audio_output_shutdown();
