// Where the frames of a stream lie, for the library's readers of whole
// streams: the pass, bulk decoding and the frame-level calls of zeb.h.
// Every frame but the last is exactly max_frame_size(channels) long, so
// frame k has a fixed place, and a reader takes a whole frame's worth from
// it whatever the frame states.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libzeb/common/stream_layout.h"

// Byte offset of frame k from the start of the stream.
constexpr uint64_t frame_offset(uint32_t channels, uint64_t k)
{
    return STREAM_HEADER_BYTES + k * max_frame_size(channels);
}

// Frame slots a stream of `stream_bytes` bytes has room for, the last
// possibly short.
constexpr uint64_t frame_slots(uint32_t channels, uint64_t stream_bytes)
{
    if (stream_bytes <= STREAM_HEADER_BYTES)
        return 0;
    const uint64_t frame = max_frame_size(channels);
    return (stream_bytes - STREAM_HEADER_BYTES + frame - 1) / frame;
}

// Slot k of a block of consecutive slots held in `size` bytes: where it
// starts in the block and how many of the bytes are its own (fewer for the
// last, none past the end).
struct SlotSpan {
    size_t at;
    uint32_t length;
};

constexpr SlotSpan slot_span(uint32_t channels, size_t size, uint64_t k)
{
    const size_t stride = max_frame_size(channels);
    const size_t at = static_cast<size_t>(k) * stride;
    if (at >= size)
        return {size, 0};
    const size_t left = size - at;
    return {at, static_cast<uint32_t>(left < stride ? left : stride)};
}

// How many frames of a decoded block continue the pass: one pass ends at
// the first frame that yields no samples.
constexpr uint32_t frames_in_pass(const uint32_t* frame_samples, uint32_t count)
{
    uint32_t frames = 0;
    while (frames < count && frame_samples[frames] > 0)
        ++frames;
    return frames;
}
