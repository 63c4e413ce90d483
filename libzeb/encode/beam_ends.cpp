#include "libzeb/encode/beam_ends.h"
// Every helper taking lanes is inlined into the kernels, so no call passes
// a vector between builds (g++ and clang both read this pragma).
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "libzeb/encode/nearest_level.h"

namespace
{

constexpr int32_t DEAD = BEAM_COST_LIMIT + 1;
constexpr int32_t ERROR_HELD = 1 << 14;

int32_t held_bound(int64_t bound)
{
    return static_cast<int32_t>(std::clamp<int64_t>(bound, -1, BEAM_COST_LIMIT));
}

uint64_t slice_word(uint64_t word, uint32_t count)
{
    return word << (3 * (SLICE_SAMPLES - count));
}

} // namespace

void beam_ends_one_lane(const int16_t* pcm, uint32_t count, uint32_t stride, const BeamJob& job,
                        BeamEnds* out)
{
    constexpr int OFFERS = 2 * BEAM_WIDTH;
    struct Path {
        LmsState state;
        uint64_t word;
        int32_t cost;
    };
    const int32_t* levels = ascending_rows().level[job.scale];
    const int32_t bound = held_bound(job.bound);
    Path buffers[2][BEAM_WIDTH];
    Path* paths = buffers[0];
    Path* next = buffers[1];
    paths[0] = {job.start, job.scale, 0};
    int live = 1;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t target = pcm[i * stride];
        int32_t keys[OFFERS], offer_k[OFFERS], offer_sample[OFFERS];
        int offers = 0;
        for (int p = 0; p < live; ++p, offers += 2) {
            const int32_t prediction = lms_predict(&paths[p].state);
            const NearestPair pair = nearest_pair(levels, target - prediction);
            offer_k[2 * p] = pair.first;
            offer_k[2 * p + 1] = pair.second;
            for (int o = 2 * p; o < 2 * p + 2; ++o) {
                const int32_t sample = saturate16(prediction + levels[offer_k[o]]);
                const int32_t error = std::min(std::abs(sample - target) >> job.shift, ERROR_HELD);
                const int32_t cost = paths[p].cost + error * error;
                offer_sample[o] = sample;
                keys[o] = cost > bound ? INT32_MAX : cost * OFFERS + o;
            }
        }
        int kept = 0;
        for (; kept < BEAM_WIDTH && kept < offers; ++kept) {
            int at = 0;
            for (int o = 1; o < offers; ++o)
                at = keys[o] < keys[at] ? o : at;
            if (keys[at] == INT32_MAX)
                break;
            const Path& from = paths[at / 2];
            const int32_t k = offer_k[at];
            next[kept] = {lms_adapted(from.state, offer_sample[at], levels[k]),
                          (from.word << 3) | CODES_ASCENDING[k], keys[at] / OFFERS};
            keys[at] = INT32_MAX;
        }
        live = kept;
        std::swap(paths, next);
        if (live == 0)
            break;
    }
    out->count = live;
    for (int p = 0; p < live; ++p)
        out->path[p] = {slice_word(paths[p].word, count), paths[p].cost, paths[p].state};
}

