#include "tools/zeb_reader.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "format/frame_decoder.h"
#include "format/probe.h"
#include "tools/messages.h"

namespace
{

// The input's descriptor: standard input for "-" (a copy, so closing the
// reader leaves descriptor 0 alone), else the file opened read-only. A
// folder is refused before open, which could not tell it apart anyway.
int open_input_fd(const std::string& path, std::string* why)
{
    if (path == "-") {
        const int fd = dup(STDIN_FILENO);
        if (fd < 0)
            *why = "cannot read: " + errno_text(errno);
        return fd;
    }
    struct stat st {
    };
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *why = "cannot read: " + errno_text(EISDIR);
        return -1;
    }
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        *why = "cannot open: " + errno_text(errno);
    return fd;
}

// Brings a reader that cannot seek forward to its offset: after a frame
// cut short by the end of the input the next frame's offset lies past what
// was read, and there is nothing more to read anyway. Returns false on a
// read error.
bool skip_to_offset(ZebReader* reader, bool* failed)
{
    uint8_t discard[4096];
    while (reader->reader_read_end < reader->reader_offset) {
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>(sizeof discard, reader->reader_offset - reader->reader_read_end));
        size_t got = std::min(want, reader->reader_carry.size());
        reader->reader_carry.erase(reader->reader_carry.begin(),
                                   reader->reader_carry.begin() + static_cast<ptrdiff_t>(got));
        if (got == 0)
            got = std::fread(discard, 1, want, reader->reader_file);
        if (got == 0) {
            *failed = std::ferror(reader->reader_file) != 0;
            return !*failed;
        }
        reader->reader_read_end += got;
    }
    return true;
}

// Reads up to `size` bytes at the reader's offset: positioned reads on a
// seekable file, the next bytes of anything else (which the reader only
// ever asks for in order).
size_t read_at_offset(ZebReader* reader, uint8_t* bytes, size_t size, bool* failed)
{
    *failed = false;
    if (reader->reader_seekable) {
        const uint64_t left = reader->reader_file_size > reader->reader_offset
                                  ? reader->reader_file_size - reader->reader_offset
                                  : 0;
        size = static_cast<size_t>(std::min<uint64_t>(size, left));
        if (fseeko(reader->reader_file, static_cast<off_t>(reader->reader_offset), SEEK_SET) != 0) {
            *failed = true;
            return 0;
        }
    } else if (reader->reader_offset < reader->reader_read_end || !skip_to_offset(reader, failed)) {
        // Going back is not reachable through the reader's own calls;
        // refuse rather than hand out the wrong bytes.
        *failed = true;
        return 0;
    } else if (reader->reader_read_end < reader->reader_offset) {
        return 0; // the input ended before the offset
    }
    size_t got = std::min(size, reader->reader_carry.size());
    std::copy_n(reader->reader_carry.begin(), got, bytes);
    reader->reader_carry.erase(reader->reader_carry.begin(),
                               reader->reader_carry.begin() + static_cast<ptrdiff_t>(got));
    got += std::fread(bytes + got, 1, size - got, reader->reader_file);
    if (got < size && std::ferror(reader->reader_file)) {
        *failed = true;
        return 0;
    }
    reader->reader_read_end = reader->reader_offset + got;
    return got;
}

} // namespace

bool zeb_reader_open(ZebReader* reader, const std::string& path, std::string* why)
{
    *reader = ZebReader{};
    const int fd = open_input_fd(path, why);
    if (fd < 0)
        return false;
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        *why = "cannot read: " + errno_text(S_ISDIR(st.st_mode) ? EISDIR : errno);
        close(fd);
        return false;
    }
    FILE* file = fdopen(fd, "rb");
    if (!file) {
        *why = "cannot read: " + errno_text(errno);
        close(fd);
        return false;
    }
    uint8_t probe[PROBE_BYTES];
    const size_t got = std::fread(probe, 1, PROBE_BYTES, file);
    if (got < PROBE_BYTES && std::ferror(file)) {
        *why = "cannot read: " + errno_text(errno);
        std::fclose(file);
        return false;
    }
    StreamInfo info{};
    if (got < PROBE_BYTES || probe_stream(probe, &info) == 0) {
        *why = "not a ZEB stream";
        std::fclose(file);
        return false;
    }
    if (info.channels > MAX_CHANNELS) {
        *why = std::to_string(info.channels) + " channels; at most " +
               std::to_string(MAX_CHANNELS) + " are supported";
        std::fclose(file);
        return false;
    }
    reader->reader_file = file;
    // Standard input may be a file already partly read by whoever handed
    // it over; frames are then found from where it stands, front to back.
    reader->reader_seekable = S_ISREG(st.st_mode) && (path != "-" || std::ftell(file) == static_cast<long>(got));
    reader->reader_file_size = reader->reader_seekable ? static_cast<uint64_t>(st.st_size) : 0;
    reader->reader_info = info;
    reader->reader_frame_index = 0;
    reader->reader_offset = STREAM_HEADER_BYTES;
    if (!reader->reader_seekable) {
        // The probe read past the stream header into the first frame; keep
        // those bytes for it.
        reader->reader_carry.assign(probe + STREAM_HEADER_BYTES, probe + PROBE_BYTES);
        reader->reader_read_end = STREAM_HEADER_BYTES;
    }
    return true;
}

