// zeb_stream_decode_all, zebtool decode's way through a stream, against
// decode_frame on each slot as a player reads it: for any bytes and thread
// count, the pass it hands out is the slots' samples up to the first slot
// that yields none, and the stream ends right after them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "libzeb/common/frame_slots.h"
#include "libzeb/decode/frame_decoder.h"
#include "libzeb/stream/stream.h"

namespace
{

struct Pass {
    uint32_t channels;
    std::vector<int16_t> pcm;
};

int write_pcm(void* user, const int16_t* pcm, size_t frames)
{
    Pass* pass = static_cast<Pass*>(user);
    pass->pcm.insert(pass->pcm.end(), pcm, pcm + frames * pass->channels);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < PASS_PREFIX_BYTES)
        return -1;
    const uint32_t threads = 1 + (data[5] & 3);
    // The bytes after the prefix are the frames of a stream, behind a
    // file header (whose count the pass does not go by, but a stream
    // announces some); exactly sized, so a read past their end is reported.
    const size_t stream_size = STREAM_HEADER_BYTES + size - PASS_PREFIX_BYTES;
    auto* whole = static_cast<uint8_t*>(std::malloc(stream_size));
    zeb_write_header(whole, 1);
    std::memcpy(whole + STREAM_HEADER_BYTES, data + PASS_PREFIX_BYTES, size - PASS_PREFIX_BYTES);
    zeb_stream* s = nullptr;
    if (zeb_stream_open_memory(whole, stream_size, nullptr, &s) != ZEB_OK) {
        std::free(whole);
        return 0;
    }
    const StreamInfo before = s->info;
    Pass pass{before.channels, {}};
    if (zeb_stream_decode_all(s, threads, write_pcm, &pass) != ZEB_OK)
        std::abort();
    if (std::memcmp(&s->info, &before, sizeof before) != 0)
        std::abort();
    const uint64_t offset = frame_offset(s->info.channels, s->next_frame);
    zeb_stream_close(s);

    const uint8_t* stream = whole + STREAM_HEADER_BYTES;
    const size_t frames_size = stream_size - STREAM_HEADER_BYTES;
    const StreamInfo info = before;
    std::vector<int16_t> expected;
    std::vector<int16_t> pcm(size_t{FRAME_SAMPLES} * info.channels);
    const size_t slot_bytes = max_frame_size(info.channels);
    size_t at = 0;
    for (; at < frames_size; at += slot_bytes) {
        const size_t left = std::min(frames_size - at, slot_bytes);
        auto* slot = static_cast<uint8_t*>(std::malloc(left));
        std::memcpy(slot, stream + at, left);
        StreamInfo single = before;
        uint32_t n = 0;
        decode_frame(slot, static_cast<uint32_t>(left), &single, pcm.data(), &n);
        std::free(slot);
        if (n == 0)
            break;
        expected.insert(expected.end(), pcm.begin(), pcm.begin() + n * info.channels);
    }
    if (pass.pcm != expected || offset != STREAM_HEADER_BYTES + at)
        std::abort();
    std::free(whole);
    return 0;
}
