#include "tools/audio_formats.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sndfile.h>
#include <vector>

namespace
{

// Every format is written as 16-bit samples where it holds them, since
// that is what a stream decodes to; the lossy containers get their codec.
// Sound Designer II is not among them: libsndfile writes it only to a file
// it opens by name (the samples go to a companion resource file), never to
// the descriptor an output is.
const AudioFormat FORMATS[] = {
    {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "WAV (RF64 beyond 4 GiB)"},
    {"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, "RF64"},
    {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, "Wave64"},
    {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "FLAC"},
    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis"},
    {"oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis"},
    {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, "Ogg Opus"},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "MPEG layer III"},
    {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "AIFF"},
    {"aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "AIFF"},
    {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16, "AU"},
    {"snd", SF_FORMAT_AU | SF_FORMAT_PCM_16, "AU"},
    {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, "Core Audio"},
    {"raw", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, "headerless little-endian"},
    {"voc", SF_FORMAT_VOC | SF_FORMAT_PCM_16, "VOC"},
    {"paf", SF_FORMAT_PAF | SF_FORMAT_PCM_16, "PARIS"},
    {"sf", SF_FORMAT_IRCAM | SF_FORMAT_PCM_16, "IRCAM"},
    {"mat", SF_FORMAT_MAT5 | SF_FORMAT_PCM_16, "MAT5"},
    {"avr", SF_FORMAT_AVR | SF_FORMAT_PCM_16, "AVR"},
    {"mpc", SF_FORMAT_MPC2K | SF_FORMAT_PCM_16, "MPC 2000"},
    {"pvf", SF_FORMAT_PVF | SF_FORMAT_PCM_16, "PVF"},
};

std::string lower(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A file in memory for the probe below: nothing touches the disk.
struct MemoryFile {
    std::vector<char> bytes;
    sf_count_t at;
};

sf_count_t memory_length(void* user)
{
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}

sf_count_t memory_seek(sf_count_t offset, int whence, void* user)
{
    MemoryFile* file = static_cast<MemoryFile*>(user);
    const sf_count_t base = whence == SEEK_CUR   ? file->at
                            : whence == SEEK_END ? memory_length(user)
                                                 : 0;
    if (base + offset < 0)
        return -1;
    file->at = base + offset;
    return file->at;
}

sf_count_t memory_read(void* ptr, sf_count_t count, void* user)
{
    MemoryFile* file = static_cast<MemoryFile*>(user);
    const sf_count_t left = std::max<sf_count_t>(0, memory_length(user) - file->at);
    const sf_count_t got = std::min(count, left);
    std::memcpy(ptr, file->bytes.data() + file->at, static_cast<size_t>(got));
    file->at += got;
    return got;
}

sf_count_t memory_write(const void* ptr, sf_count_t count, void* user)
{
    MemoryFile* file = static_cast<MemoryFile*>(user);
    const size_t end = static_cast<size_t>(file->at + count);
    if (end > file->bytes.size())
        file->bytes.resize(end);
    std::memcpy(file->bytes.data() + file->at, ptr, static_cast<size_t>(count));
    file->at += count;
    return count;
}

sf_count_t memory_tell(void* user)
{
    return static_cast<MemoryFile*>(user)->at;
}

// Whether this libsndfile really writes the format: some builds lack a
// codec (Opus, MPEG), and some formats pass its own check but cannot be
// written as its check says (Opus at the rates it has). A few samples are
// written to memory and the file closed; a format that fails is not
// offered rather than failing halfway through a decode. Each format is
// tried once, at a rate every one of them takes.
bool try_writing(const AudioFormat& format)
{
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = 48000;
    info.format = format.sf_format;
    if (sf_format_check(&info) == 0)
        return false;
    SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
    MemoryFile file{{}, 0};
    SNDFILE* out = sf_open_virtual(&io, SFM_WRITE, &info, &file);
    if (!out)
        return false;
    const short samples[2 * 64] = {};
    const bool written = sf_writef_short(out, samples, 64) == 64;
    return sf_close(out) == 0 && written;
}

// Tried only when first asked about: loading a codec's library costs a
// few milliseconds, which a decode to WAV should not pay for every format.
// zebtool asks from its main thread only.
bool writable(const AudioFormat& format)
{
    constexpr size_t COUNT = sizeof FORMATS / sizeof FORMATS[0];
    enum class Known : unsigned char { UNTRIED, WRITES, FAILS };
    static std::array<Known, COUNT> known{};
    Known& entry = known[static_cast<size_t>(&format - FORMATS)];
    if (entry == Known::UNTRIED)
        entry = try_writing(format) ? Known::WRITES : Known::FAILS;
    return entry == Known::WRITES;
}

} // namespace

const AudioFormat* audio_format_named(const std::string& name)
{
    const std::string wanted = lower(name);
    for (const AudioFormat& format : FORMATS)
        if (wanted == format.name)
            return writable(format) ? &format : nullptr;
    return nullptr;
}

const AudioFormat* audio_format_for_path(const std::string& path, std::string* extension)
{
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // ".wav" alone is a hidden file's name, not an extension.
    if (dot == std::string::npos || dot == 0) {
        extension->clear();
        return wav_format();
    }
    *extension = name.substr(dot + 1);
    return audio_format_named(*extension);
}

const AudioFormat* wav_format()
{
    return &FORMATS[0];
}

bool audio_format_streams(const AudioFormat* format)
{
    const int major = format->sf_format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_WAV || major == SF_FORMAT_RF64;
}

std::string audio_format_names()
{
    std::string names;
    for (const AudioFormat& format : FORMATS) {
        if (!writable(format))
            continue;
        if (!names.empty())
            names += ' ';
        names += format.name;
    }
    return names;
}
