#include "libzeb/encode/frame_encoder.h"

#include <algorithm>
#include <cstdlib>

#include "libzeb/decode/frame_decoder.h"
#include "libzeb/encode/weight_fit.h"

namespace
{

int16_t saturate16(int32_t value)
{
    if (value > INT16_MAX)
        return INT16_MAX;
    if (value < INT16_MIN)
        return INT16_MIN;
    return static_cast<int16_t>(value);
}

uint64_t pack_s16x4(const int32_t values[4])
{
    uint64_t word = 0;
    for (int i = 0; i < 4; ++i)
        word = (word << 16) | static_cast<uint16_t>(values[i]);
    return word;
}

// The decoder can only restart from 16-bit values, so the encoder carries
// on from exactly what it stores. Weights are saturated rather than wrapped:
// a wrapped weight flips sign and the predictor would run away.
void store_state(LmsState* lms, uint8_t* out)
{
    for (int i = 0; i < 4; ++i) {
        lms->history[i] = saturate16(lms->history[i]);
        lms->weights[i] = saturate16(lms->weights[i]);
    }
    write_be64(out, pack_s16x4(lms->history));
    write_be64(out + 8, pack_s16x4(lms->weights));
}

int64_t square(int64_t value)
{
    return value * value;
}

struct SliceResult {
    uint64_t word;
    int64_t cost;
    LmsState end_state;
};

// ---- Exhaustive search -------------------------------------------------

SliceResult exhaustive_try(const int16_t* pcm, uint32_t count, uint32_t stride, uint32_t scale,
                           const LmsState& start)
{
    SliceResult result{scale, 0, start};
    const int32_t* row = dequant_table[scale];
    for (uint32_t i = 0; i < SLICE_SAMPLES; ++i) {
        uint32_t best_code = 0;
        if (i < count) {
            const int32_t target = pcm[i * stride];
            const int32_t wanted = target - lms_predict(&result.end_state);
            int32_t best_distance = INT32_MAX;
            for (uint32_t code = 0; code < 8; ++code) {
                const int32_t distance =
                    row[code] > wanted ? row[code] - wanted : wanted - row[code];
                if (distance < best_distance) {
                    best_distance = distance;
                    best_code = code;
                }
            }
            const int32_t residual = row[best_code];
            const int16_t sample = saturate16(lms_predict(&result.end_state) + residual);
            result.cost += square(sample - target);
            lms_adapt(&result.end_state, sample, residual);
        }
        result.word = (result.word << 3) | best_code;
    }
    return result;
}

SliceResult exhaustive_slice(const int16_t* pcm, uint32_t count, uint32_t stride,
                             const LmsState& start)
{
    SliceResult best = exhaustive_try(pcm, count, stride, 0, start);
    for (uint32_t scale = 1; scale < 16; ++scale) {
        const SliceResult candidate = exhaustive_try(pcm, count, stride, scale, start);
        if (candidate.cost < best.cost)
            best = candidate;
    }
    return best;
}

// ---- Fast search -------------------------------------------------------
//
// The greedy search below follows exactly the exhaustive rule: the level
// nearer to what is wanted, before clamping; on equal distance the smaller
// residual, and of +r and -r the positive one, which is the lower code the
// exhaustive loop meets first. Costs are the plain squared error, and the
// scale factor search drops a candidate only once it can no longer win
// under the exhaustive rule (less error, or equal error at a lower scale
// factor), so Fast writes the exhaustive search's bytes.

// Codes in the order of their residuals, most negative first.
constexpr uint32_t CODES_ASCENDING[8] = {7, 5, 3, 1, 0, 2, 4, 6};

// dequant_table's rows in ascending order of residual (codes
// CODES_ASCENDING), built once.
struct AscendingRows {
    int32_t level[16][8];
};

const AscendingRows& ascending_rows()
{
    static const AscendingRows rows = [] {
        AscendingRows out{};
        for (int s = 0; s < 16; ++s)
            for (int k = 0; k < 8; ++k)
                out.level[s][k] = dequant_table[s][CODES_ASCENDING[k]];
        return out;
    }();
    return rows;
}

// One greedy step: of the nearest level below and above what is wanted,
// the nearer one, then the smaller residual (of +r and -r the positive
// one). Blended by mask: which side wins is as unpredictable as the audio,
// so a branch would be mispredicted half the time.
struct Step {
    int32_t residual;
    int32_t sample;
    int32_t k; // ascending position
    int64_t cost;
};

[[gnu::always_inline]] inline Step greedy_step(const int32_t* levels, int32_t prediction,
                                               int32_t target)
{
    const int32_t wanted = target - prediction;
    // How many levels lie below what is wanted. The levels are +-a0..a3,
    // so four compares against the magnitude do: for wanted > 0 the four
    // negative levels and the a_j < wanted; otherwise the -a_j < wanted,
    // that is all but the a_j <= -wanted.
    const int32_t positive = wanted > 0;
    const int32_t magnitude = positive ? wanted : 1 - wanted;
    const int32_t* magnitudes = levels + 4;
    const int32_t smaller = (magnitudes[0] < magnitude) + (magnitudes[1] < magnitude) +
                            (magnitudes[2] < magnitude) + (magnitudes[3] < magnitude);
    const int32_t above = positive ? 4 + smaller : 4 - smaller;
    const int32_t up_k = above < 8 ? above : 7;
    const int32_t down_k = above > 0 ? above - 1 : 0;
    const int32_t up_r = levels[up_k];
    const int32_t down_r = levels[down_k];
    const int32_t down_first = up_r + down_r > 0;
    if (prediction - levels[7] >= -32768 && prediction + levels[7] <= 32767) {
        // No level can clamp (the usual case, and a predictable branch):
        // the error is the distance itself, and the nearer level wins.
        const int32_t up_error = std::abs(up_r - wanted);
        const int32_t down_error = std::abs(down_r - wanted);
        const int32_t up_mask =
            -static_cast<int32_t>(up_error < down_error || (up_error == down_error && !down_first));
        const auto pick = [up_mask](int32_t up, int32_t down) {
            return down ^ ((up ^ down) & up_mask);
        };
        const int32_t error = pick(up_error, down_error);
        const int32_t residual = pick(up_r, down_r);
        return {residual, prediction + residual, pick(up_k, down_k), square(error)};
    }
    // The nearer level before clamping, as above; only the error is
    // measured after it.
    const int32_t up_distance = std::abs(up_r - wanted);
    const int32_t down_distance = std::abs(down_r - wanted);
    const bool take_up =
        up_distance < down_distance || (up_distance == down_distance && !down_first);
    const int32_t residual = take_up ? up_r : down_r;
    const int32_t sample = std::clamp(prediction + residual, -32768, 32767);
    return {residual, sample, take_up ? up_k : down_k, square(sample - target)};
}

// The single-path search at one scale factor, with the state in plain
// locals so it stays in registers. Returns false as soon as the cost
// passes `bound`.
bool greedy_try(const int16_t* pcm, uint32_t count, uint32_t stride, uint32_t scale,
                const LmsState& start, int64_t bound, SliceResult* out)
{
    const int32_t* levels = ascending_rows().level[scale];
    int32_t h0 = start.history[0], h1 = start.history[1], h2 = start.history[2],
            h3 = start.history[3];
    uint32_t w0 = static_cast<uint32_t>(start.weights[0]),
             w1 = static_cast<uint32_t>(start.weights[1]),
             w2 = static_cast<uint32_t>(start.weights[2]),
             w3 = static_cast<uint32_t>(start.weights[3]);
    uint64_t word = scale;
    int64_t cost = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t sum = static_cast<uint32_t>(h0) * w0 + static_cast<uint32_t>(h1) * w1 +
                             static_cast<uint32_t>(h2) * w2 + static_cast<uint32_t>(h3) * w3;
        const Step step = greedy_step(levels, static_cast<int32_t>(sum) >> 13, pcm[i * stride]);
        cost += step.cost;
        if (cost > bound)
            return false;
        word = (word << 3) | CODES_ASCENDING[step.k];
        // The decoder's adaptation: +-delta by the sign of each history
        // value, then the history moves on.
        const uint32_t delta = static_cast<uint32_t>(step.residual >> 4);
        w0 += (delta ^ static_cast<uint32_t>(h0 >> 31)) - static_cast<uint32_t>(h0 >> 31);
        w1 += (delta ^ static_cast<uint32_t>(h1 >> 31)) - static_cast<uint32_t>(h1 >> 31);
        w2 += (delta ^ static_cast<uint32_t>(h2 >> 31)) - static_cast<uint32_t>(h2 >> 31);
        w3 += (delta ^ static_cast<uint32_t>(h3 >> 31)) - static_cast<uint32_t>(h3 >> 31);
        h0 = h1;
        h1 = h2;
        h2 = h3;
        h3 = step.sample;
    }
    out->word = word << (3 * (SLICE_SAMPLES - count));
    out->cost = cost;
    out->end_state = LmsState{{h0, h1, h2, h3},
                              {static_cast<int32_t>(w0), static_cast<int32_t>(w1),
                               static_cast<int32_t>(w2), static_cast<int32_t>(w3)}};
    return true;
}

