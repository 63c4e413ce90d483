// decode_frames, which decodes equally long frames side by side, against
// decode_frame on each frame alone: both must agree on every job's result
// and every sample, for any mix of good, damaged and refused frames. Each
// buffer is an exactly sized heap block, so reads beyond it are reported.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fuzz/decode_room.h"
#include "fuzz/fuzz_input.h"
#include "libzeb/decode/frame_decoder.h"

namespace
{

struct Buffers {
    uint8_t* bytes;
    uint32_t size;
    size_t room;
    int16_t* batch_out;
    int16_t* single_out;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < BATCH_PREFIX_BYTES)
        return -1;
    StreamInfo info = get_stream_description(data);
    const uint32_t count = 1 + (data[5] & (BATCH_MAX_JOBS - 1));
    const uint8_t* rest = data + BATCH_PREFIX_BYTES;
    const size_t rest_size = size - BATCH_PREFIX_BYTES;

    Buffers buffers[BATCH_MAX_JOBS];
    FrameJob jobs[BATCH_MAX_JOBS];
    size_t cursor = 0;
    for (uint32_t k = 0; k < count; ++k) {
        Buffers* b = &buffers[k];
        b->size = static_cast<uint32_t>(get_be(data + 6 + 2 * k, 2));
        if (b->size == 0)
            b->size = max_frame_size(info.channels);
        b->bytes = static_cast<uint8_t*>(std::malloc(b->size));
        for (uint32_t i = 0; i < b->size; ++i) {
            if (cursor >= rest_size)
                cursor = 0;
            b->bytes[i] = rest_size ? rest[cursor++] : 0;
        }
        b->room = decode_room(b->bytes, b->size, info.channels);
        b->batch_out = unwritten_block(b->room);
        b->single_out = unwritten_block(b->room);
        jobs[k] = FrameJob{b->bytes, b->size, b->batch_out, 12345, 12345};
    }

    const StreamInfo before = info;
    decode_frames(&info, jobs, count);
    if (std::memcmp(&info, &before, sizeof info) != 0)
        std::abort();

    for (uint32_t k = 0; k < count; ++k) {
        Buffers* b = &buffers[k];
        StreamInfo single = before;
        uint32_t frame_samples = 0;
        const uint32_t used =
            decode_frame(b->bytes, b->size, &single, b->single_out, &frame_samples);
        if (jobs[k].used != used || jobs[k].frame_samples != frame_samples ||
            !std::equal(b->batch_out, b->batch_out + b->room, b->single_out))
            std::abort();
        std::free(b->single_out);
        std::free(b->batch_out);
        std::free(b->bytes);
    }
    return 0;
}
