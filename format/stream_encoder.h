#pragma once

#include <vector>

#include "format/frame_encoder.h"
#include "format/stream_layout.h"

// Encodes a whole stream: the file header, then frames of FRAME_SAMPLES per
// channel, the last one holding the rest. Returns false for arguments the
// format cannot hold (no samples, 0 or more than MAX_CHANNELS channels, a
// rate of 0 or beyond 24 bits). `recon`, when given, receives the samples a
// decoder will produce, interleaved like `pcm`.
bool encode_stream(const int16_t* pcm, uint32_t samples_per_channel, uint32_t channels,
                   uint32_t sample_rate, std::vector<uint8_t>* out,
                   std::vector<int16_t>* recon = nullptr,
                   EncoderSearch search = EncoderSearch::Refined);