// The greedy search at four scale factors at once, one per vector lane,
// for the previous slice's scale factor and its nearest neighbours, which
// are the ones that run long. The same choices as greedy_step, lane by
// lane; integer arithmetic (and costs in doubles, exact below 2^53), so
// every instruction set gives the same result.
using Lanes4 = int32_t __attribute__((vector_size(16)));
using ULanes4 = uint32_t __attribute__((vector_size(16)));
using Costs4 = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void greedy4_body(const int16_t* pcm, uint32_t count, uint32_t stride,
                                                const uint32_t scales[4], const LmsState& start,
                                                SliceResult out[4])
{
    Lanes4 a[4];
    for (int j = 0; j < 4; ++j)
        for (int lane = 0; lane < 4; ++lane)
            a[j][lane] = ascending_rows().level[scales[lane]][4 + j];
    const Lanes4 zero = Lanes4{};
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
        const Lanes4 magnitude = positive ? wanted : 1 - wanted;
        const Lanes4 c0 = a[0] < magnitude, c1 = a[1] < magnitude, c2 = a[2] < magnitude,
                     c3 = a[3] < magnitude;
        const Lanes4 smaller = -(c0 + c1 + c2 + c3);
        const Lanes4 at = c2 ? a[3] : c1 ? a[2] : c0 ? a[1] : a[0];
        const Lanes4 before = c3 ? a[3] : c2 ? a[2] : c1 ? a[1] : a[0];
        const Lanes4 up = positive ? at : c0 ? -before : a[0];
        const Lanes4 down = positive ? (c0 ? before : -a[0]) : -at;
        const Lanes4 above = positive ? 4 + smaller : 4 - smaller;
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
        const Costs4 error_d = __builtin_convertvector(error, Costs4);
        cost += error_d * error_d;

        const Lanes4 delta = residual >> 4;
        for (int j = 0; j < 4; ++j) {
            const Lanes4 negative = reinterpret_cast<const Lanes4&>(h[j]) >> 31;
            const Lanes4 step = (delta ^ negative) - negative;
            w[j] += reinterpret_cast<const ULanes4&>(step);
        }
        h[0] = h[1];
        h[1] = h[2];
        h[2] = h[3];
        h[3] = reinterpret_cast<const ULanes4&>(sample);
    }
    for (int lane = 0; lane < 4; ++lane) {
        uint64_t word = scales[lane];
        for (uint32_t i = 0; i < count; ++i)
            word = (word << 3) | CODES_ASCENDING[positions[i][lane]];
        out[lane].word = word << (3 * (SLICE_SAMPLES - count));
        out[lane].cost = static_cast<int64_t>(cost[lane]);
        for (int j = 0; j < 4; ++j) {
            out[lane].end_state.history[j] = static_cast<int32_t>(h[j][lane]);
            out[lane].end_state.weights[j] = static_cast<int32_t>(w[j][lane]);
        }
    }
}

