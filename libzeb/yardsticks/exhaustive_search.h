// The exhaustive search: every scale factor, and for each sample the code
// whose residual lies nearest to what is wanted; the scale factor with the
// least squared error wins, the lowest on a tie. Slow and simple on
// purpose: the yardstick the other searches are measured and tested
// against, so it takes nothing from them.
#pragma once

#include "libzeb/encode/slice_result.h"

// Codes the `count` samples (1 to SLICE_SAMPLES) at `pcm`, `stride` apart,
// from `start`; codes past `count` are zero.
SliceResult exhaustive_slice(const int16_t* pcm, uint32_t count, uint32_t stride,
                             const LmsState& start);

// exhaustive_slice as the encoder's chained searches take a slice search
// (SliceSearch): it tries every scale factor wherever the last one was,
// and leaves its own choice in `last_scale`.
SliceResult exhaustive_slice_search(const int16_t* pcm, uint32_t count, uint32_t stride,
                                    const LmsState& start, uint32_t* last_scale);
