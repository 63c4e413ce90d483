/*
 * Builds the byte-level and PCM inputs that tests feed to the codec, and handles the files they
 * pass through. build_frame writes its fields big-endian as given, with no check that they agree,
 * so tests can join damaged frames to a header with concat. encode_pcm takes the other route,
 * through the project's encoder. Temporary files are listed in one process-wide list that an exit
 * handler empties from disk. redirect_stdout and restore_stdout work as a pair around the code
 * whose output is captured.
 */
#include "tests/support/stream_builder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include "libzeb/encode/frame_encoder.h"
#include "libzeb/encode/stream_encoder.h"
#include "tests/support/music_signal.h"

namespace
{

// Most significant byte first: 0x1234 in 2 bytes appends 0x12, then 0x34. Bits above the requested
// width are dropped.
void append_be(Bytes* out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void append_s16x4(Bytes* out, const int32_t values[4])
{
    // Keeps the low 16 bits in two's complement, so -2 is stored as 0xfffe.
    for (int i = 0; i < 4; ++i)
        append_be(out, static_cast<uint16_t>(values[i]), 2);
}

std::vector<std::string>& temp_files()
{
    // Constructed before the handler is registered. Exit undoes the two in reverse order, so the
    // handler still finds the list alive.
    static std::vector<std::string> files;
    // A static initializer runs once, so the handler is registered on the first call only.
    static const bool cleanup_registered = [] {
        std::atexit([] {
            for (const std::string& path : temp_files())
                std::remove(path.c_str());
        });
        return true;
    }();
    (void)cleanup_registered;
    return files;
}

#ifdef _WIN32
// Files keep their bytes as written, with no "\r" added before "\n".
constexpr int NO_TRANSLATION = _O_BINARY;

// A new file of the given suffix in the folder Windows keeps for them.
int make_temp_file(std::string* path, const std::string& suffix)
{
    const char* dir = std::getenv("TEMP");
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        *path = std::string(dir && *dir ? dir : ".") + "\\zebtest-" + std::to_string(_getpid()) +
                "-" + std::to_string(serial++) + suffix;
        // _O_EXCL refuses a name that already exists; the loop then tries the next serial number.
        const int fd =
            _open(path->c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0)
            return fd;
    }
    return -1;
}
#else
constexpr int NO_TRANSLATION = 0;

int make_temp_file(std::string* path, const std::string& suffix)
{
    const char* dir = std::getenv("TMPDIR");
    *path = std::string(dir && *dir ? dir : "/tmp") + "/zebtest-XXXXXX" + suffix;
    // Replaces the X's in `path` itself and opens the file; the suffix length tells it where they
    // end.
    return mkstemps(path->data(), static_cast<int>(suffix.size()));
}
#endif

int16_t to16(double value)
{
    const double rounded = std::lround(value);
    return static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, rounded)));
}

} // namespace

StreamInfo stream_info(uint32_t channels, uint32_t sample_rate)
{
    StreamInfo info{};
    info.channels = channels;
    info.sample_rate = sample_rate;
    return info;
}

Bytes build_frame(const FrameSpec& spec)
{
    // Rounds up so a partly filled slice counts: at 20 samples a slice, 45 samples make 3 groups,
    // or 6 slices for two channels.
    const uint32_t groups = (spec.samples + SLICE_SAMPLES - 1) / SLICE_SAMPLES;
    const uint32_t slice_count = groups * spec.channels;
    // An explicit size, zero included, changes only the header field and not the number of bytes
    // written.
    const uint64_t size = spec.size >= 0 ? static_cast<uint64_t>(spec.size)
                                         : frame_size_for(spec.channels, spec.samples);
    Bytes out;
    // The masks cut oversized values to their field, so 65536 samples would be written as 0.
    append_be(&out, spec.channels & 0xff, 1);
    append_be(&out, spec.sample_rate & 0xffffff, 3);
    append_be(&out, spec.samples & 0xffff, 2);
    append_be(&out, size & 0xffff, 2);
    for (uint32_t c = 0; c < spec.channels; ++c) {
        const LmsState state = c < spec.states.size() ? spec.states[c] : LmsState{};
        append_s16x4(&out, state.history);
        append_s16x4(&out, state.weights);
    }
    // Slices beyond the count that `samples` calls for are left out.
    for (uint32_t s = 0; s < slice_count; ++s)
        append_be(&out, s < spec.slices.size() ? spec.slices[s] : 0, 8);
    return out;
}

