#include "tools/zeb_reader.h"

#include <cerrno>
#include <sys/stat.h>

#include "format/frame_decoder.h"
#include "format/probe.h"
#include "tools/messages.h"

bool zeb_reader_open(ZebReader* reader, const std::string& path, std::string* why)
{
    *reader = ZebReader{};
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        *why = "cannot open: " + errno_text(errno);
        return false;
    }
    struct stat st {
    };
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? "cannot read: " + errno_text(EISDIR)
                                   : std::string("cannot read: not a regular file");
        std::fclose(file);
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
    reader->reader_file_size = static_cast<uint64_t>(st.st_size);
    reader->reader_info = info;
    reader->reader_frame_index = 0;
    reader->reader_offset = STREAM_HEADER_BYTES;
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
    if (fseeko(reader->reader_file, static_cast<off_t>(reader->reader_offset), SEEK_SET) != 0)
        return false;
    bytes->resize(size_t{max_frame_size(reader->reader_info.channels)} * count);
    const size_t got = std::fread(bytes->data(), 1, bytes->size(), reader->reader_file);
    if (got < bytes->size() && std::ferror(reader->reader_file))
        return false;
    bytes->resize(got);
    return true;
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

void zeb_reader_close(ZebReader* reader)
{
    if (reader->reader_file)
        std::fclose(reader->reader_file);
    reader->reader_file = nullptr;
}
