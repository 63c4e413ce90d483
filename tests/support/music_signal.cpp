#include "tests/support/music_signal.h"

#include <cmath>

namespace
{

constexpr double PI = 3.14159265358979323846;

double midi_hz(int note)
{
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// A note with a few harmonics, fading with the harmonic's number.
double tone(double hz, double t)
{
    double value = 0;
    for (int h = 1; h <= 4; ++h)
        value += std::sin(2 * PI * hz * h * t) / (h * h);
    return value;
}

// A small generator of our own, so the noise is the same with any library.
struct Noise {
    uint64_t state;
    double next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) / static_cast<double>(1ull << 53) * 2.0 - 1.0;
    }
};

} // namespace

std::vector<int16_t> make_music(uint32_t frames, uint32_t channels, uint32_t sample_rate,
                                uint32_t seed)
{
    // I - vi - IV - V in C, two seconds each; the melody walks the scale.
    static const int CHORDS[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    static const int BASS[4] = {36, 33, 41, 43};
    static const int MELODY[16] = {72, 74, 76, 79, 77, 76, 74, 72, 71, 72, 74, 76, 74, 72, 71, 67};

    std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
    Noise noise{0x9e3779b97f4a7c15ull ^ (static_cast<uint64_t>(seed) * 0x2545f4914f6cdd1dull)};
    const double rate = sample_rate;
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = i / rate;
        const int bar = static_cast<int>(t / 2.0) % 4;
        const double beat = std::fmod(t, 0.25);
        const int step = static_cast<int>(t / 0.25) % 16;

        double chord = 0;
        for (int note : CHORDS[bar])
            chord += tone(midi_hz(note), t);
        chord *= 0.12 * (0.8 + 0.2 * std::sin(2 * PI * 0.5 * t));
        const double melody = 0.35 * tone(midi_hz(MELODY[step]), t) * (1 - std::exp(-beat * 400)) *
                              std::exp(-beat * 9);
        const double bass =
            0.3 * std::sin(2 * PI * midi_hz(BASS[bar]) * t) * std::exp(-std::fmod(t, 0.5) * 3);
        for (uint32_t c = 0; c < channels; ++c) {
            // Spread the voices across the channels.
            const double pan = channels > 1 ? static_cast<double>(c) / (channels - 1) : 0.5;
            const double mix = chord * (0.6 + 0.4 * pan) + melody * (1.0 - 0.6 * pan) + bass +
                               0.004 * noise.next();
            const double scaled = std::lround(mix * 23000.0);
            pcm[static_cast<size_t>(i) * channels + c] =
                static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, scaled)));
        }
    }
    return pcm;
}