Bytes stream_header(uint32_t samples_per_channel)
{
    Bytes out;
    out.resize(STREAM_HEADER_BYTES);
    write_stream_header(out.data(), samples_per_channel);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

uint64_t slice_word(uint32_t scale, std::initializer_list<uint32_t> codes)
{
    // The scale ends up in the top 4 bits with 3 bits per code after it, 64 in all for 20 codes.
    // Scale 5 with the single code 1 gives 41, shifted left by 57, so the top byte is 0x52. More
    // than SLICE_SAMPLES codes would make the final shift count wrap.
    uint64_t word = scale & 15;
    uint32_t used = 0;
    for (uint32_t code : codes) {
        word = (word << 3) | (code & 7);
        ++used;
    }
    return word << (3 * (SLICE_SAMPLES - used));
}

std::vector<int16_t> make_signal(Signal signal, uint32_t frames, uint32_t channels, uint32_t seed)
{
    // Music returns here, so its case in the switch below is never reached. Otherwise the seed
    // matters only to WhiteNoise.
    if (signal == Signal::Music)
        return make_music(frames, channels, 44100, seed);
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> full_scale(-32768, 32767);
    const double pi = 3.14159265358979323846;
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            const double t = i + 37.0 * c; // channels differ a little
            int16_t value = 0;
            switch (signal) {
            case Signal::Silence: value = 0; break;
            case Signal::Dc:
                value = static_cast<int16_t>(12000 - 3000 * static_cast<int>(c));
                break;
            case Signal::Sine:
                value = to16(12000.0 * std::sin(2 * pi * 440.0 * t / 44100.0));
                break;
            case Signal::FullScaleSquare:
                // Flips every 50 samples, starting low; channel 1 starts at t = 37 and so flips
                // first at frame 13.
                value = (static_cast<uint32_t>(t) / 50) % 2 ? 32767 : -32768;
                break;
            case Signal::Clipping:
                // The peak of 60000 is beyond 16 bits, so to16 flattens the tops of the wave.
                value = to16(60000.0 * std::sin(2 * pi * 220.0 * t / 44100.0));
                break;
            case Signal::WhiteNoise: value = static_cast<int16_t>(full_scale(random)); break;
            case Signal::Chirp:
                // The frequency heard is the slope of the phase, 50 + t / 4 Hz: about 11 kHz after
                // 44100 samples, and half the sample rate at t = 88000.
                value = to16(16000.0 * std::sin(2 * pi * (50.0 + t / 8.0) * t / 44100.0));
                break;
            case Signal::Music: break;
            }
            pcm[static_cast<size_t>(i) * channels + c] = value;
        }
    }
    return pcm;
}

Bytes encode_pcm(const std::vector<int16_t>& pcm, uint32_t channels, uint32_t sample_rate,
                 std::vector<int16_t>* recon)
{
    Bytes out;
    // `channels` must not be zero; samples that do not fill a last frame are not counted.
    encode_stream(pcm.data(), static_cast<uint32_t>(pcm.size() / channels), channels, sample_rate,
                  &out, recon);
    return out;
}

// Plain reads, not a stream: a read that fails (the /proc file of a
// process that ended meanwhile) makes the standard library throw.
std::string read_file(const std::string& path)
{
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | NO_TRANSLATION);
    if (fd < 0)
        return bytes;
    char buffer[65536];
    for (;;) {
        const auto got = read(fd, buffer, sizeof buffer);
        // The end of the file and a read error both stop here, and the bytes read so far are
        // returned.
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return bytes;
}

int redirect_stdout(const std::string& path)
{
    // Text still buffered would otherwise come out in the new file.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    // Without O_CREAT the file must already exist, as one from write_temp_file does.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | NO_TRANSLATION);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    return saved;
}

void restore_stdout(int saved)
{
    // Flushed while the redirection still holds, so the captured text reaches the file and not the
    // restored output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

std::string write_temp_file(const Bytes& bytes, const std::string& suffix)
{
    std::string path;
    const int fd = make_temp_file(&path, suffix);
    if (fd < 0)
        return {};
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked, so the loop continues from `done`.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    temp_files().push_back(path);
    return path;
}

double snr_db(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded)
{
    double signal = 0, noise = 0;
    // Only the length both signals share is compared.
    for (size_t i = 0; i < reference.size() && i < decoded.size(); ++i) {
        const double diff = static_cast<double>(reference[i]) - decoded[i];
        signal += static_cast<double>(reference[i]) * reference[i];
        noise += diff * diff;
    }
    // Signals without a difference give infinity instead of a division by zero. A constant 1000
    // that is off by 10 everywhere gives 40 dB.
    return noise == 0 ? INFINITY : 10.0 * std::log10(signal / noise);
}
