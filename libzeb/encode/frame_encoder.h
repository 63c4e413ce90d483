#pragma once

#include "libzeb/common/headers.h"
#include "libzeb/common/stream_layout.h"
#include "libzeb/encode/slice_result.h"

// How the encoder chooses each slice's scale factor and codes.
//  - Exhaustive: every scale factor, and for each sample the code whose
//    residual lies nearest to (sample - prediction); the scale factor with
//    the least squared error wins. Slow and simple: the yardstick the other
//    searches are measured and tested against. It lives with the other
//    yardsticks (libzeb/yardsticks), which only tests, benchmarks and
//    fuzzers link: the library itself has no such search and refuses it
//    unless handed one (SliceSearch below).
//  - Fast: exactly the exhaustive choices and bytes, found quickly: the
//    scale factors near the previous slice's one run side by side in vector
//    lanes, and the others are dropped as soon as their error shows they
//    cannot win (more error than the best, or as much at a higher scale
//    factor; the exhaustive search keeps the lowest on a tie).
//  - Refined (the default): searches both what the frame header stores and
//    the codes. Each channel's header weights are chosen among the given
//    ones and least-squares fits, to the input and then to a trial
//    coding's own reconstruction, each judged by coding the whole frame
//    with the plain search; then the frame is searched across its slices
//    (beam_across_slices.h): the 4 cheapest codings so far are kept, each
//    extended by the plain choice and every end path of a beam of 4 paths
//    within the slice (beam_ends.h) at the scale factors within one of
//    it; the weights are fitted once more to that coding and the frame
//    searched again. From the same state a channel never has more squared
//    error than the plain coding of it.
//  - Best: the same with 6 codings kept across the slices: a slice that
//    ends in a costly state for the next ones loses out more often.
// All write frames that decode to exactly the encoder's reconstruction,
// and the output depends on nothing but the input. Exhaustive and Fast
// chain frames (each continues from where the previous one ended);
// encode_stream codes the frames of Refined and Best each on its own,
// so they run side by side on every core with the same bytes.
enum class EncoderSearch { Exhaustive, Fast, Refined, Best };

// A slice search as the chained searches run it: codes the `count` samples
// (1 to SLICE_SAMPLES) at `pcm`, `stride` apart, from `start`.
// `last_scale` is where its scale factor search may start (the previous
// slice's choice, or 8 at a frame's start) and leaves as this slice's
// choice.
using SliceSearch = SliceResult (*)(const int16_t* pcm, uint32_t count, uint32_t stride,
                                    const LmsState& start, uint32_t* last_scale);

// The state every channel of a new stream starts from: silence behind it
// and a predictor of 2 * x[n-1] - x[n-2].
LmsState lms_initial_state();

// Encodes `samples` (1 to FRAME_SAMPLES) per channel of interleaved PCM as
// one frame at `out`, which needs frame_size_for(channels, samples) bytes.
// `lms` holds the running state of each channel; Exhaustive and Fast store
// it as 16-bit values (saturated, never wrapped) and continue from exactly
// what they stored; Refined and Best keep its history and search the
// weights, starting with the given ones (saturated alike). `lms` leaves as
// the state the next frame would continue from. When `recon` is given it receives the samples the
// decoder will produce. `exhaustive` is the slice search Exhaustive runs,
// which only the yardsticks have. Returns the frame's size, or 0 for
// arguments the format cannot hold (and for Exhaustive without its
// search). The output depends only on the arguments.
uint32_t encode_frame(const int16_t* pcm, uint32_t samples, uint32_t channels, uint32_t sample_rate,
                      LmsState* lms, uint8_t* out, int16_t* recon,
                      EncoderSearch search = EncoderSearch::Refined,
                      SliceSearch exhaustive = nullptr);

// Runs the plain search through `samples` (at most FRAME_SAMPLES) per
// channel of interleaved `pcm` from `lms`, and leaves the states it ends in.
void warm_up(const int16_t* pcm, uint32_t samples, uint32_t channels, LmsState* lms);
