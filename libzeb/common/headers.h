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
// Inline: the fast decoder asks it of every frame, and decoder_bench
// measured it slower through a call.
inline uint32_t accept_frame(const uint8_t* bytes, uint32_t size, const StreamInfo* info,
                             uint32_t* samples)
{
    const uint32_t channels = info->channels;
    // StreamInfo holds no predictor state beyond the eighth channel.
    if (channels == 0 || channels > MAX_CHANNELS)
        return 0;
    // The header and every channel's starting state, before anything is read.
    if (size < FRAME_HEADER_BYTES + LMS_STATE_BYTES * channels)
        return 0;
    const FrameHeader header = read_frame_header(bytes);
    // A frame of another stream, or of none: the stream's shape is fixed by
    // its first frame.
    if (header.channels != channels)
        return 0;
    if (header.sample_rate != info->sample_rate)
        return 0;
    if (header.size > size)
        return 0;
    // Every slice the samples need must lie within the frame's own size.
    // This also bounds samples * channels by what those slices hold, and
    // keeps samples <= FRAME_SAMPLES whenever size <= max_frame_size.
    const uint32_t used = frame_size_for(channels, header.samples);
    if (used > header.size)
        return 0;
    *samples = header.samples;
    return used;
}
