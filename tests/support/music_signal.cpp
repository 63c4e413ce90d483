/*
 * Synthesizes interleaved 16-bit PCM from closed-form tones, filtered pulses and seeded noise. The
 * chord-and-melody generator is the base for the full-scale and clipped variants, which rescale
 * its finished samples, so a change to it changes those too. Speech is rendered once in floating
 * point, then levelled and copied to the channels, while the noisy mix is built one channel at a
 * time. Each call owns its generator and filter state and nothing carries over between calls, but
 * the order of noise draws within a call is part of the output.
 */
#include "tests/support/music_signal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace
{

constexpr double PI = 3.14159265358979323846;

double midi_hz(int note)
{
    // Note 69 is 440 Hz and 12 notes double the frequency, so note 57 gives 220 Hz.
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// A note with a few harmonics, fading with the harmonic's number.
double tone(double hz, double t)
{
    // Amplitudes 1, 1/4, 1/9 and 1/16 keep the sum within about 1.42 either way, which the
    // callers' gains have to allow for.
    double value = 0;
    for (int h = 1; h <= 4; ++h)
        value += std::sin(2 * PI * hz * h * t) / (h * h);
    return value;
}

// A small generator of our own, so the noise is the same with any library.
struct Noise {
    // Must not start at zero: shifts and xors keep zero at zero, and next() would then return -1
    // forever.
    uint64_t state;
    double next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 53 bits fit a double exactly, so the result lies in [-1, 1).
        return static_cast<double>(state >> 11) / static_cast<double>(1ull << 53) * 2.0 - 1.0;
    }
};

int16_t to_pcm16(double value)
{
    // Clamping comes before the cast because a value outside int16_t would not survive it: 40000
    // becomes 32767.
    return static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, std::lround(value))));
}

// A two-pole resonator: the vocal tract's formants.
struct Resonator {
    // The last two outputs; each formant needs a resonator of its own, run on consecutive samples.
    double y1 = 0, y2 = 0;
    double run(double x, double hz, double bandwidth, double rate)
    {
        // The pole radius stays below 1 for a positive bandwidth, so ringing dies out; 60 Hz at a
        // rate of 16000 gives about 0.988.
        const double r = std::exp(-PI * bandwidth / rate);
        const double y = (1 - r) * x + 2 * r * std::cos(2 * PI * hz / rate) * y1 - r * r * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

std::vector<int16_t> scaled_music(uint32_t frames, uint32_t channels, uint32_t sample_rate,
                                  uint32_t seed, double gain, bool normalize)
{
    std::vector<int16_t> pcm = make_music(frames, channels, sample_rate, seed);
    // Starting at 1 keeps the division below defined for silent or empty input.
    int peak = 1;
    for (int16_t v : pcm)
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    // Replaces the gain passed in: a peak of 23000 gives about 1.425, which takes that sample to
    // 32767.
    if (normalize)
        gain = 32767.0 / peak;
    for (int16_t& v : pcm)
        v = to_pcm16(v * gain);
    return pcm;
}

} // namespace

std::vector<int16_t> make_full_scale_music(uint32_t frames, uint32_t channels, uint32_t sample_rate,
                                           uint32_t seed)
{
    return scaled_music(frames, channels, sample_rate, seed, 1.0, true);
}

std::vector<int16_t> make_clipped_music(uint32_t frames, uint32_t channels, uint32_t sample_rate,
                                        uint32_t seed)
{
    // With a gain of 4, samples from 8192 up flatten at 32767, while 8191 still passes as 32764.
    return scaled_music(frames, channels, sample_rate, seed, 4.0, false);
}

std::vector<int16_t> make_speech(uint32_t frames, uint32_t channels, uint32_t sample_rate,
                                 uint32_t seed)
{
    // Formant triples of a few vowels (Hz).
    static const double VOWELS[5][3] = {{730, 1090, 2440},
                                        {270, 2290, 3010},
                                        {530, 1840, 2480},
                                        {570, 840, 2410},
                                        {300, 870, 2240}};
    std::vector<double> voice_at(frames);
    Noise noise{0x243f6a8885a308d3ull ^ (static_cast<uint64_t>(seed) * 0x2545f4914f6cdd1dull)};
    Resonator formants[3];
    const double rate = sample_rate;
    double phase = 0;
    double f[3] = {VOWELS[0][0], VOWELS[0][1], VOWELS[0][2]};
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = i / rate;
        // Syllables last a quarter second: t = 1.1 is 4.4 syllables, so number 4, a pause, 0.4 of
        // the way through.
        const int syllable = static_cast<int>(t * 4.0);
        const double in_syllable = t * 4.0 - syllable;
        // Every fifth syllable is a pause between words.
        const bool pause = syllable % 5 == 4;
        // Stepping by 3 modulo 5 visits all five vowels in five syllables; seed 1 gives 1, 4, 2,
        // 0, 3.
        const double* vowel = VOWELS[(syllable * 3 + seed) % 5];
        for (int k = 0; k < 3; ++k) // formants glide rather than jump
            f[k] += (vowel[k] - f[k]) * (60.0 / rate);
        const double pitch = 165 + 75 * std::sin(2 * PI * 0.3 * t + seed);
        // Summing the pitch sample by sample keeps the phase continuous while the pitch glides.
        phase += pitch / rate;
        // A glottal pulse each period: a short rounded flash of air.
        const double cycle = phase - std::floor(phase);
        const double glottis = cycle < 0.4 ? std::sin(PI * cycle / 0.4) : 0.0;
        // The loudness arch peaks at 0.4 of the syllable and reaches zero at 0.8, leaving a short
        // gap before the next.
        const double voiced = pause ? 0.0 : std::sin(PI * std::min(1.0, in_syllable / 0.8));
        // The first tenth of a syllable is a hissed consonant.
        const double hiss = !pause && in_syllable < 0.12 ? 0.25 * noise.next() : 0.0;
        double voice = 0;
        // Subtracting 0.2 removes most of the pulse's average, which is about 0.25, so little
        // constant offset enters the resonators.
        const double source = voiced * (glottis - 0.2) + hiss;
        for (int k = 0; k < 3; ++k)
            voice += formants[k].run(source, f[k], 60.0 + 40.0 * k, rate) / (k + 1);
        voice_at[i] = voice + 0.0005 * noise.next();
    }
    // The resonators' gain depends on the rate: set the level afterwards.
    double peak = 1e-9;
    for (double v : voice_at)
        peak = std::max(peak, std::fabs(v));
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            pcm[static_cast<size_t>(i) * channels + c] =
                to_pcm16(voice_at[i] / peak * 16384.0 * (1.0 - 0.1 * c));
    return pcm;
}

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
        // Chords loop every 8 seconds and the melody every 4: t = 5.1 gives bar 2, step 4 and 0.1
        // seconds into the note.
        const int bar = static_cast<int>(t / 2.0) % 4;
        const double beat = std::fmod(t, 0.25);
        const int step = static_cast<int>(t / 0.25) % 16;

        double chord = 0;
        for (int note : CHORDS[bar])
            chord += tone(midi_hz(note), t);
        chord *= 0.12 * (0.8 + 0.2 * std::sin(2 * PI * 0.5 * t));
        // The attack factor starts each note from zero, avoiding a click, and the decay leaves
        // about a tenth after 0.25 seconds.
        const double melody = 0.35 * tone(midi_hz(MELODY[step]), t) * (1 - std::exp(-beat * 400)) *
                              std::exp(-beat * 9);
        const double bass =
            0.3 * std::sin(2 * PI * midi_hz(BASS[bar]) * t) * std::exp(-std::fmod(t, 0.5) * 3);
        for (uint32_t c = 0; c < channels; ++c) {
            // Spread the voices across the channels.
            const double pan = channels > 1 ? static_cast<double>(c) / (channels - 1) : 0.5;
            // The first channel gets chord 0.6 and melody 1.0, the last 1.0 and 0.4. Noise is
            // drawn per channel, so the channel count alters the noise sequence.
            const double mix = chord * (0.6 + 0.4 * pan) + melody * (1.0 - 0.6 * pan) + bass +
                               0.004 * noise.next();
            const double scaled = std::lround(mix * 23000.0);
            pcm[static_cast<size_t>(i) * channels + c] =
                static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, scaled)));
        }
    }
    return pcm;
}

