// zebtool's reading of ZEB files (tools/zeb_reader) over any file contents:
// open, then one whole pass frame by frame, as `zebtool decode` and `info`
// do it. The pass must end within the frame slots the file has, no frame
// may claim more samples than a full frame holds, and the pass measured
// from the frame headers alone must be the one decoded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/memory_file.h"
#include "tools/zeb_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = write_memory_file(data, size);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    ZebReader reader;
    std::string why;
    if (!zeb_reader_open(&reader, path, &why)) {
        if (why.empty())
            std::abort();
        return 0;
    }
    const uint32_t channels = reader.reader_info.channels;
    if (channels == 0 || channels > MAX_CHANNELS || reader.reader_file_size != size)
        std::abort();

    // Exactly the room the reader asks for, so ASan sees any write beyond.
    const size_t room = size_t{FRAME_SAMPLES} * channels;
    auto* pcm = static_cast<int16_t*>(std::malloc(room * sizeof(int16_t)));
    const uint64_t slots = zeb_reader_frame_slots(&reader);
    // The length a decode announces before it decodes anything.
    uint32_t measured_frames = 0;
    uint64_t measured_samples = 0;
    if (!zeb_reader_measure_pass(&reader, &measured_frames, &measured_samples))
        std::abort();
    uint64_t frames = 0;
    uint64_t samples = 0;
    for (;;) {
        bool read_error = true;
        const uint32_t got = zeb_reader_next(&reader, pcm, &read_error);
        if (read_error)
            std::abort();
        if (got == 0)
            break;
        if (got > FRAME_SAMPLES || ++frames > slots || reader.reader_frame_index != frames)
            std::abort();
        samples += got;
    }
    if (frames != measured_frames || samples != measured_samples)
        std::abort();
    // `zebtool info` reports where the pass stopped from this offset.
    if (reader.reader_offset != STREAM_HEADER_BYTES + frames * max_frame_size(channels))
        std::abort();
    std::free(pcm);
    zeb_reader_close(&reader);
    return 0;
}