// x86 only: other processors have no such target or feature test, and take
// the baseline build of the same body (on arm64 that is already Advanced
// SIMD, which every such processor has).
#if defined(__x86_64__) || defined(__i386__)
#define ZEB_ENCODER_SSE41 1
#endif

#ifdef ZEB_ENCODER_SSE41
__attribute__((target("sse4.1"))) void greedy4_sse41(const int16_t* pcm, uint32_t count,
                                                     uint32_t stride, const uint32_t scales[4],
                                                     const LmsState& start, SliceResult out[4])
{
    greedy4_body(pcm, count, stride, scales, start, out);
}
#endif

void greedy4_baseline(const int16_t* pcm, uint32_t count, uint32_t stride, const uint32_t scales[4],
                      const LmsState& start, SliceResult out[4])
{
    greedy4_body(pcm, count, stride, scales, start, out);
}

void greedy4(const int16_t* pcm, uint32_t count, uint32_t stride, const uint32_t scales[4],
             const LmsState& start, SliceResult out[4])
{
#if defined(ZEB_ENCODER_SSE41) && !defined(ZEB_ENCODER_BASELINE_ONLY)
    // ZEB_ENCODER_BASELINE_ONLY is for checking that both instruction sets
    // give the same bytes.
    static const bool sse41 = __builtin_cpu_supports("sse4.1");
    if (sse41)
        return greedy4_sse41(pcm, count, stride, scales, start, out);
#endif
    greedy4_baseline(pcm, count, stride, scales, start, out);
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
    const int centre = static_cast<int>(*last_scale);
    const int low = std::clamp(centre - 1, 0, 12);
    const uint32_t near[4] = {static_cast<uint32_t>(low), static_cast<uint32_t>(low + 1),
                              static_cast<uint32_t>(low + 2), static_cast<uint32_t>(low + 3)};
    SliceResult results[4];
    greedy4(pcm, count, stride, near, start, results);
    for (const SliceResult& result : results)
        consider(result);
    const int32_t first_prediction = lms_predict(&start);
    SliceResult candidate;
    for (int scale = 0; scale < 16; ++scale) {
        if (scale >= low && scale < low + 4)
            continue;
        const uint32_t s = static_cast<uint32_t>(scale);
        // Costs only grow along a slice. A candidate below the best scale
        // factor still wins on an equal cost, one above it needs less: past
        // this bound it cannot be chosen, whatever the rest of the slice.
        const int64_t bound = s < (best.word >> 60) ? best.cost : best.cost - 1;
        if (greedy_step(ascending_rows().level[s], first_prediction, pcm[0]).cost > bound)
            continue;
        if (greedy_try(pcm, count, stride, s, start, bound, &candidate))
            consider(candidate);
    }
    *last_scale = static_cast<uint32_t>(best.word >> 60);
    return best;
}

