// Music-like and speech-like test signals: what the codec meets in
// practice, made here so tests and benchmarks need no audio files.
#pragma once

#include <cstdint>
#include <vector>

// `frames` sample frames of `channels` interleaved channels at
// `sample_rate`: a chord progression with harmonics, a plucked melody with
// attack and decay, a bass line and a little noise, panned differently per
// channel, peaking near -3 dBFS. The same arguments always give the same
// samples.
std::vector<int16_t> make_music(uint32_t frames, uint32_t channels, uint32_t sample_rate = 44100,
                                uint32_t seed = 1);

// make_music scaled so its loudest sample just reaches full scale, as
// mastered music does: the predictor then works near the rails.
std::vector<int16_t> make_full_scale_music(uint32_t frames, uint32_t channels,
                                           uint32_t sample_rate = 44100, uint32_t seed = 1);

// make_music 12 dB louder, clipped hard at full scale: flat tops that no
// predictor sees coming and that the decoder's clamp must meet exactly.
std::vector<int16_t> make_clipped_music(uint32_t frames, uint32_t channels,
                                        uint32_t sample_rate = 44100, uint32_t seed = 1);

// Speech-like: a voice whose pitch glides between 90 and 240 Hz through
// three formants that move from syllable to syllable, about four syllables
// a second with pauses between words, and hissed consonants. Every channel
// carries the same voice at a slightly different level, as a microphone
// pair would. Peaks near -6 dBFS.
std::vector<int16_t> make_speech(uint32_t frames, uint32_t channels, uint32_t sample_rate = 16000,
                                 uint32_t seed = 1);

// A noisy mix: three steady tones, pink noise (three one-pole filters
// over white noise, summed) at about a third of the level, and a chirp
// sweeping 100 Hz to 8 kHz every four seconds; each channel has noise of
// its own. Peaks near -3 dBFS. Noise leaves the predictor little to find,
// so every search gains less here than on music.
std::vector<int16_t> make_noisy_mix(uint32_t frames, uint32_t channels,
                                    uint32_t sample_rate = 44100, uint32_t seed = 1);
