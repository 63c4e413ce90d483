/*
 * Codes one slice at four or eight scale factors in parallel, a vector lane for each, from a
 * single shared starting state. A template body does the work: it spreads the predictor state over
 * the lanes, steps through the samples once, then packs a slice word, a cost and an end state per
 * lane. Thin wrappers instantiate it for different instruction sets. Feature tests must pass
 * before the matching wrapper is called; greedy4 does this itself, while callers of the eight-lane
 * build check first. No lane stops early, so every result is complete.
 */
#include "libzeb/encode/fast_search_lanes.h"

#include "libzeb/encode/nearest_level.h"

namespace
{

// greedy_try's choices lane by lane: the levels around what is wanted from
// four compares against its magnitude, the nearer one before clamping, the
// decoder's adaptation. Integer arithmetic (and costs in doubles, exact
// below 2^53), so every instruction set gives the same result.
template <int N> struct GreedyLanes;
// Costs has as many elements as Lanes, so it is twice as wide: the conversion from int32_t to
// double works element by element.
template <> struct GreedyLanes<4> {
    using Lanes = int32_t __attribute__((vector_size(16)));
    using ULanes = uint32_t __attribute__((vector_size(16)));
    using Costs = double __attribute__((vector_size(32)));
};
template <> struct GreedyLanes<8> {
    using Lanes = int32_t __attribute__((vector_size(32)));
    using ULanes = uint32_t __attribute__((vector_size(32)));
    using Costs = double __attribute__((vector_size(64)));
};

// Scale factors must be below 16 and count at most SLICE_SAMPLES; neither is checked here. Being
// inlined, the body is compiled with the instruction set of the wrapper that calls it.
template <int N>
[[gnu::always_inline]] inline void greedy_lanes_body(const int16_t* pcm, uint32_t count,
                                                     uint32_t stride, const uint32_t* scales,
                                                     const LmsState& start, SliceResult* out)
{
    using Lanes4 = typename GreedyLanes<N>::Lanes;
    using ULanes4 = typename GreedyLanes<N>::ULanes;
    using Costs4 = typename GreedyLanes<N>::Costs;
    // Only the upper half of each ascending row is loaded; the lower half is taken as its mirror
    // image, so position 3 is -a[0].
    Lanes4 a[4];
    for (int j = 0; j < 4; ++j)
        for (int lane = 0; lane < N; ++lane)
            a[j][lane] = ascending_rows().level[scales[lane]][4 + j];
    const Lanes4 zero = Lanes4{};
    // Unsigned lanes let products, sums and weight updates wrap, where signed overflow would be
    // undefined.
    ULanes4 h[4], w[4];
    for (int j = 0; j < 4; ++j) {
        h[j] = ULanes4{} + static_cast<uint32_t>(start.history[j]);
        w[j] = ULanes4{} + static_cast<uint32_t>(start.weights[j]);
    }
    Costs4 cost = Costs4{};
    Lanes4 positions[SLICE_SAMPLES];
    for (uint32_t i = 0; i < count; ++i) {
        const Lanes4 target = zero + static_cast<int32_t>(pcm[i * stride]);
        const ULanes4 sum = h[0] * w[0] + h[1] * w[1] + h[2] * w[2] + h[3] * w[3];
        const Lanes4 prediction = reinterpret_cast<const Lanes4&>(sum) >> 13;
        const Lanes4 wanted = target - prediction;
        // As in greedy_step: compares against the magnitude tell how many
        // levels lie below, and pick the nearest level on each side.
        const Lanes4 positive = wanted > 0;
        // The 1 - wanted turns the strict compares into "at most" on the negative side, so a level
        // exactly equal to wanted counts as the one above on both sides.
        const Lanes4 magnitude = positive ? wanted : 1 - wanted;
        const Lanes4 c0 = a[0] < magnitude, c1 = a[1] < magnitude, c2 = a[2] < magnitude,
                     c3 = a[3] < magnitude;
        // A true compare is -1 in its lane, so the negated sum counts the levels below the
        // magnitude. With levels 1, 3, 5, 7 and wanted 4 that is 2: above is 6, up is 5 and down
        // is 3.
        const Lanes4 smaller = -(c0 + c1 + c2 + c3);
        const Lanes4 at = c2 ? a[3] : c1 ? a[2] : c0 ? a[1] : a[0];
        const Lanes4 before = c3 ? a[3] : c2 ? a[2] : c1 ? a[1] : a[0];
        const Lanes4 up = positive ? at : c0 ? -before : a[0];
        const Lanes4 down = positive ? (c0 ? before : -a[0]) : -at;
        const Lanes4 above = positive ? 4 + smaller : 4 - smaller;
        // Beyond the outermost level, up and down are the same level and these limits give both
        // the same position, so either choice is right.
        const Lanes4 up_k = above < 8 ? above : zero + 7;
        const Lanes4 down_k = above > 0 ? above - 1 : zero;

        Lanes4 up_sample = prediction + up;
        up_sample = up_sample > 32767 ? zero + 32767 : up_sample;
        up_sample = up_sample < -32768 ? zero - 32768 : up_sample;
        Lanes4 down_sample = prediction + down;
        down_sample = down_sample > 32767 ? zero + 32767 : down_sample;
        down_sample = down_sample < -32768 ? zero - 32768 : down_sample;
        Lanes4 up_error = up_sample - target;
        up_error = up_error < 0 ? -up_error : up_error;
        Lanes4 down_error = down_sample - target;
        down_error = down_error < 0 ? -down_error : down_error;
        // Ties go to the level nearer zero: between 3 and 5 the lower is taken, between -5 and -3
        // the upper. Between -a[0] and a[0] the sum is 0 and the positive one wins.
        const Lanes4 down_first = (up + down) > 0; // all ones or zero
        Lanes4 up_distance = up - wanted;
        up_distance = up_distance < 0 ? -up_distance : up_distance;
        Lanes4 down_distance = down - wanted;
        down_distance = down_distance < 0 ? -down_distance : down_distance;
        const Lanes4 take_up =
            (up_distance < down_distance) | ((up_distance == down_distance) & ~down_first);

        const Lanes4 residual = take_up ? up : down;
        const Lanes4 sample = take_up ? up_sample : down_sample;
        const Lanes4 error = take_up ? up_error : down_error;
        positions[i] = take_up ? up_k : down_k;
        // An error can reach 65535, whose square does not fit a 32-bit lane.
        const Costs4 error_d = __builtin_convertvector(error, Costs4);
        cost += error_d * error_d;

        const Lanes4 delta = residual >> 4;
        for (int j = 0; j < 4; ++j) {
            // The shift gives -1 for negative history and 0 otherwise; xor and subtract then
            // negate delta or leave it alone. This must run before the history moves on, as the
            // weights adapt to the samples that made the prediction.
            const Lanes4 negative = reinterpret_cast<const Lanes4&>(h[j]) >> 31;
            const Lanes4 step = (delta ^ negative) - negative;
            w[j] += reinterpret_cast<const ULanes4&>(step);
        }
        h[0] = h[1];
        h[1] = h[2];
        h[2] = h[3];
        h[3] = reinterpret_cast<const ULanes4&>(sample);
    }
    for (int lane = 0; lane < N; ++lane) {
        uint64_t word = scales[lane];
        for (uint32_t i = 0; i < count; ++i)
            word = (word << 3) | CODES_ASCENDING[positions[i][lane]];
        // A short slice is moved up so that the scale factor still lands in the top four bits,
        // with zero codes after the last sample.
        out[lane].word = word << (3 * (SLICE_SAMPLES - count));
        out[lane].cost = static_cast<int64_t>(cost[lane]);
        for (int j = 0; j < 4; ++j) {
            out[lane].end_state.history[j] = static_cast<int32_t>(h[j][lane]);
            out[lane].end_state.weights[j] = static_cast<int32_t>(w[j][lane]);
        }
    }
}

} // namespace