// ---- Beam search ---------------------------------------------------------
//
// The plain search codes every sample with the level nearest what it
// wants; that is not the closest slice, because each code also moves the
// predictor the next samples depend on. The beam keeps the K cheapest
// partial paths through a slice. Each path offers two codes per sample:
// the nearest level (judged before clamping, as the plain search does: a
// code chosen by its clamped error leaves the residual, which still drives
// the weights, free to run away on clipped material) and the nearer of its
// two neighbours in the row. More offers or wider beams find almost
// nothing more.

constexpr int MAX_BEAM = 8;

struct BeamPath {
    int32_t history[4];
    uint32_t weights[4];
    uint64_t word;
    int64_t cost;
};

int32_t path_prediction(const BeamPath& path)
{
    const uint32_t sum = static_cast<uint32_t>(path.history[0]) * path.weights[0] +
                         static_cast<uint32_t>(path.history[1]) * path.weights[1] +
                         static_cast<uint32_t>(path.history[2]) * path.weights[2] +
                         static_cast<uint32_t>(path.history[3]) * path.weights[3];
    return static_cast<int32_t>(sum) >> 13;
}

// The nearest level to `wanted` by the plain search's rule, and the nearer
// of the ones beside it, as ascending positions.
void nearest_pair(const int32_t* levels, int32_t wanted, int32_t* first, int32_t* second)
{
    // As in greedy_step: the levels are +-a0..a3, so four compares against
    // the magnitude tell how many lie below what is wanted.
    const bool positive = wanted > 0;
    const int32_t magnitude = positive ? wanted : 1 - wanted;
    const int32_t* magnitudes = levels + 4;
    const int32_t smaller = (magnitudes[0] < magnitude) + (magnitudes[1] < magnitude) +
                            (magnitudes[2] < magnitude) + (magnitudes[3] < magnitude);
    const int32_t above = positive ? 4 + smaller : 4 - smaller;
    if (above == 8 || above == 0) {
        *first = above == 8 ? 7 : 0;
        *second = above == 8 ? 6 : 1;
        return;
    }
    const int32_t up_k = above, down_k = above - 1;
    const int32_t up_distance = levels[up_k] - wanted;
    const int32_t down_distance = wanted - levels[down_k];
    const bool down_first = levels[up_k] + levels[down_k] > 0;
    const bool take_up =
        up_distance < down_distance || (up_distance == down_distance && !down_first);
    *first = take_up ? up_k : down_k;
    *second = take_up ? down_k : up_k;
}

