// Helpers that keep test fixtures readable: hand-built frames, encoded
// test signals and temporary stream files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libzeb/common/stream_layout.h"

using Bytes = std::vector<uint8_t>;

struct FrameSpec {
    uint32_t channels = 1;
    uint32_t sample_rate = 44100;
    uint32_t samples = 0;
    int64_t size = -1;            // frame-size field; -1 means the well-formed size
    std::vector<LmsState> states; // one per channel; missing ones are zero
    std::vector<uint64_t> slices; // in stream order; missing ones are zero
};

Bytes build_frame(const FrameSpec& spec);
// What a probe of a stream of this layout yields, with zeroed predictor
// states: the description decoders take.
StreamInfo stream_info(uint32_t channels, uint32_t sample_rate = 44100);
Bytes stream_header(uint32_t samples_per_channel);
Bytes concat(std::initializer_list<Bytes> parts);

// One slice word from a scale factor index and up to 20 codes.
uint64_t slice_word(uint32_t scale, std::initializer_list<uint32_t> codes);

// Test signals, interleaved, `frames` sample frames of `channels` channels.
// Music is make_music at 44.1 kHz.
enum class Signal { Silence, Dc, Sine, FullScaleSquare, Clipping, WhiteNoise, Chirp, Music };
std::vector<int16_t> make_signal(Signal signal, uint32_t frames, uint32_t channels,
                                 uint32_t seed = 1);

// Encodes with the project's encoder; `recon` gets what a decoder yields.
Bytes encode_pcm(const std::vector<int16_t>& pcm, uint32_t channels, uint32_t sample_rate,
                 std::vector<int16_t>* recon = nullptr);

// Writes bytes to a fresh file under the system's temporary folder and
// returns its path; the file is removed by remove_temp_files at exit.
std::string write_temp_file(const Bytes& bytes, const std::string& suffix = ".zeb");

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Sends standard output to the file at `path` from here on, after flushing
// what went before; returns the descriptor restore_stdout takes back.
int redirect_stdout(const std::string& path);
void restore_stdout(int saved);

double snr_db(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded);
