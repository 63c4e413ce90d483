// A music-like test signal: what the codec meets in practice, made here so
// tests and benchmarks need no audio files.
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
