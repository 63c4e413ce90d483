#include "libzeb/common/headers.h"

StreamHeader read_stream_header(const uint8_t* bytes)
{
    const uint64_t word = read_be64(bytes);
    return {static_cast<uint32_t>(word >> 32), static_cast<uint32_t>(word)};
}

void write_stream_header(uint8_t* out, uint32_t samples_per_channel)
{
    write_be64(out, (static_cast<uint64_t>(STREAM_MAGIC) << 32) | samples_per_channel);
}

FrameHeader read_frame_header(const uint8_t* bytes)
{
    const uint64_t word = read_be64(bytes);
    return {static_cast<uint32_t>(word >> 56), static_cast<uint32_t>(word >> 32) & MAX_SAMPLE_RATE,
            static_cast<uint32_t>(word >> 16) & 0xffff, static_cast<uint32_t>(word) & 0xffff};
}

void write_frame_header(uint8_t* out, const FrameHeader& header)
{
    write_be64(out, (static_cast<uint64_t>(header.channels & 0xff) << 56) |
                        (static_cast<uint64_t>(header.sample_rate & MAX_SAMPLE_RATE) << 32) |
                        (static_cast<uint64_t>(header.samples & 0xffff) << 16) |
                        (header.size & 0xffff));
}

uint32_t accept_frame(const uint8_t* bytes, uint32_t size, const StreamInfo* info,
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
