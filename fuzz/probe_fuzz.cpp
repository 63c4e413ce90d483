// probe_stream on any 16 bytes: it must accept exactly the heads that carry
// the magic, a length and a channel count and rate that are not 0, and must
// leave the predictor states alone.
#include <cstdlib>
#include <cstring>

#include "libzeb/common/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < PROBE_BYTES)
        return -1;
    // An exactly sized heap copy: any read past the 16 bytes is an ASan report.
    auto* bytes = static_cast<uint8_t*>(std::malloc(PROBE_BYTES));
    std::memcpy(bytes, data, PROBE_BYTES);

    StreamInfo info;
    std::memset(&info, 0xa5, sizeof info);
    StreamInfo before = info;
    const uint32_t offset = probe_stream(bytes, &info);

    const bool magic = std::memcmp(bytes, "zebf", 4) == 0;
    const uint32_t length = static_cast<uint32_t>(read_be64(bytes));
    const uint32_t channels = bytes[8];
    const uint32_t rate = (uint32_t{bytes[9]} << 16) | (uint32_t{bytes[10]} << 8) | bytes[11];
    const bool playable = magic && length != 0 && channels != 0 && rate != 0;
    if (offset != (playable ? STREAM_HEADER_BYTES : 0))
        std::abort();
    if (playable && (info.channels != channels || info.sample_rate != rate ||
                     info.samples_per_channel != length))
        std::abort();
    if (std::memcmp(info.lms, before.lms, sizeof info.lms) != 0)
        std::abort();
    std::free(bytes);
    return 0;
}
