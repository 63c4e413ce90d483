#include "libzeb/encode/fast_search.h"

#include <algorithm>

#include "libzeb/encode/fast_search_lanes.h"
#include "libzeb/encode/nearest_level.h"

namespace
{

struct Step {
    int32_t residual;
    int32_t sample;
    int32_t k; // ascending position
    int64_t cost;
};

// One sample coded with the nearest level; only the error is measured
// after the clamp.
[[gnu::always_inline]] inline Step greedy_step(const int32_t* levels, int32_t prediction,
                                               int32_t target)
{
    const int32_t k = nearest_pair(levels, target - prediction).first;
    const int32_t residual = levels[k];
    // No level can clamp: the usual case, and a predictable branch.
    if (prediction - levels[7] >= -32768 && prediction + levels[7] <= 32767)
        return {residual, prediction + residual, k, square(prediction + residual - target)};
    const int32_t sample = saturate16(prediction + residual);
    return {residual, sample, k, square(sample - target)};
}

// greedy_try's body, inlined into the scale factor search it serves.
[[gnu::always_inline]] inline bool greedy_run(const int16_t* pcm, uint32_t count, uint32_t stride,
                                              uint32_t scale, const LmsState& start, int64_t bound,
                                              SliceResult* out)
{
    const int32_t* levels = ascending_rows().level[scale];
    // A copy of its own, so the state stays in registers.
    LmsState state = start;
    uint64_t word = scale;
    int64_t cost = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Step step = greedy_step(levels, lms_predict(&state), pcm[i * stride]);
        cost += step.cost;
        if (cost > bound)
            return false;
        word = (word << 3) | CODES_ASCENDING[step.k];
        lms_adapt(&state, step.sample, step.residual);
    }
    out->word = word << (3 * (SLICE_SAMPLES - count));
    out->cost = cost;
    out->end_state = state;
    return true;
}

} // namespace

bool greedy_try(const int16_t* pcm, uint32_t count, uint32_t stride, uint32_t scale,
                const LmsState& start, int64_t bound, SliceResult* out)
{
    return greedy_run(pcm, count, stride, scale, start, bound, out);
}

SliceResult search_slice(const int16_t* pcm, uint32_t count, uint32_t stride, const LmsState& start,
                         uint32_t* last_scale)
{
    // Neighbouring slices mostly want similar scale factors: trying the
    // previous slice's one and its neighbours first finds a tight bound
    // early and lets the far ones stop after a sample or two.
    SliceResult best{};
    bool found = false;
    auto consider = [&](const SliceResult& candidate) {
        // Equal costs go to the lower scale factor, so the result does not
        // depend on the order of the search.
        if (!found || candidate.cost < best.cost ||
            (candidate.cost == best.cost && (candidate.word >> 60) < (best.word >> 60))) {
            best = candidate;
            found = true;
        }
    };
    // The four scale factors nearest the previous slice's one side by side,
    // then the others, most of which the first sample already rules out:
    // every scale factor starts from the same prediction, so what the first
    // sample costs at each is cheap to know.
    // Where the processor has eight lanes, the eight nearest: fewer of
    // the others then run at all. The choice is the same either way.
    const int centre = static_cast<int>(*last_scale);
    int low = std::clamp(centre - 1, 0, 12);
    int lanes = 4;
    SliceResult results[8];
#ifdef ZEB_ENCODER_SSE41
    if (greedy8_has_avx2()) {
        low = std::clamp(centre - 3, 0, 8);
        lanes = 8;
        uint32_t near[8];
        for (int j = 0; j < 8; ++j)
            near[j] = static_cast<uint32_t>(low + j);
        greedy8_avx2(pcm, count, stride, near, start, results);
    }
#endif
    if (lanes == 4) {
        const uint32_t near[4] = {static_cast<uint32_t>(low), static_cast<uint32_t>(low + 1),
                                  static_cast<uint32_t>(low + 2), static_cast<uint32_t>(low + 3)};
        greedy4(pcm, count, stride, near, start, results);
    }
    for (int j = 0; j < lanes; ++j)
        consider(results[j]);
    const int32_t first_prediction = lms_predict(&start);
    SliceResult candidate;
    for (int scale = 0; scale < 16; ++scale) {
        if (scale >= low && scale < low + lanes)
            continue;
        const uint32_t s = static_cast<uint32_t>(scale);
        // Costs only grow along a slice. A candidate below the best scale
        // factor still wins on an equal cost, one above it needs less: past
        // this bound it cannot be chosen, whatever the rest of the slice.
        const int64_t bound = s < (best.word >> 60) ? best.cost : best.cost - 1;
        if (greedy_step(ascending_rows().level[s], first_prediction, pcm[0]).cost > bound)
            continue;
        if (greedy_run(pcm, count, stride, s, start, bound, &candidate))
            consider(candidate);
    }
    *last_scale = static_cast<uint32_t>(best.word >> 60);
    return best;
}
