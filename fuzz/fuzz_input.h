// How the fuzz targets read their inputs, shared with the corpus generator
// so the seeds it writes mean what the targets expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libzeb/common/stream_layout.h"

// decode target: channels (u8) | sample rate (u32) | buffer length (u24) |
// buffer bytes. A length of 0 means "the rest of the input"; a length beyond
// the rest pads the buffer with zeros, so long buffers cost short inputs.
inline constexpr size_t DECODE_PREFIX_BYTES = 8;
inline constexpr uint32_t DECODE_MAX_LENGTH = 1u << 17;

// player target: PLAYER_OPS two-byte operations, then the file contents.
//   b0 < 0x40:  fill b1 frames
//   b0 < 0x7f:  fill (((b0 & 0x1f) << 8) | b1) frames, up to 8191
//   b0 = 0x7f:  fill -b1 frames (0 or fewer: nothing may be written)
//   b0 = 0xfe:  seek to INT32_MIN;  b0 = 0xff: seek to INT32_MAX
//   otherwise:  seek to (((b0 & 0x7f) << 8) | b1) - 0x4000
// Fills stop growing once PLAYER_FRAME_BUDGET frames have been asked for.
inline constexpr size_t PLAYER_OPS = 16;
inline constexpr int32_t PLAYER_FRAME_BUDGET = 4 * FRAME_SAMPLES;
inline constexpr size_t PLAYER_PREFIX_BYTES = 2 * PLAYER_OPS;

inline void put_be(uint8_t* out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[i] = static_cast<uint8_t>(value);
}

inline uint64_t get_be(const uint8_t* in, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | in[i];
    return value;
}

// The codec targets' inputs begin with the stream description they decode
// with: channels (u8) | sample rate (u32).
inline void put_stream_description(uint8_t* out, uint32_t channels, uint32_t sample_rate)
{
    out[0] = static_cast<uint8_t>(channels);
    put_be(out + 1, sample_rate, 4);
}

// The rest of the record is a fixed pattern rather than zeros, so a state
// the decoder must leave alone is seen to be left alone.
inline StreamInfo get_stream_description(const uint8_t* in)
{
    StreamInfo info;
    std::memset(&info, 0x3c, sizeof info);
    info.channels = in[0];
    info.sample_rate = static_cast<uint32_t>(get_be(in + 1, 4));
    return info;
}

// decode_frames target: channels (u8) | sample rate (u32) | job count - 1
// (low 4 bits of a u8) | 16 buffer lengths (u16; 0 means a full frame of the
// channels given) | bytes. The buffers are cut one after the other from the
// bytes, starting over at their beginning when they run out, so one frame
// can feed a whole batch.
inline constexpr size_t BATCH_MAX_JOBS = 16;
inline constexpr size_t BATCH_PREFIX_BYTES = 6 + 2 * BATCH_MAX_JOBS;

// decode_slots target: channels (u8, taken modulo 10 so one beyond
// MAX_CHANNELS is the largest) | sample rate (u32) | threads - 1 (low 2 bits)
// | slot count (low 5 bits) | the stream bytes the slots are cut from.
inline constexpr size_t SLOTS_PREFIX_BYTES = 7;

// decode_pass target: channels (u8; beyond 1 to MAX_CHANNELS, 1 + the value
// modulo MAX_CHANNELS) |
// sample rate (u32) | decoding workers (low 2 bits) | the output's byte
// position / 2 (u8) | the stream bytes after the header. The same layout
// as the decode_slots target's, so the two share their seeds.
inline constexpr size_t PASS_PREFIX_BYTES = SLOTS_PREFIX_BYTES;

// encode target: channels - 1 (low 3 bits) | search (u8, modulo the four)
// | threads - 1 (low 2 bits) | big-endian 16-bit samples, interleaved: at
// most ENCODE_MAX_SAMPLES per channel (two frames, the second short) and
// ENCODE_MAX_VALUES in all, so that the slowest search on eight channels
// stays well within a run's time limit under the sanitizers.
inline constexpr size_t ENCODE_PREFIX_BYTES = 3;
inline constexpr uint32_t ENCODE_MAX_SAMPLES = FRAME_SAMPLES + 300;
inline constexpr uint32_t ENCODE_MAX_VALUES = 2 * ENCODE_MAX_SAMPLES;

inline uint32_t encode_max_samples(uint32_t channels)
{
    return ENCODE_MAX_VALUES / channels < ENCODE_MAX_SAMPLES ? ENCODE_MAX_VALUES / channels
                                                             : ENCODE_MAX_SAMPLES;
}

// lying_source target: mode (u8: reader = value % 3, frame runs, whole
// frames or decode_all; 4: the source seeks; 8: a sample seek first) |
// size told (u8, % 8: the truth, none, more, INT64_MAX, -2, 2^40,
// INT64_MIN, one less) | sample seek target / 7 (u24) | LIE_READS lies of
// three bytes: read call (% 32), kind (% the kinds), argument | the seek
// call that fails (% 8, 0 for none) | the stream bytes.
inline constexpr size_t LIE_READS = 4;
inline constexpr size_t LIE_PREFIX_BYTES = 6 + 3 * LIE_READS;
