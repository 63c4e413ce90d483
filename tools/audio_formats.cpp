#include "tools/audio_formats.h"

#include <cctype>
#include <sndfile.h>

namespace
{

// Every format is written as 16-bit samples where it holds them, since
// that is what a stream decodes to; the lossy containers get their codec.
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
    {"sd2", SF_FORMAT_SD2 | SF_FORMAT_PCM_16, "Sound Designer II"},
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

// Older libsndfile builds lack some codecs (Opus, MPEG); their names are
// then unknown rather than failing halfway through a decode.
bool writable(const AudioFormat& format)
{
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = 44100;
    info.format = format.sf_format;
    return sf_format_check(&info) != 0;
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
