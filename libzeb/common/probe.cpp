#include "libzeb/common/probe.h"

#include "libzeb/common/headers.h"

uint32_t probe_stream(const uint8_t* bytes, StreamInfo* info)
{
    const StreamHeader stream = read_stream_header(bytes);
    if (stream.magic != STREAM_MAGIC)
        return 0;
    if (stream.samples_per_channel == 0)
        return 0;

    // The first frame's header carries the channel count and rate of the
    // whole stream; its sample count and size are judged by the decoder.
    const FrameHeader first = read_frame_header(bytes + STREAM_HEADER_BYTES);
    if (first.channels == 0 || first.sample_rate == 0)
        return 0;

    info->channels = first.channels;
    info->sample_rate = first.sample_rate;
    info->samples_per_channel = stream.samples_per_channel;
    return STREAM_HEADER_BYTES;
}