namespace
{

// Lanes in groups of four: lane 4 * g + p holds path p of job g. A
// path's offers are ranked against the other seven of its job by compares
// with the lanes of its group turned round (by one, two and three), and
// slot q of the next sample takes the offer ranked q: the one-lane
// search's order, since every key of a job differs. All arithmetic is on
// 32-bit integers and every choice a blend by masks, so every build and
// width gives the same lanes.
template <int N> struct Lanes;
template <> struct Lanes<8> {
    using V = int32_t __attribute__((vector_size(32)));
    using U = uint32_t __attribute__((vector_size(32)));
};
template <> struct Lanes<16> {
    using V = int32_t __attribute__((vector_size(64)));
    using U = uint32_t __attribute__((vector_size(64)));
};

template <int R, typename V, size_t... I>
[[gnu::always_inline]] inline V turned_by(V v, std::index_sequence<I...>)
{
    return __builtin_shufflevector(v, v, static_cast<int>((I & ~size_t{3}) | ((I + R) & 3))...);
}

template <int R, int N, typename V = typename Lanes<N>::V>
[[gnu::always_inline]] inline V turned(V v)
{
    return turned_by<R>(v, std::make_index_sequence<N>());
}

// Lanes as unsigned, for the predictor's wrapping products and sums. A
// function, not a lambda: a lambda is not inlined into the kernels of an
// unoptimised build, and would then pass vectors between builds.
template <typename U, typename V> [[gnu::always_inline]] inline U as_unsigned(V v)
{
    return reinterpret_cast<const U&>(v);
}

// `mask` is a compare's result, whose element type some compilers name
// differently (long on 32-bit hosts): the same bits.
template <typename M, typename V> [[gnu::always_inline]] inline V blend(M mask, V yes, V no)
{
    const V all = mask;
    return (all & yes) | (~all & no);
}

template <typename V> [[gnu::always_inline]] inline V absolute(V v)
{
    const V negative = v >> 31;
    return (v ^ negative) - negative;
}

template <typename V> [[gnu::always_inline]] inline V held(V v, int32_t top)
{
    return blend(v > top, V{} + top, v);
}

template <typename V> [[gnu::always_inline]] inline V clamp16(V v)
{
    v = held(v, 32767);
    return blend(v < -32768, V{} - 32768, v);
}

// One sample's two offers per lane.
template <typename V> struct Offers {
    V rank_first, rank_second;
    V sample_first, sample_second;
    V residual_first, residual_second;
    V k_first, k_second;
    V cost_first, cost_second;
};

// A path's state, cost and codes so far (those of samples 0 to 9 in
// `early`, 3 bits each, the rest in `late`).
template <typename V> struct Slots {
    V h[4], w[4];
    V cost;
    V early, late;
};

// Slot q takes, from lane q + R of its group, the offer that ranks q
// there, if any: ORed in, since exactly one offer of the eight ranks q.
template <int R, int N, typename V>
[[gnu::always_inline]] inline void take_turned(const Slots<V>& from, const Offers<V>& o, V slot,
                                               Slots<V>* to, V* sample, V* residual, V* k)
{
    const V first = turned<R, N>(o.rank_first) == slot;
    const V second = turned<R, N>(o.rank_second) == slot;
    const V either = first | second;
    for (int j = 0; j < 4; ++j) {
        to->h[j] |= either & turned<R, N>(from.h[j]);
        to->w[j] |= either & turned<R, N>(from.w[j]);
    }
    to->early |= either & turned<R, N>(from.early);
    to->late |= either & turned<R, N>(from.late);
    to->cost |= (first & turned<R, N>(o.cost_first)) | (second & turned<R, N>(o.cost_second));
    *sample |= (first & turned<R, N>(o.sample_first)) | (second & turned<R, N>(o.sample_second));
    *residual |=
        (first & turned<R, N>(o.residual_first)) | (second & turned<R, N>(o.residual_second));
    *k |= (first & turned<R, N>(o.k_first)) | (second & turned<R, N>(o.k_second));
}

// Where the processor moves lanes by an index in one instruction (AVX2's
// and AVX-512's permutes), each slot's source lane is found once and
// every part moved from it; the same lanes as take_turned's.
#if defined(__GNUC__) && !defined(__clang__)
#define ZEB_BEAM_PERMUTES 1
template <typename V> [[gnu::always_inline]] inline V moved_from(V v, V source)
{
    return __builtin_shuffle(v, source);
}
#endif

template <int R, int N, typename V>
[[gnu::always_inline]] inline void find_source(const Offers<V>& o, V slot, V group, V* source,
                                               V* takes_first)
{
    const V first = turned<R, N>(o.rank_first) == slot;
    const V second = turned<R, N>(o.rank_second) == slot;
    *source |= (first | second) & (group + ((slot + R) & 3));
    *takes_first |= first;
}

template <int N, typename V> [[gnu::always_inline]] inline V rank_among(V key, V other)
{
    const V own1 = turned<1, N>(key), own2 = turned<2, N>(key), own3 = turned<3, N>(key);
    const V other1 = turned<1, N>(other), other2 = turned<2, N>(other),
            other3 = turned<3, N>(other);
    return -((own1 < key) + (own2 < key) + (own3 < key) + (other < key) + (other1 < key) +
             (other2 < key) + (other3 < key));
}

template <int N, bool PERMUTES>
[[gnu::always_inline]] inline void beam_body(const int16_t* pcm, uint32_t count, uint32_t stride,
                                             const BeamJob* jobs, int n, BeamEnds* out)
{
    using V = typename Lanes<N>::V;
    using U = typename Lanes<N>::U;
    const V zero = V{};
    V a[4], bound, slot, shift, group;
    Slots<V> now;
    for (int lane = 0; lane < N; ++lane) {
        const int g = lane / 4;
        const BeamJob& job = jobs[g < n ? g : 0];
        for (int j = 0; j < 4; ++j) {
            a[j][lane] = ascending_rows().level[job.scale][4 + j];
            now.h[j][lane] = job.start.history[j];
            now.w[j][lane] = job.start.weights[j];
        }
        bound[lane] = g < n ? held_bound(job.bound) : -1;
        now.cost[lane] = lane % 4 == 0 ? 0 : DEAD;
        slot[lane] = lane % 4;
        group[lane] = lane & ~3;
        shift[lane] = static_cast<int32_t>(job.shift);
    }
    now.early = zero;
    now.late = zero;
    for (uint32_t i = 0; i < count; ++i) {
        const V target = zero + static_cast<int32_t>(pcm[i * stride]);
        const U sum = as_unsigned<U>(now.h[0]) * as_unsigned<U>(now.w[0]) +
                      as_unsigned<U>(now.h[1]) * as_unsigned<U>(now.w[1]) +
                      as_unsigned<U>(now.h[2]) * as_unsigned<U>(now.w[2]) +
                      as_unsigned<U>(now.h[3]) * as_unsigned<U>(now.w[3]);
        const V prediction = reinterpret_cast<const V&>(sum) >> 13;
        const V wanted = target - prediction;
        // The nearest level and its neighbour as nearest_pair finds them:
        // compares against the magnitude tell how many levels lie below.
        const V positive = wanted > 0;
        const V magnitude = blend(positive, wanted, 1 - wanted);
        const V c0 = a[0] < magnitude, c1 = a[1] < magnitude, c2 = a[2] < magnitude,
                c3 = a[3] < magnitude;
        const V smaller = -(c0 + c1 + c2 + c3);
        const V at = blend(c2, a[3], blend(c1, a[2], blend(c0, a[1], a[0])));
        const V before = blend(c3, a[3], blend(c2, a[2], blend(c1, a[1], a[0])));
        const V above = blend(positive, 4 + smaller, 4 - smaller);
        // Past either end of the row: the end level and its neighbour.
        const V below_row = above == 0, past_row = above == 8;
        const V up = blend(below_row, -a[2], blend(positive, at, blend(c0, -before, a[0])));
        const V down = blend(past_row, a[2], blend(positive, blend(c0, before, -a[0]), -at));
        const V up_k = blend(below_row, zero + 1, blend(past_row, zero + 7, above));
        const V down_k = up_k - 1;
        const V down_first = (up + down) > 0;
        const V up_distance = absolute(up - wanted), down_distance = absolute(down - wanted);
        const V take_up =
            (up_distance < down_distance) | ((up_distance == down_distance) & ~down_first);

        Offers<V> o;
        o.residual_first = blend(take_up, up, down);
        o.residual_second = blend(take_up, down, up);
        o.k_first = blend(take_up, up_k, down_k);
        o.k_second = blend(take_up, down_k, up_k);
        o.sample_first = clamp16(prediction + o.residual_first);
        o.sample_second = clamp16(prediction + o.residual_second);
        const V error_first = held(absolute(o.sample_first - target) >> shift, ERROR_HELD);
        const V error_second = held(absolute(o.sample_second - target) >> shift, ERROR_HELD);
        o.cost_first = now.cost + error_first * error_first;
        o.cost_first = blend(o.cost_first > bound, zero + DEAD, o.cost_first);
        o.cost_second = now.cost + error_second * error_second;
        o.cost_second = blend(o.cost_second > bound, zero + DEAD, o.cost_second);
        const V key_first = o.cost_first * 8 + slot * 2;
        const V key_second = o.cost_second * 8 + slot * 2 + 1;
        o.rank_first = rank_among<N>(key_first, key_second);
        o.rank_second = rank_among<N>(key_second, key_first);

        Slots<V> next{};
        V sample = zero, residual = zero, k = zero;
#ifdef ZEB_BEAM_PERMUTES
        if constexpr (PERMUTES) {
            V source = zero, takes_first = zero;
            find_source<0, N>(o, slot, group, &source, &takes_first);
            find_source<1, N>(o, slot, group, &source, &takes_first);
            find_source<2, N>(o, slot, group, &source, &takes_first);
            find_source<3, N>(o, slot, group, &source, &takes_first);
            for (int j = 0; j < 4; ++j) {
                next.h[j] = moved_from(now.h[j], source);
                next.w[j] = moved_from(now.w[j], source);
            }
            next.early = moved_from(now.early, source);
            next.late = moved_from(now.late, source);
            next.cost = blend(takes_first, moved_from(o.cost_first, source),
                              moved_from(o.cost_second, source));
            sample = blend(takes_first, moved_from(o.sample_first, source),
                           moved_from(o.sample_second, source));
            residual = blend(takes_first, moved_from(o.residual_first, source),
                             moved_from(o.residual_second, source));
            k = blend(takes_first, moved_from(o.k_first, source), moved_from(o.k_second, source));
        } else
#endif
        {
            take_turned<0, N>(now, o, slot, &next, &sample, &residual, &k);
            take_turned<1, N>(now, o, slot, &next, &sample, &residual, &k);
            take_turned<2, N>(now, o, slot, &next, &sample, &residual, &k);
            take_turned<3, N>(now, o, slot, &next, &sample, &residual, &k);
        }
        // CODES_ASCENDING[k]: 7 - 2k below the middle of the row, 2k - 8
        // from it on.
        const V code = blend(k < 4, 7 - 2 * k, 2 * k - 8);
        if (i < SLICE_SAMPLES / 2)
            now.early = (next.early << 3) | code;
        else
            now.late = (next.late << 3) | code;
        if (i < SLICE_SAMPLES / 2)
            now.late = next.late;
        else
            now.early = next.early;
        // The decoder's adaptation, as lms_adapted takes it.
        const V delta = residual >> 4;
        for (int j = 0; j < 4; ++j) {
            const V negative = next.h[j] >> 31;
            const U step = as_unsigned<U>((delta ^ negative) - negative);
            const U moved = as_unsigned<U>(next.w[j]) + step;
            now.w[j] = reinterpret_cast<const V&>(moved);
        }
        now.h[0] = next.h[1];
        now.h[1] = next.h[2];
        now.h[2] = next.h[3];
        now.h[3] = sample;
        now.cost = next.cost;
    }
    for (int g = 0; g < n; ++g) {
        BeamEnds& ends = out[g];
        ends.count = 0;
        for (int q = 0; q < BEAM_WIDTH; ++q) {
            const int lane = 4 * g + q;
            if (now.cost[lane] == DEAD)
                break;
            const uint32_t late_count = count > SLICE_SAMPLES / 2 ? count - SLICE_SAMPLES / 2 : 0;
            const uint64_t codes =
                (uint64_t{static_cast<uint32_t>(now.early[lane])} << (3 * late_count)) |
                static_cast<uint32_t>(now.late[lane]);
            SliceResult& path = ends.path[ends.count++];
            path.word = slice_word((uint64_t{jobs[g].scale} << (3 * count)) | codes, count);
            path.cost = now.cost[lane];
            for (int j = 0; j < 4; ++j) {
                path.end_state.history[j] = now.h[j][lane];
                path.end_state.weights[j] = now.w[j][lane];
            }
        }
    }
}

// Runs `n` jobs, N / 4 at a time.
template <int N, bool PERMUTES>
[[gnu::always_inline]] inline void beam_batches(const int16_t* pcm, uint32_t count, uint32_t stride,
                                                const BeamJob* jobs, int n, BeamEnds* out)
{
    constexpr int PER = N / 4;
    for (int j = 0; j < n; j += PER)
        beam_body<N, PERMUTES>(pcm, count, stride, jobs + j, std::min(PER, n - j), out + j);
}

} // namespace

