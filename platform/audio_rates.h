// The sample rates the audio output serves, apart from the output itself
// so that tools describing a stream can say whether it would play without
// depending on the sound library.
#pragma once

#include <cstdint>

// Closing the device waits for the buffers in flight to drain, one to two
// buffer lengths of AUDIO_OUTPUT_FRAMES (measured with SDL's real-time
// paced disk driver: 0.10-0.13 s at 44100 Hz, 0.54-0.69 s at 8000 Hz,
// 1.35 s at 4000 Hz, and at 1 Hz more than half an hour). The lower bound
// keeps `q` under a second; the upper one is the highest rate sound
// hardware runs at, beyond which the device would only resample.
inline constexpr uint32_t AUDIO_OUTPUT_MIN_RATE = 8000;
inline constexpr uint32_t AUDIO_OUTPUT_MAX_RATE = 384000;
inline constexpr int32_t AUDIO_OUTPUT_FRAMES = 2048;

inline constexpr bool audio_output_serves_rate(uint32_t rate)
{
    return rate >= AUDIO_OUTPUT_MIN_RATE && rate <= AUDIO_OUTPUT_MAX_RATE;
}
