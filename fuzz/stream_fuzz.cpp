// The stream layer over any file contents, read as zebtool and the player
// read it: opened as a file (seekable, its size fixed at open), one whole
// pass frame by frame; then as a pipe, which must give the same pass; then
// in runs of sample frames of odd lengths, which must give the same samples.
// The pass must end within the file's frame slots, no frame may claim more
// samples than a full frame holds, the pass measured from the frame headers
// alone must be the one decoded, and the frame where it stops and the end
// of the input are what zebtool info reports. A length the header does not
// announce is settled from the file, and no pass plays beyond it.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libzeb/common/frame_slots.h"
#include "libzeb/stream/stream.h"
#include "tests/support/byte_source.h"
#include "zeb/zeb.h"

namespace
{

struct Pass {
    std::vector<int16_t> samples;
    uint32_t frames = 0;
};

zeb_stream* open_source(ByteSource* source, bool seekable)
{
    const zeb_callbacks io = source->callbacks(seekable);
    zeb_open_options options{};
    options.struct_size = sizeof options;
    options.flags = seekable ? ZEB_OPEN_FIXED_SIZE : 0;
    zeb_stream* stream = nullptr;
    const zeb_status status = zeb_stream_open_callbacks(&io, source, &options, &stream);
    if ((status == ZEB_OK) != (stream != nullptr))
        std::abort();
    return stream;
}

// One pass frame by frame into exactly the room a frame needs, so ASan sees
// any write beyond it.
Pass frame_pass(zeb_stream* stream)
{
    const zeb_info info = zeb_stream_info(stream);
    const size_t room = size_t{ZEB_FRAME_SAMPLES} * info.channels;
    auto* pcm = static_cast<int16_t*>(std::malloc(room * sizeof(int16_t)));
    Pass pass;
    for (;;) {
        uint32_t got = 0;
        const zeb_status status = zeb_stream_next_frame(stream, pcm, &got);
        if (status == ZEB_END && got == 0)
            break;
        if (status != ZEB_OK || got == 0 || got > ZEB_FRAME_SAMPLES)
            std::abort();
        ++pass.frames;
        pass.samples.insert(pass.samples.end(), pcm, pcm + size_t{got} * info.channels);
    }
    std::free(pcm);
    return pass;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteSource file{std::vector<uint8_t>(data, data + size)};
    zeb_stream* stream = open_source(&file, true);
    ByteSource pipe{file.bytes};
    zeb_stream* piped = open_source(&pipe, false);
    // Whether a stream opens depends on its first 16 bytes alone.
    if ((stream == nullptr) != (piped == nullptr))
        std::abort();
    if (!stream)
        return 0;
    const zeb_info info = zeb_stream_info(stream);
    if (info.channels == 0 || info.channels > ZEB_MAX_CHANNELS ||
        zeb_stream_size(stream) != static_cast<int64_t>(size) || !zeb_stream_can_seek(stream) ||
        zeb_stream_can_seek(piped))
        std::abort();

    uint64_t measured_samples = 0;
    if (zeb_stream_pass_length(stream, &measured_samples) != ZEB_OK)
        std::abort();
    const Pass pass = frame_pass(stream);
    if (measured_samples * info.channels != pass.samples.size())
        std::abort();
    // Where the pass stopped, as zebtool info finds it from the position.
    const uint64_t position = zeb_stream_position(stream);
    const uint64_t slots = zeb_stream_frame_slots(stream);
    if (pass.frames > slots ||
        (position + ZEB_FRAME_SAMPLES - 1) / ZEB_FRAME_SAMPLES != pass.frames ||
        stream->next_frame != pass.frames)
        std::abort();
    // A header announcing no length: the file settles one that no pass
    // exceeds; the pipe has none.
    zeb_info announced{};
    zeb_probe(data, size, &announced);
    if (announced.samples_per_channel == ZEB_LENGTH_UNKNOWN &&
        (zeb_stream_info(piped).samples_per_channel != ZEB_LENGTH_UNKNOWN ||
         pass.samples.size() > uint64_t{info.samples_per_channel} * info.channels))
        std::abort();
    if (announced.samples_per_channel != ZEB_LENGTH_UNKNOWN &&
        info.samples_per_channel != announced.samples_per_channel)
        std::abort();
    const Pass piped_pass = frame_pass(piped);
    if (piped_pass.frames != pass.frames || piped_pass.samples != pass.samples)
        std::abort();
    if (zeb_stream_seek(piped, 0) != ZEB_ERROR_SEEK)
        std::abort();
    uint64_t end = 0;
    uint64_t piped_end = 0;
    if (zeb_stream_source_end(stream, &end) != ZEB_OK ||
        zeb_stream_source_end(piped, &piped_end) != ZEB_OK || end != size || piped_end != size)
        std::abort();

    // The same pass once more in runs whose lengths come from the data.
    if (zeb_stream_seek(stream, 0) != ZEB_OK)
        std::abort();
    std::vector<int16_t> runs;
    std::vector<int16_t> run(size_t{3 * ZEB_FRAME_SAMPLES} * info.channels);
    for (size_t i = 0;; ++i) {
        const uint32_t want = 1 + (data[i % size] * 61u) % (3 * ZEB_FRAME_SAMPLES);
        uint32_t got = 0;
        const zeb_status status = zeb_stream_read(stream, run.data(), want, &got);
        if (got > want || (status == ZEB_OK) != (got == want))
            std::abort();
        runs.insert(runs.end(), run.begin(), run.begin() + size_t{got} * info.channels);
        if (status != ZEB_OK)
            break;
    }
    if (runs != pass.samples)
        std::abort();
    zeb_stream_close(piped);
    zeb_stream_close(stream);
    return 0;
}