BeamPath extend(const BeamPath& from, int64_t cost, int32_t level, int32_t sample, int32_t k)
{
    BeamPath to;
    const uint32_t delta = static_cast<uint32_t>(level >> 4);
    for (int t = 0; t < 4; ++t) {
        const uint32_t negative = static_cast<uint32_t>(from.history[t] >> 31);
        to.weights[t] = from.weights[t] + ((delta ^ negative) - negative);
    }
    to.history[0] = from.history[1];
    to.history[1] = from.history[2];
    to.history[2] = from.history[3];
    to.history[3] = sample;
    to.word = (from.word << 3) | CODES_ASCENDING[k];
    to.cost = cost;
    return to;
}

// The beam at one scale factor. Offer o = 2 * path + n (n = 0 for the
// nearest level) is ranked by cost * 2 * MAX_BEAM + o: by cost, then by
// the order offers were made in, so the result depends on nothing but the
// inputs. Returns false when every path passes `bound`.
bool beam_try(const int16_t* pcm, uint32_t count, uint32_t stride, uint32_t scale,
              const LmsState& start, int64_t bound, int width, SliceResult* out)
{
    constexpr int OFFERS = 2 * MAX_BEAM;
    constexpr int64_t NONE = INT64_MAX;
    const int32_t* levels = ascending_rows().level[scale];
    BeamPath buffers[2][MAX_BEAM];
    BeamPath* paths = buffers[0];
    BeamPath* next = buffers[1];
    for (int t = 0; t < 4; ++t) {
        paths[0].history[t] = start.history[t];
        paths[0].weights[t] = static_cast<uint32_t>(start.weights[t]);
    }
    paths[0].word = scale;
    paths[0].cost = 0;
    int live = 1;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t target = pcm[i * stride];
        int64_t keys[OFFERS];
        int32_t offer_k[OFFERS], offer_sample[OFFERS];
        int offers = 0;
        for (int p = 0; p < live; ++p) {
            const int32_t prediction = path_prediction(paths[p]);
            nearest_pair(levels, target - prediction, &offer_k[2 * p], &offer_k[2 * p + 1]);
            for (int o = 2 * p; o < 2 * p + 2; ++o) {
                const int32_t sample = std::clamp(prediction + levels[offer_k[o]], -32768, 32767);
                const int64_t cost = paths[p].cost + square(sample - target);
                offer_sample[o] = sample;
                keys[o] = cost > bound ? NONE : cost * OFFERS + o;
            }
            offers += 2;
        }
        // The `width` smallest keys, smallest first.
        int kept = 0;
        for (; kept < width && kept < offers; ++kept) {
            int at = 0;
            for (int o = 1; o < offers; ++o)
                at = keys[o] < keys[at] ? o : at;
            if (keys[at] == NONE)
                break;
            const int32_t k = offer_k[at];
            next[kept] = extend(paths[at / 2], keys[at] / OFFERS, levels[k], offer_sample[at], k);
            keys[at] = NONE;
        }
        if (kept == 0)
            return false;
        std::swap(paths, next);
        live = kept;
    }
    out->word = paths[0].word << (3 * (SLICE_SAMPLES - count));
    out->cost = paths[0].cost;
    for (int t = 0; t < 4; ++t) {
        out->end_state.history[t] = paths[0].history[t];
        out->end_state.weights[t] = static_cast<int32_t>(paths[0].weights[t]);
    }
    return true;
}

// How far a level's beam reaches: its width and the scale factors on
// either side of the plain search's choice it runs at.
struct BeamShape {
    int width;
    int reach;
    int frame_paths = 1; // codings kept across the slices of a frame
};

// The plain search's choice, then the beam at it and its neighbours;
// a beam result replaces it only where strictly closer.
SliceResult beam_slice(const int16_t* pcm, uint32_t count, uint32_t stride, const LmsState& start,
                       BeamShape shape, uint32_t* last_scale)
{
    SliceResult best = search_slice(pcm, count, stride, start, last_scale);
    const int plain = static_cast<int>(best.word >> 60);
    SliceResult candidate;
    for (int d = 0; d <= 2 * shape.reach; ++d) {
        // The plain choice first, then outwards, below before above.
        const int scale = plain + (d % 2 ? -(d + 1) / 2 : d / 2);
        if (scale < 0 || scale > 15)
            continue;
        if (beam_try(pcm, count, stride, static_cast<uint32_t>(scale), start, best.cost - 1,
                     shape.width, &candidate))
            best = candidate;
    }
    *last_scale = static_cast<uint32_t>(best.word >> 60);
    return best;
}

