#include "libzeb/encode/beam_across_slices.h"

#include <algorithm>

#include "libzeb/decode/frame_decoder.h"
#include "libzeb/encode/fast_search.h"

namespace
{

constexpr int MAX_REACH = 2;
constexpr int MAX_JOBS = MAX_FRAME_PATHS * (2 * MAX_REACH + 1);

struct FramePath {
    LmsState state;
    int64_t cost;
    uint32_t last_scale;
};

// A slice's coding offered to extend a frame path.
struct Offer {
    int64_t cost; // the whole path's
    int parent;
    uint64_t word;
    LmsState end;
    uint32_t last_scale;
};

// Keeps the `width` cheapest offers in `ranked`, cheapest first; equal
// costs keep the earlier offer first.
void rank_offer(const Offer& offer, int width, Offer* ranked, int* kept)
{
    int at = *kept < width ? (*kept)++ : width;
    while (at > 0 && ranked[at - 1].cost > offer.cost) {
        if (at < width)
            ranked[at] = ranked[at - 1];
        --at;
    }
    if (at < width)
        ranked[at] = offer;
}

// The squared error of a slice coded by `word` from `start`, as the plain
// search counts it.
int64_t slice_cost(const int16_t* pcm, uint32_t count, uint32_t stride, uint64_t word,
                   LmsState start)
{
    const int32_t* row = dequant_table[word >> 60];
    int64_t cost = 0;
    for (uint32_t i = 0; i < count; ++i, word <<= 3) {
        const int32_t residual = row[(word >> 57) & 7];
        const int16_t sample = saturate16(lms_predict(&start) + residual);
        cost += square(sample - pcm[i * stride]);
        lms_adapt(&start, sample, residual);
    }
    return cost;
}

// The least shift of the errors that brings `bound` within what the
// beam's lanes hold.
uint32_t error_shift(int64_t bound)
{
    uint32_t shift = 0;
    while (shift < 15 && (bound >> (2 * shift)) > BEAM_COST_LIMIT)
        ++shift;
    return shift;
}

} // namespace

int64_t code_channel_across(const int16_t* pcm, uint32_t samples, uint32_t stride, FrameShape shape,
                            LmsState* lms, uint64_t* words)
{
    const int width = std::clamp(shape.frame_paths, 1, MAX_FRAME_PATHS);
    const int reach = std::clamp(shape.reach, 0, MAX_REACH);
    const uint32_t groups = (samples + SLICE_SAMPLES - 1) / SLICE_SAMPLES;
    // Per slice and kept path: its word and the path it extends.
    uint64_t slice_words[FRAME_SLICES][MAX_FRAME_PATHS];
    uint8_t parents[FRAME_SLICES][MAX_FRAME_PATHS];
    FramePath paths[MAX_FRAME_PATHS];
    paths[0] = {*lms, 0, 8};
    int live = 1;
    for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t count = std::min(SLICE_SAMPLES, samples - g * SLICE_SAMPLES);
        const int16_t* slice = pcm + size_t{g} * SLICE_SAMPLES * stride;
        SliceResult plain[MAX_FRAME_PATHS];
        uint32_t last_scale[MAX_FRAME_PATHS];
        BeamJob jobs[MAX_JOBS];
        int job_path[MAX_JOBS];
        int n = 0;
        for (int p = 0; p < live; ++p) {
            last_scale[p] = paths[p].last_scale;
            plain[p] = search_slice(slice, count, stride, paths[p].state, &last_scale[p]);
            const int centre = static_cast<int>(plain[p].word >> 60);
            // Codings much worse than the plain one rarely pay off later.
            const int64_t bound = plain[p].cost * 2 + 64;
            const uint32_t shift = error_shift(bound);
            for (int s = std::max(0, centre - reach); s <= std::min(15, centre + reach); ++s) {
                jobs[n] = {paths[p].state, static_cast<uint32_t>(s), bound >> (2 * shift), shift};
                job_path[n++] = p;
            }
        }
        BeamEnds ends[MAX_JOBS];
        beam_ends(slice, count, stride, jobs, n, ends);
        Offer ranked[MAX_FRAME_PATHS];
        int kept = 0;
        for (int p = 0, j = 0; p < live; ++p) {
            rank_offer({paths[p].cost + plain[p].cost, p, plain[p].word, plain[p].end_state,
                        last_scale[p]},
                       width, ranked, &kept);
            for (; j < n && job_path[j] == p; ++j)
                for (int e = 0; e < ends[j].count; ++e) {
                    const SliceResult& end = ends[j].path[e];
                    if (end.word == plain[p].word)
                        continue;
                    // Shifted errors rank paths as well, but the frame's
                    // paths compare by their own.
                    const int64_t cost = jobs[j].shift == 0 ? end.cost
                                                            : slice_cost(slice, count, stride,
                                                                         end.word, paths[p].state);
                    rank_offer({paths[p].cost + cost, p, end.word, end.end_state, last_scale[p]},
                               width, ranked, &kept);
                }
        }
        for (int q = 0; q < kept; ++q) {
            paths[q] = {ranked[q].end, ranked[q].cost, ranked[q].last_scale};
            slice_words[g][q] = ranked[q].word;
            parents[g][q] = static_cast<uint8_t>(ranked[q].parent);
        }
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
