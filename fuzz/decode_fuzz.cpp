// decode_frame with any stream description and any buffer length. The
// buffer and the output are heap blocks of exactly the size in play, so a
// read or write past either is an ASan report. Beyond the sanitizers it
// checks the decoder's contract: a refusal changes nothing, an accepted
// frame writes exactly its samples and reports the bytes it occupies, and
// the fast decoder agrees with the plain one in every sample and state.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fuzz/decode_room.h"
#include "fuzz/fuzz_input.h"
#include "libzeb/decode/frame_decoder.h"
#include "libzeb/yardsticks/frame_decoder_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < DECODE_PREFIX_BYTES)
        return -1;
    StreamInfo info = get_stream_description(data);
    const size_t rest = size - DECODE_PREFIX_BYTES;
    uint32_t length = static_cast<uint32_t>(get_be(data + 5, 3));
    if (length == 0)
        length = static_cast<uint32_t>(std::min<size_t>(rest, DECODE_MAX_LENGTH));
    length = std::min(length, DECODE_MAX_LENGTH);

    // malloc(0) may give null; one byte keeps the pointer valid while the
    // length passed stays 0.
    auto* bytes = static_cast<uint8_t*>(std::malloc(std::max<uint32_t>(length, 1)));
    const size_t copied = std::min<size_t>(rest, length);
    std::memcpy(bytes, data + DECODE_PREFIX_BYTES, copied);
    std::memset(bytes + copied, 0, length - copied);

    const size_t room = decode_room(bytes, length, info.channels);
    int16_t* samples = unwritten_block(room);

    const StreamInfo before = info;
    uint32_t frame_samples = 12345;
    const uint32_t used = decode_frame(bytes, length, &info, samples, &frame_samples);

    int16_t* expected = unwritten_block(room);
    StreamInfo expected_info = before;
    uint32_t expected_samples = 12345;
    const uint32_t expected_used =
        decode_frame_reference(bytes, length, &expected_info, expected, &expected_samples);
    if (used != expected_used || frame_samples != expected_samples ||
        std::memcmp(&info, &expected_info, sizeof info) != 0 ||
        !std::equal(samples, samples + room, expected))
        std::abort();
    std::free(expected);

    if (used == 0) {
        if (frame_samples != 0 || std::memcmp(&info, &before, sizeof info) != 0)
            std::abort();
        if (std::any_of(samples, samples + room, [](int16_t s) { return s != UNWRITTEN; }))
            std::abort();
    } else {
        const uint32_t n = claimed_samples(bytes, length);
        const uint32_t stated = (bytes[6] << 8) | bytes[7];
        if (frame_samples != n || used != frame_size_for(info.channels, n) || used > stated ||
            stated > length || info.channels != before.channels ||
            info.sample_rate != before.sample_rate || bytes[0] != info.channels)
            std::abort();
        if (info.channels > MAX_CHANNELS)
            std::abort();
        // Predictor states beyond the stream's channels are never touched.
        for (uint32_t c = info.channels; c < MAX_CHANNELS; ++c)
            if (std::memcmp(&info.lms[c], &before.lms[c], sizeof info.lms[c]) != 0)
                std::abort();
        // Samples past the frame's own stay as they were. Those inside may
        // legitimately equal the marker, so only the tail is checked.
        const size_t written = size_t{n} * info.channels;
        if (written > room)
            std::abort();
        if (std::any_of(samples + written, samples + room,
                        [](int16_t s) { return s != UNWRITTEN; }))
            std::abort();
    }
    std::free(samples);
    std::free(bytes);
    return 0;
}