uint32_t zeb_reader_next(ZebReader* reader, int16_t* pcm, bool* read_error)
{
    *read_error = !zeb_reader_read_slots(reader, 1, &reader->reader_frame);
    if (*read_error)
        return 0;
    uint32_t frame_samples = 0;
    decode_frame(reader->reader_frame.data(), static_cast<uint32_t>(reader->reader_frame.size()),
                 &reader->reader_info, pcm, &frame_samples);
    zeb_reader_skip_decoded(reader, &frame_samples, 1);
    return frame_samples;
}

bool zeb_reader_read_slots(ZebReader* reader, uint32_t count, std::vector<uint8_t>* bytes)
{
    bytes->resize(size_t{max_frame_size(reader->reader_info.channels)} * count);
    bool failed = false;
    bytes->resize(read_at_offset(reader, bytes->data(), bytes->size(), &failed));
    return !failed;
}

uint32_t zeb_reader_skip_decoded(ZebReader* reader, const uint32_t* frame_samples, uint32_t count)
{
    uint32_t decoded = 0;
    while (decoded < count && frame_samples[decoded] > 0)
        ++decoded;
    // Like the player, advance by a full frame per frame whatever the
    // frame's own header says: frames sit on fixed boundaries.
    reader->reader_offset += uint64_t{max_frame_size(reader->reader_info.channels)} * decoded;
    reader->reader_frame_index += decoded;
    return decoded;
}

uint64_t zeb_reader_frame_slots(const ZebReader* reader)
{
    if (reader->reader_file_size <= STREAM_HEADER_BYTES)
        return 0;
    const uint64_t frame = max_frame_size(reader->reader_info.channels);
    return (reader->reader_file_size - STREAM_HEADER_BYTES + frame - 1) / frame;
}

bool zeb_reader_measure_pass(ZebReader* reader, uint32_t* frames, uint64_t* samples)
{
    *frames = 0;
    *samples = 0;
    if (!reader->reader_seekable)
        return false;
    const int fd = fileno(reader->reader_file);
    const uint64_t step = max_frame_size(reader->reader_info.channels);
    for (uint64_t offset = STREAM_HEADER_BYTES; offset < reader->reader_file_size; offset += step) {
        uint8_t header[FRAME_HEADER_BYTES] = {};
        const uint64_t size = std::min(step, reader->reader_file_size - offset);
        const ssize_t got = pread(fd, header, sizeof header, static_cast<off_t>(offset));
        if (got < 0)
            return false;
        // Cut shorter than a header: no frame fits, whatever these bytes say.
        const uint32_t yield =
            got == sizeof header
                ? frame_yield(header, static_cast<uint32_t>(size), &reader->reader_info)
                : 0;
        if (yield == 0)
            break;
        ++*frames;
        *samples += yield;
    }
    return true;
}

bool zeb_reader_find_end(ZebReader* reader, uint64_t* end)
{
    if (reader->reader_seekable) {
        *end = reader->reader_file_size;
        return true;
    }
    uint64_t consumed = reader->reader_read_end + reader->reader_carry.size();
    reader->reader_carry.clear();
    uint8_t buffer[65536];
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, reader->reader_file);
        consumed += got;
        if (got < sizeof buffer)
            break;
    }
    *end = consumed;
    return !std::ferror(reader->reader_file);
}

void zeb_reader_close(ZebReader* reader)
{
    if (reader->reader_file)
        std::fclose(reader->reader_file);
    reader->reader_file = nullptr;
}