// x86 only: other processors have no such target or feature test, and take
// the baseline build of the same body (on arm64 that is already Advanced
// SIMD, which every such processor has).
#ifdef ZEB_ENCODER_SSE41
__attribute__((target("sse4.1"))) void greedy4_sse41(const int16_t* pcm, uint32_t count,
                                                     uint32_t stride, const uint32_t scales[4],
                                                     const LmsState& start, SliceResult out[4])
{
    greedy_lanes_body<4>(pcm, count, stride, scales, start, out);
}

__attribute__((target("avx2"))) void greedy8_avx2(const int16_t* pcm, uint32_t count,
                                                  uint32_t stride, const uint32_t scales[8],
                                                  const LmsState& start, SliceResult out[8])
{
    greedy_lanes_body<8>(pcm, count, stride, scales, start, out);
}

bool greedy8_has_avx2()
{
    // Tested on the first call and kept, since search_slice asks for every slice.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

bool greedy4_has_sse41()
{
    static const bool sse41 = __builtin_cpu_supports("sse4.1");
    return sse41;
}
#endif

void greedy4_baseline(const int16_t* pcm, uint32_t count, uint32_t stride, const uint32_t scales[4],
                      const LmsState& start, SliceResult out[4])
{
    greedy_lanes_body<4>(pcm, count, stride, scales, start, out);
}

void greedy4(const int16_t* pcm, uint32_t count, uint32_t stride, const uint32_t scales[4],
             const LmsState& start, SliceResult out[4])
{
#ifdef ZEB_ENCODER_SSE41
    if (greedy4_has_sse41())
        return greedy4_sse41(pcm, count, stride, scales, start, out);
#endif
    greedy4_baseline(pcm, count, stride, scales, start, out);
}
