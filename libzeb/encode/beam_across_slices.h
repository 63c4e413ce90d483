// The beam across the slices of a frame. Choosing each slice's best
// coding does not give the best frame: a slice can end in a state that
// costs the next ones dearly. Keeping the `frame_paths` cheapest codings
// so far, each extended by every candidate its next slice offers (the
// plain choice, and every end path of the beam within the slice at the
// scale factors near it), finds closer frames.
#pragma once

#include "libzeb/encode/beam_ends.h"

inline constexpr int MAX_FRAME_PATHS = 16;

// How far a level's search reaches: the codings kept across the slices
// (1 to MAX_FRAME_PATHS), and the scale factors on either side of each
// path's plain choice its in-slice beams run at.
struct FrameShape {
    int frame_paths;
    int reach;
};

// Codes the `samples` (1 to FRAME_SAMPLES) of one channel at `pcm`,
// `stride` apart, from `lms`; writes the cheapest coding's slice words to
// `words`, leaves `lms` as its end state and returns its squared error.
int64_t code_channel_across(const int16_t* pcm, uint32_t samples, uint32_t stride, FrameShape shape,
                            LmsState* lms, uint64_t* words);
