#pragma once

#include "format/stream_layout.h"

// How the encoder chooses each slice's scale factor and codes.
//  - Exhaustive: every scale factor, and for each sample the code whose
//    residual lies nearest to (sample - prediction); the scale factor with
//    the least squared error wins. Slow and simple: the yardstick the other
//    searches are measured and tested against.
//  - Fast: exactly the exhaustive choices and bytes, found quickly: the
//    scale factors near the previous slice's one run side by side in vector
//    lanes, and the others are dropped as soon as their error shows they
//    cannot win (more error than the best, or as much at a higher scale
//    factor; the exhaustive search keeps the lowest on a tie).
//  - Refined (the default): its own greedy search, which judges codes by
//    the error after clamping, then a second code path kept through the
//    slice at the scale factors that came closest, taken where it is
//    better; each channel of a frame falls back to the Fast coding where
//    that has the smaller error, so from the same state it never has more
//    squared error than the exhaustive search. About a quarter of Fast's
//    speed, about 0.8 dB better on music.
// All write frames that decode to exactly the encoder's reconstruction,
// and the output depends on nothing but the input.
enum class EncoderSearch { Exhaustive, Fast, Refined };

// The state every channel of a new stream starts from: silence behind it
// and a predictor of 2 * x[n-1] - x[n-2].
LmsState lms_initial_state();

// Writes the 8-byte file header.
void write_stream_header(uint8_t* out, uint32_t samples_per_channel);

// Encodes `samples` (1 to FRAME_SAMPLES) per channel of interleaved PCM as
// one frame at `out`, which needs frame_size_for(channels, samples) bytes.
// `lms` holds the running state of each channel; the frame stores it as
// 16-bit values (saturated, never wrapped) and the encoder continues from
// exactly what it stored; it leaves as the state the next frame continues
// from. When `recon` is given it receives the samples the decoder will
// produce. Returns the frame's size, or 0 for arguments the format cannot
// hold. The output depends only on the arguments.
uint32_t encode_frame(const int16_t* pcm, uint32_t samples, uint32_t channels, uint32_t sample_rate,
                      LmsState* lms, uint8_t* out, int16_t* recon,
                      EncoderSearch search = EncoderSearch::Refined);
