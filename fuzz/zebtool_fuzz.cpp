// zebtool's reading of ZEB files (tools/zeb_reader) over any file contents:
// open, then one whole pass frame by frame, as `zebtool decode` and `info`
// do it. The pass must end within the frame slots the file has, no frame
// may claim more samples than a full frame holds, and the pass measured
// from the frame headers alone must be the one decoded. The same bytes
// through a pipe, read front to back, must give the same pass and the
// same end of input.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fuzz/memory_file.h"
#include "tools/zeb_reader.h"

namespace
{

struct PassSeen {
    bool opened;
    uint32_t channels;
    uint64_t frames;
    uint64_t samples;
    uint64_t stop_offset; // where the pass stopped
    uint64_t end;         // where the input ended, as zeb_reader_find_end says
};

PassSeen play_pass(const std::string& path, size_t size, bool seekable)
{
    PassSeen seen{};
    ZebReader reader;
    std::string why;
    if (!zeb_reader_open(&reader, path, &why)) {
        if (why.empty())
            std::abort();
        return seen;
    }
    seen.opened = true;
    seen.channels = reader.reader_info.channels;
    if (seen.channels == 0 || seen.channels > MAX_CHANNELS || reader.reader_seekable != seekable ||
        (seekable && reader.reader_file_size != size))
        std::abort();

    // Exactly the room the reader asks for, so ASan sees any write beyond.
    const size_t room = size_t{FRAME_SAMPLES} * seen.channels;
    auto* pcm = static_cast<int16_t*>(std::malloc(room * sizeof(int16_t)));
    const uint64_t step = max_frame_size(seen.channels);
    const uint64_t slots = (size - STREAM_HEADER_BYTES + step - 1) / step;
    // The length a decode announces before it decodes anything.
    uint32_t measured_frames = 0;
    uint64_t measured_samples = 0;
    if (seekable && !zeb_reader_measure_pass(&reader, &measured_frames, &measured_samples))
        std::abort();
    for (;;) {
        bool read_error = true;
        const uint32_t got = zeb_reader_next(&reader, pcm, &read_error);
        if (read_error)
            std::abort();
        if (got == 0)
            break;
        if (got > FRAME_SAMPLES || ++seen.frames > slots ||
            reader.reader_frame_index != seen.frames)
            std::abort();
        seen.samples += got;
    }
    if (seekable && (seen.frames != measured_frames || seen.samples != measured_samples))
        std::abort();
    seen.stop_offset = reader.reader_offset;
    // `zebtool info` reports where the pass stopped from this offset.
    if (seen.stop_offset != STREAM_HEADER_BYTES + seen.frames * step)
        std::abort();
    if (!zeb_reader_find_end(&reader, &seen.end) || seen.end != size)
        std::abort();
    std::free(pcm);
    zeb_reader_close(&reader);
    return seen;
}

// The bytes in a pipe whose writing end is closed, reached by a path the
// way a FIFO would be; -1 when they do not fit its buffer.
int pipe_holding(const uint8_t* data, size_t size)
{
    int ends[2];
    if (pipe(ends) != 0)
        std::abort();
    const int capacity = fcntl(ends[1], F_GETPIPE_SZ);
    if (capacity < 0 || size > static_cast<size_t>(capacity)) {
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    if (size > 0 && write(ends[1], data, size) != static_cast<ssize_t>(size))
        std::abort();
    close(ends[1]);
    return ends[0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = write_memory_file(data, size);
    const PassSeen from_file = play_pass("/proc/self/fd/" + std::to_string(fd), size, true);

    const int pipe_fd = pipe_holding(data, size);
    if (pipe_fd < 0)
        return 0;
    const PassSeen from_pipe = play_pass("/proc/self/fd/" + std::to_string(pipe_fd), size, false);
    close(pipe_fd);
    if (from_pipe.opened != from_file.opened || from_pipe.frames != from_file.frames ||
        from_pipe.samples != from_file.samples || from_pipe.stop_offset != from_file.stop_offset)
        std::abort();
    return 0;
}
