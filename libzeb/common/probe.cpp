#include "libzeb/common/probe.h"

uint32_t probe_stream(const uint8_t* bytes, StreamInfo* info)
{
    const uint64_t file_header = read_be64(bytes);
    if (static_cast<uint32_t>(file_header >> 32) != STREAM_MAGIC)
        return 0;
    const uint32_t samples_per_channel = static_cast<uint32_t>(file_header);
    if (samples_per_channel == 0)
        return 0;

    // The first frame's header carries the channel count and rate of the
    // whole stream; its sample count and size are judged by the decoder.
    const uint64_t frame_header = read_be64(bytes + STREAM_HEADER_BYTES);
    const uint32_t channels = static_cast<uint32_t>(frame_header >> 56);
    const uint32_t sample_rate = static_cast<uint32_t>(frame_header >> 32) & MAX_SAMPLE_RATE;
    if (channels == 0 || sample_rate == 0)
        return 0;

    info->channels = channels;
    info->sample_rate = sample_rate;
    info->samples_per_channel = samples_per_channel;
    return STREAM_HEADER_BYTES;
}