std::vector<int16_t> make_noisy_mix(uint32_t frames, uint32_t channels, uint32_t sample_rate,
                                    uint32_t seed)
{
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
    const double rate = sample_rate;
    const double sweep_seconds = 4.0;
    for (uint32_t c = 0; c < channels; ++c) {
        // Shifting the seed leaves the low 8 bits to the channel number, so up to 256 channels
        // start from different states.
        Noise noise{0x9e3779b97f4a7c15ull ^ (uint64_t{seed} << 8) ^ c};
        double b0 = 0, b1 = 0, b2 = 0;
        for (uint32_t i = 0; i < frames; ++i) {
            const double t = i / rate;
            const double white = noise.next();
            b0 = 0.99765 * b0 + white * 0.0990460;
            b1 = 0.96300 * b1 + white * 0.2965164;
            b2 = 0.57000 * b2 + white * 1.0526913;
            const double pink = (b0 + b1 + b2 + white * 0.1848) * 0.25;
            const double tones = 0.22 * std::sin(2 * PI * 220.0 * t) +
                                 0.15 * std::sin(2 * PI * 660.0 * t + c) +
                                 0.10 * std::sin(2 * PI * 1760.0 * t);
            // The chirp's phase is the integral of its exponential sweep.
            const double u = std::fmod(t, sweep_seconds);
            // The growth rate that takes 100 Hz to 8000 Hz in one sweep; halfway, at 2 seconds,
            // the chirp is near 894 Hz.
            const double k = std::log(8000.0 / 100.0) / sweep_seconds;
            const double chirp = 0.15 * std::sin(2 * PI * 100.0 * (std::exp(k * u) - 1) / k);
            pcm[static_cast<size_t>(i) * channels + c] =
                to_pcm16(23000.0 * (tones + 0.33 * pink + chirp));
        }
    }
    return pcm;
}