// ---- Beam across slices ---------------------------------------------------
//
// Choosing each slice's best coding does not give the best frame: a slice
// can end in a state that costs the next ones dearly. Keeping the
// frame_paths cheapest codings so far, each extended by its slice's
// candidates (the plain choice and the beam's best at each nearby scale
// factor), finds closer frames.

constexpr int MAX_FRAME_PATHS = 8;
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

// ---- Channels and frames -------------------------------------------------

// Codes one channel of a frame, slice after slice, into `words`; returns
// the squared error. A shape of width 0 is the plain search.
int64_t code_channel(const int16_t* pcm, uint32_t samples, uint32_t stride, EncoderSearch search,
                     BeamShape shape, LmsState* lms, uint64_t* words)
{
    if (shape.frame_paths > 1 && search != EncoderSearch::Exhaustive)
        return code_channel_across(pcm, samples, stride, shape, lms, words);
    int64_t error = 0;
    // Where the scale factor search starts; a frame stands on its own, so
    // this does not carry over from the previous frame.
    uint32_t last_scale = 8;
    for (uint32_t group = 0, g = 0; group < samples; group += SLICE_SAMPLES, ++g) {
        const uint32_t count = samples - group < SLICE_SAMPLES ? samples - group : SLICE_SAMPLES;
        const int16_t* slice = pcm + static_cast<size_t>(group) * stride;
        SliceResult chosen;
        if (search == EncoderSearch::Exhaustive)
            chosen = exhaustive_slice(slice, count, stride, *lms);
        else if (shape.width == 0)
            chosen = search_slice(slice, count, stride, *lms, &last_scale);
        else
            chosen = beam_slice(slice, count, stride, *lms, shape, &last_scale);
        *lms = chosen.end_state;
        words[g] = chosen.word;
        error += chosen.cost;
    }
    return error;
}

// Decodes one slice exactly as the decoder will into `recon`; returns the
// state after it.
LmsState replay_slice(uint64_t word, uint32_t count, uint32_t stride, LmsState state,
                      int16_t* recon)
{
    const int32_t* row = dequant_table[word >> 60];
    for (uint32_t i = 0; i < count; ++i, word <<= 3) {
        const int32_t residual = row[(word >> 57) & 7];
        const int16_t sample = saturate16(lms_predict(&state) + residual);
        recon[i * stride] = sample;
        lms_adapt(&state, sample, residual);
    }
    return state;
}

void replay_channel(const uint64_t* words, uint32_t samples, uint32_t stride, LmsState state,
                    int16_t* recon)
{
    for (uint32_t group = 0, g = 0; group < samples; group += SLICE_SAMPLES, ++g) {
        const uint32_t count = samples - group < SLICE_SAMPLES ? samples - group : SLICE_SAMPLES;
        state = replay_slice(words[g], count, stride, state,
                             recon + static_cast<size_t>(group) * stride);
    }
}

// One coding of a channel through a frame: where it starts (what the
// header stores), its slices, where it ends and its squared error.
struct ChannelCoding {
    LmsState start;
    LmsState end;
    int64_t error;
    uint64_t words[FRAME_SLICES];
};

void code_from(const int16_t* pcm, uint32_t samples, uint32_t stride, EncoderSearch search,
               BeamShape shape, const LmsState& start, ChannelCoding* out)
{
    out->start = start;
    out->end = start;
    out->error = code_channel(pcm, samples, stride, search, shape, &out->end, out->words);
}

// The search the final coding of each level runs; trials run the plain
// search, which judges weights about as well at a fraction of the time.
// Best keeps six codings across the slices; it pays for that with about
// a quarter of Refined's speed, for about 0.4 dB more (more codings gain
// little more: eight, 0.05 dB for another third of the time).
BeamShape final_shape(EncoderSearch search)
{
    if (search == EncoderSearch::Best)
        return {4, 1, 6};
    return {4, 1};
}

