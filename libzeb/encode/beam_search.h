// The beam search within a slice. The plain search codes every sample
// with the level nearest what it wants; that is not the closest slice,
// because each code also moves the predictor the next samples depend on.
// The beam keeps the `width` cheapest partial paths through a slice. Each
// path offers two codes per sample: the nearest level (judged before
// clamping, as the plain search does: a code chosen by its clamped error
// leaves the residual, which still drives the weights, free to run away
// on clipped material) and the nearer of its two neighbours in the row.
// More offers or wider beams find almost nothing more.
#pragma once

#include "libzeb/encode/slice_result.h"

inline constexpr int MAX_BEAM = 8;

// The beam at one scale factor, `width` (1 to MAX_BEAM) paths wide, over
// the `count` samples (1 to SLICE_SAMPLES) at `pcm`, `stride` apart, from
// `start`. Returns false when every path passes `bound`; otherwise fills
// `out` with the cheapest path. The result depends on nothing but the
// arguments.
bool beam_try(const int16_t* pcm, uint32_t count, uint32_t stride, uint32_t scale,
              const LmsState& start, int64_t bound, int width, SliceResult* out);

// How far a level's beam reaches: its width and the scale factors on
// either side of the plain search's choice it runs at.
struct BeamShape {
    int width;
    int reach;
    int frame_paths = 1; // codings kept across the slices of a frame
};

// The plain search's choice (search_slice, which `last_scale` serves as
// there), then the beam at it and its neighbours; a beam result replaces
// it only where strictly closer.
SliceResult beam_slice(const int16_t* pcm, uint32_t count, uint32_t stride, const LmsState& start,
                       BeamShape shape, uint32_t* last_scale);
