#include "tools/pcm_sink.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/messages.h"
#include "tools/output_file.h"

namespace
{

// Data bytes a plain WAV file can hold, with room left for its header.
constexpr uint64_t WAV_DATA_LIMIT = 0xffffffffu - 4096;
// What a WAV stream of unknown length says for its sizes: readers take it
// as "until the end of the input".
constexpr uint32_t UNKNOWN_SIZE = 0xffffffffu;

// libsndfile seeks back to finish its headers, so it may only have a
// regular file of which nothing has been written yet.
bool can_seek(int fd)
{
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && !(flags & O_APPEND) && lseek(fd, 0, SEEK_CUR) == 0;
}

uint64_t data_bytes(uint64_t frames, uint32_t channels)
{
    return frames * channels * sizeof(int16_t);
}

void put_le(std::vector<uint8_t>* out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_tag(std::vector<uint8_t>* out, const char* tag)
{
    out->insert(out->end(), tag, tag + 4);
}

// The header of a 16-bit PCM WAV stream, laid out as libsndfile lays out
// the files it writes, so a stream and a file of the same samples are the
// same bytes. Beyond 4 GiB the sizes move to an RF64 ds64 chunk.
std::vector<uint8_t> wav_stream_header(const PcmSinkSetup& setup)
{
    const uint64_t bytes = data_bytes(setup.frames, setup.channels);
    const bool rf64 =
        setup.length_known && ((setup.format->sf_format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64 ||
                               bytes >= WAV_DATA_LIMIT);
    std::vector<uint8_t> header;
    const uint64_t fmt_bytes = 8 + 16;
    const uint64_t ds64_bytes = rf64 ? 8 + 28 : 0;
    const uint64_t riff_size = 4 + ds64_bytes + fmt_bytes + 8 + bytes;
    put_tag(&header, rf64 ? "RF64" : "RIFF");
    put_le(&header, rf64 || !setup.length_known ? UNKNOWN_SIZE : riff_size, 4);
    put_tag(&header, "WAVE");
    if (rf64) {
        put_tag(&header, "ds64");
        put_le(&header, 28, 4);
        put_le(&header, riff_size, 8);
        put_le(&header, bytes, 8);
        put_le(&header, setup.frames, 8);
        put_le(&header, 0, 4);
    }
    const uint32_t block_align = setup.channels * sizeof(int16_t);
    put_tag(&header, "fmt ");
    put_le(&header, 16, 4);
    put_le(&header, 1, 2); // PCM
    put_le(&header, setup.channels, 2);
    put_le(&header, setup.sample_rate, 4);
    put_le(&header, uint64_t{setup.sample_rate} * block_align, 4);
    put_le(&header, block_align, 2);
    put_le(&header, 16, 2);
    put_tag(&header, "data");
    put_le(&header, rf64 || !setup.length_known ? UNKNOWN_SIZE : bytes, 4);
    return header;
}

// The libsndfile format for a file: WAV turns into RF64 when the data could
// pass what a WAV holds, or, when nothing bounds it, is written as RF64
// that libsndfile turns back into WAV on closing if it stayed small.
int file_format(const PcmSinkSetup& setup, bool* auto_downgrade)
{
    *auto_downgrade = false;
    const int format = setup.format->sf_format;
    if ((format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV)
        return format;
    const uint64_t bound = setup.length_known ? setup.frames : setup.frames_at_most;
    if (setup.length_known || bound > 0)
        return data_bytes(bound, setup.channels) < WAV_DATA_LIMIT
                   ? format
                   : (SF_FORMAT_RF64 | (format & SF_FORMAT_SUBMASK));
    *auto_downgrade = true;
    return SF_FORMAT_RF64 | (format & SF_FORMAT_SUBMASK);
}

bool open_sndfile(PcmSink* sink, int fd, const PcmSinkSetup& setup, std::string* why)
{
    SF_INFO info{};
    info.channels = static_cast<int>(setup.channels);
    info.samplerate = static_cast<int>(setup.sample_rate);
    bool auto_downgrade = false;
    info.format = file_format(setup, &auto_downgrade);
    sink->sink_file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (!sink->sink_file) {
        *why =
            std::string("cannot write ") + setup.format->description + ": " + sf_strerror(nullptr);
        return false;
    }
    if (auto_downgrade)
        sf_command(sink->sink_file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    return true;
}

} // namespace

int unnamed_temporary(std::string* why)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zebtool-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        *why = "cannot make a temporary file: " + errno_text(errno);
        return -1;
    }
    unlink(pattern.c_str());
    return fd;
}

bool pcm_sink_streams(int fd, const AudioFormat* format)
{
    return !can_seek(fd) && audio_format_streams(format);
}

bool pcm_sink_open(PcmSink* sink, int fd, const PcmSinkSetup& setup, std::string* why)
{
    *sink = PcmSink{};
    sink->sink_fd = fd;
    sink->sink_copy_fd = -1;
    sink->sink_channels = setup.channels;
    sink->sink_length_known = setup.length_known;
    sink->sink_frames = setup.frames;
    if (can_seek(fd))
        return open_sndfile(sink, fd, setup, why);
    if (audio_format_streams(setup.format)) {
        const std::vector<uint8_t> header = wav_stream_header(setup);
        if (!write_all(fd, header.data(), header.size())) {
            *why = "cannot write: " + errno_text(errno);
            return false;
        }
        return true;
    }
    sink->sink_copy_fd = unnamed_temporary(why);
    if (sink->sink_copy_fd < 0)
        return false;
    if (!open_sndfile(sink, sink->sink_copy_fd, setup, why)) {
        close(sink->sink_copy_fd);
        sink->sink_copy_fd = -1;
        return false;
    }
    return true;
}

bool pcm_sink_write(PcmSink* sink, const int16_t* pcm, uint64_t frames, std::string* why)
{
    sink->sink_written += frames;
    if (sink->sink_file) {
        const sf_count_t count = static_cast<sf_count_t>(frames);
        if (sf_writef_short(sink->sink_file, pcm, count) == count)
            return true;
        *why = std::string("cannot write: ") + sf_strerror(sink->sink_file);
        return false;
    }
    const size_t values = static_cast<size_t>(frames) * sink->sink_channels;
    bool written = false;
    if constexpr (std::endian::native == std::endian::little) {
        written = write_all(sink->sink_fd, pcm, values * sizeof(int16_t));
    } else {
        // WAV samples are little-endian whatever the machine.
        std::vector<uint8_t> bytes(values * 2);
        for (size_t i = 0; i < values; ++i) {
            const auto value = static_cast<uint16_t>(pcm[i]);
            bytes[2 * i] = static_cast<uint8_t>(value);
            bytes[2 * i + 1] = static_cast<uint8_t>(value >> 8);
        }
        written = write_all(sink->sink_fd, bytes.data(), bytes.size());
    }
    if (!written)
        *why = "cannot write: " + errno_text(errno);
    return written;
}

bool pcm_sink_close(PcmSink* sink, std::string* why)
{
    bool ok = true;
    // A stream's header went out first; it must not have promised more or
    // fewer samples than came.
    if (!sink->sink_file && sink->sink_length_known && sink->sink_written != sink->sink_frames) {
        *why = "cannot write: the input changed while it was read";
        ok = false;
    }
    if (sink->sink_file) {
        SNDFILE* file = sink->sink_file;
        sink->sink_file = nullptr;
        // sf_close writes the final chunk sizes; its failure is the output's.
        if (sf_close(file) != 0) {
            *why = "cannot write: could not finish the file";
            ok = false;
        }
    }
    if (ok && sink->sink_copy_fd >= 0) {
        char buffer[1 << 16];
        ok = lseek(sink->sink_copy_fd, 0, SEEK_SET) == 0;
        for (ssize_t got = 1; ok && got > 0;) {
            got = read(sink->sink_copy_fd, buffer, sizeof buffer);
            ok = got >= 0 && write_all(sink->sink_fd, buffer, static_cast<size_t>(got));
        }
        if (!ok)
            *why = "cannot write: " + errno_text(errno);
    }
    pcm_sink_discard(sink);
    return ok;
}

void pcm_sink_discard(PcmSink* sink)
{
    if (sink->sink_file)
        sf_close(sink->sink_file);
    sink->sink_file = nullptr;
    if (sink->sink_copy_fd >= 0)
        close(sink->sink_copy_fd);
    sink->sink_copy_fd = -1;
}

uint64_t pcm_sink_position(const PcmSink* sink)
{
    if (!sink->sink_file || sink->sink_copy_fd >= 0)
        return 0;
    const off_t at = lseek(sink->sink_fd, 0, SEEK_CUR);
    return at > 0 ? static_cast<uint64_t>(at) : 0;
}
