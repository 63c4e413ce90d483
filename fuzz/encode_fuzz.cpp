// The encoder with any samples, channel count, search and thread count.
// Beyond the sanitizers it checks the encoder's contract: the stream
// decodes, in the plain decoder and the fast one, to exactly the
// reconstruction the encoder reported; Fast writes the exhaustive
// search's bytes; the searches that code frames on their own write the
// same bytes on one thread as on several.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "libzeb/common/probe.h"
#include "libzeb/decode/frame_decoder.h"
#include "libzeb/encode/stream_encoder.h"
#include "libzeb/yardsticks/any_search.h"
#include "libzeb/yardsticks/frame_decoder_reference.h"

namespace
{

using Decoder = uint32_t (*)(const uint8_t*, uint32_t, StreamInfo*, int16_t*, uint32_t*);

// Every frame slot as a player reads it; aborts on any refusal.
std::vector<int16_t> decode_all(const std::vector<uint8_t>& stream, Decoder decode)
{
    StreamInfo info{};
    if (probe_stream(stream.data(), &info) != STREAM_HEADER_BYTES)
        std::abort();
    std::vector<int16_t> out;
    std::vector<int16_t> frame(size_t{FRAME_SAMPLES} * info.channels);
    const uint32_t full = max_frame_size(info.channels);
    for (size_t at = STREAM_HEADER_BYTES; at < stream.size(); at += full) {
        const uint32_t size = static_cast<uint32_t>(std::min<size_t>(full, stream.size() - at));
        uint32_t n = 0;
        if (decode(stream.data() + at, size, &info, frame.data(), &n) == 0)
            std::abort();
        out.insert(out.end(), frame.begin(), frame.begin() + size_t{n} * info.channels);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < ENCODE_PREFIX_BYTES)
        return -1;
    const uint32_t channels = 1 + (data[0] & 7);
    const auto search = static_cast<EncoderSearch>(data[1] % 4);
    const uint32_t threads = 1 + (data[2] & 3);
    const size_t values = (size - ENCODE_PREFIX_BYTES) / 2;
    const uint32_t samples =
        static_cast<uint32_t>(std::min<size_t>(values / channels, encode_max_samples(channels)));
    if (samples == 0)
        return -1;
    std::vector<int16_t> pcm(size_t{samples} * channels);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(get_be(data + ENCODE_PREFIX_BYTES + 2 * i, 2));

    std::vector<uint8_t> stream;
    std::vector<int16_t> recon;
    if (!encode_stream_with(pcm.data(), samples, channels, 44100, &stream, &recon, search, threads))
        std::abort();
    if (recon.size() != pcm.size() || decode_all(stream, decode_frame_reference) != recon ||
        decode_all(stream, decode_frame) != recon)
        std::abort();

    std::vector<uint8_t> other;
    if (search == EncoderSearch::Fast) {
        encode_stream_with(pcm.data(), samples, channels, 44100, &other, nullptr,
                           EncoderSearch::Exhaustive);
        if (other != stream)
            std::abort();
    } else if (!search_chains_frames(search) && threads > 1) {
        encode_stream_with(pcm.data(), samples, channels, 44100, &other, nullptr, search, 1);
        if (other != stream)
            std::abort();
    }
    return 0;
}
