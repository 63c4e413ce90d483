// The encoder's entry points with every search, the exhaustive yardstick
// among them: what tests, benchmarks and fuzzers hold the levels to. The
// library's own searches run as the library runs them; Exhaustive runs
// exhaustive_slice, which the library does not hold.
#pragma once

#include <vector>

#include "libzeb/encode/frame_encoder.h"
#include "libzeb/encode/stream_encoder.h"

// encode_frame, encode_frames and encode_stream, each with Exhaustive too.
uint32_t encode_frame_with(const int16_t* pcm, uint32_t samples, uint32_t channels,
                           uint32_t sample_rate, LmsState* lms, uint8_t* out, int16_t* recon,
                           EncoderSearch search = EncoderSearch::Refined);
size_t encode_frames_with(const int16_t* pcm, uint32_t context, uint32_t samples, uint32_t channels,
                          uint32_t sample_rate, EncoderSearch search, LmsState* lms, uint8_t* out,
                          int16_t* recon, WorkPool* pool);
bool encode_stream_with(const int16_t* pcm, uint32_t samples_per_channel, uint32_t channels,
                        uint32_t sample_rate, std::vector<uint8_t>* out,
                        std::vector<int16_t>* recon = nullptr,
                        EncoderSearch search = EncoderSearch::Refined, uint32_t threads = 0);
