// The output the decode targets hand to decode_frame: a heap block of
// exactly the samples it may write, so ASan reports one more.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libzeb/common/stream_layout.h"

// What the targets fill the output with, to see which samples were written.
inline constexpr int16_t UNWRITTEN = 0x5a5a;

// Samples per channel the frame header in `bytes` claims; 0 without a header.
inline uint32_t claimed_samples(const uint8_t* bytes, uint32_t size)
{
    return size >= FRAME_HEADER_BYTES ? (bytes[4] << 8) | bytes[5] : 0;
}

// The room decode_frame may use for this buffer, and not a sample more: a
// frame never holds more than its header claims, and with a buffer no longer
// than a full frame never more than FRAME_SAMPLES. A stream of more channels
// than StreamInfo has predictor states for cannot be decoded at all.
inline size_t decode_room(const uint8_t* bytes, uint32_t size, uint32_t channels)
{
    const uint32_t claimed = claimed_samples(bytes, size);
    if (channels > MAX_CHANNELS)
        return 0;
    if (size <= max_frame_size(channels))
        return size_t{std::min(claimed, FRAME_SAMPLES)} * channels;
    return size_t{claimed} * channels;
}

// `room` samples on the heap, all UNWRITTEN; a valid pointer even for 0.
inline int16_t* unwritten_block(size_t room)
{
    auto* out = static_cast<int16_t*>(std::malloc(std::max<size_t>(room, 1) * sizeof(int16_t)));
    std::fill(out, out + room, UNWRITTEN);
    return out;
}
