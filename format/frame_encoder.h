#pragma once

#include "format/stream_layout.h"

// The state every channel of a new stream starts from: silence behind it
// and a predictor of 2 * x[n-1] - x[n-2].
LmsState lms_initial_state();

// Writes the 8-byte file header.
void write_stream_header(uint8_t* out, uint32_t samples_per_channel);

// Encodes `samples` (1 to FRAME_SAMPLES) per channel of interleaved PCM as
// one frame at `out`, which needs frame_size_for(channels, samples) bytes.
// `lms` holds the running state of each channel; the frame stores it as
// 16-bit values and it leaves as the state the next frame continues from.
// When `recon` is given it receives the samples the decoder will produce.
// Returns the frame's size, or 0 for arguments the format cannot hold.
uint32_t encode_frame(const int16_t* pcm, uint32_t samples, uint32_t channels, uint32_t sample_rate,
                      LmsState* lms, uint8_t* out, int16_t* recon);
