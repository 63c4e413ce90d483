// decode_slots, which shares consecutive frame slots out among threads,
// against decode_frame on each slot as a player reads it: the same samples
// in the same places and the same counts, for any bytes and thread count.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/decode_room.h"
#include "fuzz/fuzz_input.h"
#include "libzeb/decode/frame_decoder.h"
#include "libzeb/decode/parallel_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < SLOTS_PREFIX_BYTES)
        return -1;
    StreamInfo info = get_stream_description(data);
    info.channels %= MAX_CHANNELS + 2;
    const uint32_t threads = 1 + (data[5] & 3);
    const uint32_t count = data[6] & 31;
    const size_t stream_size = size - SLOTS_PREFIX_BYTES;
    // Exactly sized, so a slot read past the end of the stream is reported.
    auto* stream = static_cast<uint8_t*>(std::malloc(std::max<size_t>(stream_size, 1)));
    std::memcpy(stream, data + SLOTS_PREFIX_BYTES, stream_size);

    const size_t slot_samples = size_t{FRAME_SAMPLES} * info.channels;
    const size_t room = slot_samples * count;
    std::vector<int16_t> pcm(room, UNWRITTEN);
    std::vector<uint32_t> frame_samples(count, 12345);
    const StreamInfo before = info;
    decode_slots(&info, stream, stream_size, count, threads, pcm.data(), frame_samples.data());
    if (std::memcmp(&info, &before, sizeof info) != 0)
        std::abort();

    std::vector<int16_t> expected(room, UNWRITTEN);
    const size_t slot_bytes = max_frame_size(info.channels);
    for (uint32_t k = 0; k < count; ++k) {
        const size_t at = k * slot_bytes;
        const size_t left = at < stream_size ? std::min(stream_size - at, slot_bytes) : 0;
        // Each slot in a block of its own, to catch a read past its end.
        auto* slot = static_cast<uint8_t*>(std::malloc(std::max<size_t>(left, 1)));
        std::memcpy(slot, stream + std::min(at, stream_size), left);
        StreamInfo single = before;
        uint32_t n = 0;
        decode_frame(slot, static_cast<uint32_t>(left), &single, expected.data() + k * slot_samples,
                     &n);
        std::free(slot);
        if (frame_samples[k] != n)
            std::abort();
    }
    if (pcm != expected)
        std::abort();
    std::free(stream);
    return 0;
}
