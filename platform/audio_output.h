// The sound card side of playback: a device that pulls interleaved 32-bit
// float samples from a callback on a thread of its own.
#pragma once

#include <cstdint>

#include "platform/audio_rates.h"

// Called on the output's thread, never on the caller's, for `frames`
// sample frames of `channels` interleaved samples each.
using AudioCallback = void (*)(float* buffer, int32_t frames, int32_t channels, void* user);

struct AudioOutputDesc {
    uint32_t sample_rate;
    uint32_t channels;
    AudioCallback callback;
    void* user;
};

// Opens the default output device for exactly this rate and channel count
// and starts calling back at once. Returns false, having printed nothing
// and holding nothing, when there is no device or it refuses the format;
// rates audio_output_serves_rate refuses count as refused.
bool audio_output_setup(const AudioOutputDesc* desc);

// Stops the device; when it returns no callback runs any more. Does
// nothing unless set-up succeeded.
void audio_output_shutdown();
