// The two headers of a stream, read and written here alone: the file
// header that opens it and the header that opens each frame (layout in
// stream_layout.h). Whether a frame is taken is decided here too, so the
// probe, both decoders, the measuring of a pass and the encoder cannot
// come to disagree about a field.
#pragma once

#include "libzeb/common/stream_layout.h"

// "zebf" | samples per channel (u32)
struct StreamHeader {
    uint32_t magic;
    uint32_t samples_per_channel;
};

// channels (u8) | sample rate (u24) | samples per channel (u16) | frame size (u16)
struct FrameHeader {
    uint32_t channels;
    uint32_t sample_rate;
    uint32_t samples;
    uint32_t size; // the frame's own statement of its bytes
};

// Read from, or write to, the STREAM_HEADER_BYTES at `bytes`.
StreamHeader read_stream_header(const uint8_t* bytes);
void write_stream_header(uint8_t* out, uint32_t samples_per_channel);

// Read from, or write to, the FRAME_HEADER_BYTES at `bytes`. Writing keeps
// only as many low bits of each field as the field has.
FrameHeader read_frame_header(const uint8_t* bytes);
void write_frame_header(uint8_t* out, const FrameHeader& header);

// Whether a decoder takes the frame at `bytes` as part of the stream in
// `info`, with `size` bytes of it at hand: returns the bytes the frame
// occupies and sets `samples` (per channel), or returns 0 and leaves
// `samples` alone. Reads the header only when `size` covers it.
uint32_t accept_frame(const uint8_t* bytes, uint32_t size, const StreamInfo* info,
                      uint32_t* samples);
