// The beam across the slices of a frame. Choosing each slice's best
// coding does not give the best frame: a slice can end in a state that
// costs the next ones dearly. Keeping the frame_paths cheapest codings so
// far, each extended by its slice's candidates (the plain choice and the
// beam's best at each nearby scale factor), finds closer frames.
#pragma once

#include "libzeb/encode/beam_search.h"

inline constexpr int MAX_FRAME_PATHS = 8;

// Codes the `samples` (1 to FRAME_SAMPLES) of one channel at `pcm`,
// `stride` apart, from `lms`, keeping min(shape.frame_paths,
// MAX_FRAME_PATHS) codings; writes the cheapest one's slice words to
// `words`, leaves `lms` as its end state and returns its squared error.
int64_t code_channel_across(const int16_t* pcm, uint32_t samples, uint32_t stride, BeamShape shape,
                            LmsState* lms, uint64_t* words);
