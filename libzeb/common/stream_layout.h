// Byte layout of a ZEB stream and the stream description passed between
// the decoder, the encoder and the player.
//
// File:   "zebf" | samples per channel (u32) | frames...
// Frame:  channels (u8) | sample rate (u24) | samples in frame (u16) |
//         frame size (u16) | per channel: 4 history + 4 weights (s16) |
//         slices: for each group of 20 samples, one 64-bit word per channel
//         (4-bit scale factor index, then twenty 3-bit residual codes).
// All integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SLICE_SAMPLES = 20;
inline constexpr uint32_t FRAME_SLICES = 256;
inline constexpr uint32_t FRAME_SAMPLES = SLICE_SAMPLES * FRAME_SLICES;
inline constexpr uint32_t MAX_CHANNELS = 8;
inline constexpr uint32_t PROBE_BYTES = 16;

inline constexpr uint32_t STREAM_HEADER_BYTES = 8;
inline constexpr uint32_t FRAME_HEADER_BYTES = 8;
inline constexpr uint32_t LMS_STATE_BYTES = 16;
inline constexpr uint32_t SLICE_BYTES = 8;
inline constexpr uint32_t STREAM_MAGIC = 0x7a656266; // "zebf"
inline constexpr uint32_t MAX_SAMPLE_RATE = 0xffffff;

struct LmsState {
    int32_t history[4]; // oldest first
    int32_t weights[4]; // 13 fractional bits; weights[i] goes with history[i]
};

struct StreamInfo {
    uint32_t channels;
    uint32_t sample_rate;
    uint32_t samples_per_channel;
    LmsState lms[MAX_CHANNELS];
};

// Size of a frame holding FRAME_SAMPLES per channel; every frame but the
// last has exactly this size, which is what makes frames seekable.
constexpr uint32_t max_frame_size(uint32_t channels)
{
    return FRAME_HEADER_BYTES + (LMS_STATE_BYTES + FRAME_SLICES * SLICE_BYTES) * channels;
}

// Byte size of a well-formed frame holding `samples` per channel.
constexpr uint32_t frame_size_for(uint32_t channels, uint32_t samples)
{
    const uint32_t groups = (samples + SLICE_SAMPLES - 1) / SLICE_SAMPLES;
    return FRAME_HEADER_BYTES + LMS_STATE_BYTES * channels + SLICE_BYTES * channels * groups;
}

inline uint64_t read_be64(const uint8_t* bytes)
{
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i)
        word = (word << 8) | bytes[i];
    return word;
}

inline void write_be64(uint8_t* bytes, uint64_t word)
{
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<uint8_t>(word);
        word >>= 8;
    }
}
