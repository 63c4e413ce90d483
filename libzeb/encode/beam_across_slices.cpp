#include "libzeb/encode/beam_across_slices.h"

#include <algorithm>

#include "libzeb/encode/fast_search.h"

namespace
{

constexpr int MAX_SLICE_CANDIDATES = 6; // the plain choice and up to 5 scale factors

// The plain choice, then the beam's best at each scale factor within
// reach that is not the same coding; returns how many.
int slice_candidates(const int16_t* pcm, uint32_t count, uint32_t stride, const LmsState& start,
                     BeamShape shape, int64_t limit, uint32_t* last_scale, SliceResult* out)
{
    out[0] = search_slice(pcm, count, stride, start, last_scale);
    const int plain = static_cast<int>(out[0].word >> 60);
    // Codings much worse than the plain one rarely pay off later, and none
    // past `limit` can be kept.
    const int64_t bound = std::min(out[0].cost * 2 + 64, limit);
    int found = 1;
    for (int scale = std::max(0, plain - shape.reach); scale <= std::min(15, plain + shape.reach);
         ++scale)
        if (beam_try(pcm, count, stride, static_cast<uint32_t>(scale), start, bound, shape.width,
                     &out[found]) &&
            out[found].word != out[0].word)
            ++found;
    return found;
}

struct FramePath {
    LmsState state;
    int64_t cost;
    uint32_t last_scale;
};

} // namespace

int64_t code_channel_across(const int16_t* pcm, uint32_t samples, uint32_t stride, BeamShape shape,
                            LmsState* lms, uint64_t* words)
{
    const int width = std::min(shape.frame_paths, MAX_FRAME_PATHS);
    const uint32_t groups = (samples + SLICE_SAMPLES - 1) / SLICE_SAMPLES;
    // Per slice and kept path: its word and the path it extends.
    uint64_t slice_words[FRAME_SLICES][MAX_FRAME_PATHS];
    uint8_t parents[FRAME_SLICES][MAX_FRAME_PATHS];
    FramePath paths[MAX_FRAME_PATHS], next[MAX_FRAME_PATHS];
    paths[0] = {*lms, 0, 8};
    int live = 1;
    for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t group = g * SLICE_SAMPLES;
        const uint32_t count = std::min(SLICE_SAMPLES, samples - group);
        const int16_t* slice = pcm + static_cast<size_t>(group) * stride;
        struct Ranked {
            int64_t cost;
            int parent;
            SliceResult result;
            uint32_t last_scale;
        };
        Ranked ranked[MAX_FRAME_PATHS];
        int kept = 0;
        for (int p = 0; p < live; ++p) {
            SliceResult found[MAX_SLICE_CANDIDATES];
            uint32_t last_scale = paths[p].last_scale;
            // Past the cost of the last kept offer nothing can be kept.
            const int64_t limit =
                kept == width ? ranked[width - 1].cost - paths[p].cost : INT64_MAX;
            const int n = slice_candidates(slice, count, stride, paths[p].state, shape, limit,
                                           &last_scale, found);
            for (int i = 0; i < n; ++i) {
                const Ranked offer{paths[p].cost + found[i].cost, p, found[i], last_scale};
                // Insertion by cost; equal costs keep the earlier offer first.
                int at = kept < width ? kept++ : width;
                while (at > 0 && ranked[at - 1].cost > offer.cost) {
                    if (at < width)
                        ranked[at] = ranked[at - 1];
                    --at;
                }
                if (at < width)
                    ranked[at] = offer;
            }
        }
        for (int q = 0; q < kept; ++q) {
            next[q] = {ranked[q].result.end_state, ranked[q].cost, ranked[q].last_scale};
            slice_words[g][q] = ranked[q].result.word;
            parents[g][q] = static_cast<uint8_t>(ranked[q].parent);
        }
        std::copy(next, next + kept, paths);
        live = kept;
    }
    // The cheapest path, traced back from its last slice.
    int at = 0;
    for (uint32_t g = groups; g-- > 0;) {
        words[g] = slice_words[g][at];
        at = parents[g][at];
    }
    *lms = paths[0].state;
    return paths[0].cost;
}