void beam_ends_baseline(const int16_t* pcm, uint32_t count, uint32_t stride, const BeamJob* jobs,
                        int n, BeamEnds* out)
{
    beam_batches<8, false>(pcm, count, stride, jobs, n, out);
}

// x86 only: elsewhere the baseline build of the same body is the vector
// unit every processor of the target has (Advanced SIMD on arm64).
#ifdef ZEB_BEAM_X86
__attribute__((target("avx2"))) void beam_ends_avx2(const int16_t* pcm, uint32_t count,
                                                    uint32_t stride, const BeamJob* jobs, int n,
                                                    BeamEnds* out)
{
    beam_batches<8, true>(pcm, count, stride, jobs, n, out);
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"))) void
beam_ends_avx512(const int16_t* pcm, uint32_t count, uint32_t stride, const BeamJob* jobs, int n,
                 BeamEnds* out)
{
    beam_batches<16, true>(pcm, count, stride, jobs, n, out);
}

bool beam_has_avx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

bool beam_has_avx512()
{
    static const bool avx512 =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    return avx512;
}
#endif

void beam_ends(const int16_t* pcm, uint32_t count, uint32_t stride, const BeamJob* jobs, int n,
               BeamEnds* out)
{
    using Kernel = void (*)(const int16_t*, uint32_t, uint32_t, const BeamJob*, int, BeamEnds*);
    static const Kernel kernel = [] {
#ifdef ZEB_BEAM_X86
        if (beam_has_avx512())
            return &beam_ends_avx512;
        if (beam_has_avx2())
            return &beam_ends_avx2;
#endif
        return &beam_ends_baseline;
    }();
    kernel(pcm, count, stride, jobs, n, out);
}
