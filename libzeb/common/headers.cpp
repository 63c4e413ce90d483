/*
 * Packs each header into one big-endian 64-bit word and unpacks it by shift and mask, checking no
 * values.
 */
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
    // Shifting by 32 leaves the channel byte above the rate, so the mask drops it: 0x0200ac44
    // gives 0xac44, or 44100.
    return {static_cast<uint32_t>(word >> 56), static_cast<uint32_t>(word >> 32) & MAX_SAMPLE_RATE,
            static_cast<uint32_t>(word >> 16) & 0xffff, static_cast<uint32_t>(word) & 0xffff};
}

void write_frame_header(uint8_t* out, const FrameHeader& header)
{
    // Unmasked, 65536 samples would spill into the lowest bit of the rate.
    write_be64(out, (static_cast<uint64_t>(header.channels & 0xff) << 56) |
                        (static_cast<uint64_t>(header.sample_rate & MAX_SAMPLE_RATE) << 32) |
                        (static_cast<uint64_t>(header.samples & 0xffff) << 16) |
                        (header.size & 0xffff));
}
