// zebtool decode's pipeline against decode_frame on each slot as a player
// reads it: for any bytes, worker count and output position, the pass it
// writes is the slots' samples up to the first slot that yields none, and
// the input ends right after them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "libzeb/decode/frame_decoder.h"
#include "tools/decode_pipeline.h"

namespace
{

struct Pass {
    const uint8_t* stream; // exactly sized, so a read past its end is reported
    size_t size;
    uint32_t channels;
    size_t offset = 0;
    std::vector<int16_t> pcm;
};

bool read_slots(void* context, uint32_t count, std::vector<uint8_t>* bytes)
{
    Pass* pass = static_cast<Pass*>(context);
    const size_t at = std::min(pass->offset, pass->size);
    const size_t size =
        std::min<size_t>(size_t{count} * max_frame_size(pass->channels), pass->size - at);
    bytes->assign(pass->stream + at, pass->stream + at + size);
    return true;
}

void skip_decoded(void* context, const uint32_t* frame_samples, uint32_t count)
{
    Pass* pass = static_cast<Pass*>(context);
    for (uint32_t k = 0; k < count && frame_samples[k] > 0; ++k)
        pass->offset += max_frame_size(pass->channels);
}

bool write_pcm(void* context, const int16_t* pcm, uint64_t frames)
{
    Pass* pass = static_cast<Pass*>(context);
    pass->pcm.insert(pass->pcm.end(), pcm, pcm + frames * pass->channels);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < PASS_PREFIX_BYTES)
        return -1;
    StreamInfo info = get_stream_description(data);
    // zebtool's reader lets only streams of 1 to MAX_CHANNELS through.
    if (info.channels < 1 || info.channels > MAX_CHANNELS)
        info.channels = 1 + info.channels % MAX_CHANNELS;
    const uint32_t workers = data[5] & 3;
    const uint64_t position = uint64_t{data[6]} * 2;
    const size_t stream_size = size - PASS_PREFIX_BYTES;
    auto* stream = static_cast<uint8_t*>(std::malloc(std::max<size_t>(stream_size, 1)));
    std::memcpy(stream, data + PASS_PREFIX_BYTES, stream_size);

    Pass pass{stream, stream_size, info.channels, 0, {}};
    const StreamInfo before = info;
    const PassInput input{&info, read_slots, skip_decoded, &pass};
    const PassOutput output{write_pcm, nullptr, &pass, position};
    if (decode_pass(input, output, workers) != PassResult::DONE)
        std::abort();
    if (std::memcmp(&info, &before, sizeof info) != 0)
        std::abort();

    std::vector<int16_t> expected;
    std::vector<int16_t> pcm(size_t{FRAME_SAMPLES} * info.channels);
    const size_t slot_bytes = max_frame_size(info.channels);
    size_t at = 0;
    for (; at < stream_size; at += slot_bytes) {
        const size_t left = std::min(stream_size - at, slot_bytes);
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
    if (pass.pcm != expected || pass.offset != at)
        std::abort();
    std::free(stream);
    return 0;
}
