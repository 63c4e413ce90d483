// The fast search: exactly the exhaustive search's choices and bytes,
// found quickly. Every sample takes the nearest level (nearest_level.h);
// the scale factors near the previous slice's one run side by side in
// vector lanes (fast_search_lanes.h), and the others are dropped as soon
// as their error shows they cannot win (more error than the best, or as
// much at a higher scale factor; the exhaustive search keeps the lowest
// on a tie). Every finer search starts from its choice.
#pragma once

#include "libzeb/encode/slice_result.h"

// The nearest-level coding of the `count` samples (1 to SLICE_SAMPLES) at
// `pcm`, `stride` apart, at one scale factor from `start`. Returns false
// as soon as the cost passes `bound`; otherwise fills `out`, codes past
// `count` zero.
bool greedy_try(const int16_t* pcm, uint32_t count, uint32_t stride, uint32_t scale,
                const LmsState& start, int64_t bound, SliceResult* out);

// The exhaustive search's coding of the slice. `last_scale` is where the
// scale factor search starts (the previous slice's choice, or 8 at the
// start of a frame) and leaves as this slice's choice.
SliceResult search_slice(const int16_t* pcm, uint32_t count, uint32_t stride, const LmsState& start,
                         uint32_t* last_scale);