// Chooses the weights a channel's frame header starts from, and codes it.
// The weights adapt by the residual shifted right by 4, so on well
// predicted material they barely move within a frame: where they start
// matters more than anything the slices choose. The candidates are the
// given weights, a least-squares fit to the input, and fits to the trial
// codings' own reconstructions (what the decoder will predict from); each
// is judged by coding the whole frame, since fits that look good on the
// first few slices often are not.
void code_channel_with_header(const int16_t* pcm, uint32_t samples, EncoderSearch search,
                              const LmsState& given, ChannelCoding* best)
{
    // The given state coded by the plain search comes first: the result
    // is never worse than that.
    code_from(pcm, samples, 1, search, {0, 0}, given, best);
    ChannelCoding candidate;
    ChannelCoding* trial = &candidate;
    auto try_weights = [&](const int32_t weights[4]) {
        LmsState start = given;
        for (int i = 0; i < 4; ++i)
            start.weights[i] = weights[i];
        if (std::equal(start.weights, start.weights + 4, best->start.weights))
            return false;
        code_from(pcm, samples, 1, search, {0, 0}, start, trial);
        if (trial->error >= best->error)
            return false;
        std::swap(*best, *trial);
        return true;
    };
    int32_t weights[4];
    if (fit_weights(pcm, pcm, samples, 1, given.history, weights))
        try_weights(weights);
    int16_t recon[FRAME_SAMPLES];
    replay_channel(best->words, samples, 1, best->start, recon);
    if (fit_weights(pcm, recon, samples, 1, given.history, weights))
        try_weights(weights);
    code_from(pcm, samples, 1, search, final_shape(search), best->start, trial);
    if (trial->error < best->error)
        std::swap(*best, *trial);
}

} // namespace

LmsState lms_initial_state()
{
    return LmsState{{0, 0, 0, 0}, {0, 0, -(1 << 13), 1 << 14}};
}

void write_stream_header(uint8_t* out, uint32_t samples_per_channel)
{
    write_be64(out, (static_cast<uint64_t>(STREAM_MAGIC) << 32) | samples_per_channel);
}

uint32_t encode_frame(const int16_t* pcm, uint32_t samples, uint32_t channels, uint32_t sample_rate,
                      LmsState* lms, uint8_t* out, int16_t* recon, EncoderSearch search)
{
    if (samples == 0 || samples > FRAME_SAMPLES)
        return 0;
    if (channels == 0 || channels > MAX_CHANNELS)
        return 0;
    if (sample_rate == 0 || sample_rate > MAX_SAMPLE_RATE)
        return 0;

    const uint32_t size = frame_size_for(channels, samples);
    write_be64(out, (static_cast<uint64_t>(channels) << 56) |
                        (static_cast<uint64_t>(sample_rate) << 32) | (samples << 16) | size);
    uint8_t* cursor = out + FRAME_HEADER_BYTES;
    for (uint32_t c = 0; c < channels; ++c, cursor += LMS_STATE_BYTES)
        store_state(&lms[c], cursor);

    // Channels are independent chains through the frame: each is coded on
    // its own and the slices are interleaved afterwards.
    uint8_t* const states = out + FRAME_HEADER_BYTES;
    const uint32_t groups = (samples + SLICE_SAMPLES - 1) / SLICE_SAMPLES;
    ChannelCoding coding;
    for (uint32_t c = 0; c < channels; ++c) {
        if (search == EncoderSearch::Exhaustive || search == EncoderSearch::Fast) {
            code_from(pcm + c, samples, channels, search, {0, 0}, lms[c], &coding);
        } else {
            int16_t channel_pcm[FRAME_SAMPLES];
            for (uint32_t i = 0; i < samples; ++i)
                channel_pcm[i] = pcm[static_cast<size_t>(i) * channels + c];
            code_channel_with_header(channel_pcm, samples, search, lms[c], &coding);
        }
        lms[c] = coding.end;
        store_state(&coding.start, states + LMS_STATE_BYTES * c);
        for (uint32_t g = 0; g < groups; ++g)
            write_be64(cursor + SLICE_BYTES * (g * channels + c), coding.words[g]);
        if (recon)
            replay_channel(coding.words, samples, channels, coding.start, recon + c);
    }
    return size;
}

void warm_up(const int16_t* pcm, uint32_t samples, uint32_t channels, LmsState* lms)
{
    uint64_t words[FRAME_SLICES];
    for (uint32_t c = 0; c < channels; ++c)
        code_channel(pcm + c, samples, channels, EncoderSearch::Fast, {0, 0}, &lms[c], words);
}
