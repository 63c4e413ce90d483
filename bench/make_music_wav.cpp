// Writes the test suite's music signal as a 16-bit WAV file, the material
// bench/compare and bench/player-cost measure with.
//   make_music_wav OUT.wav SECONDS [CHANNELS [RATE]]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/support/music_signal.h"

namespace
{

// Assembles the whole file in one byte vector, a 44-byte header followed by the samples, and
// writes it in a single call. Each number goes through put_le, which emits the lowest byte first
// whatever the host's byte order: 44100 in four bytes becomes 44 AC 00 00.
void put_le(std::vector<unsigned char>* out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_music_wav OUT.wav SECONDS [CHANNELS [RATE]]\n");
        return 2;
    }
    const uint32_t seconds = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const uint32_t channels =
        argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 2;
    const uint32_t rate =
        argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 44100;
    // strtoul gives 0 for text without leading digits, so non-numeric arguments are refused here
    // too.
    if (seconds == 0 || channels == 0 || channels > 8 || rate == 0) {
        std::fprintf(stderr, "make_music_wav: bad arguments\n");
        return 2;
    }
    const std::vector<int16_t> pcm = make_music(seconds * rate, channels, rate);
    const uint32_t data_bytes = static_cast<uint32_t>(pcm.size() * 2);
    std::vector<unsigned char> out;
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own eight-byte chunk header: 44 - 8 = 36, plus the samples.
    put_le(&out, 36 + data_bytes, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(&out, 16, 4);
    put_le(&out, 1, 2); // PCM
    put_le(&out, channels, 2);
    put_le(&out, rate, 4);
    // Bytes per second: 44100 * 2 channels * 2 bytes = 176400.
    put_le(&out, rate * channels * 2, 4);
    put_le(&out, channels * 2, 2);
    put_le(&out, 16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put_le(&out, data_bytes, 4);
    for (int16_t sample : pcm)
        put_le(&out, static_cast<uint16_t>(sample), 2);
    FILE* file = std::fopen(argv[1], "wb");
    // fclose is checked too, since buffered bytes may fail to reach the disk only then.
    if (!file || std::fwrite(out.data(), 1, out.size(), file) != out.size() ||
        std::fclose(file) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
