// The decoding kernel, included by frame_decoder.cpp (built for any
// processor), frame_decoder_avx2.cpp (built with AVX2) and
// frame_decoder_avx512.cpp (built with AVX-512). Everything here has
// internal linkage, so the builds of the same templates never mix.
//
// Each channel's predictor is a serial chain of a few cycles per sample:
// multiply by the newest sample, sum, shift, add the residual, clamp, and
// the next sample needs the result. One channel alone leaves the core idle
// most of the time, so every channel of a frame (and, for bulk decoding, of
// several frames) gets a lane of a vector register and all chains advance
// together, branch-free: the clamp is a min/max and the weight step's sign
// comes from the history's sign bit.
#pragma once

#include <cstring>

#include "libzeb/decode/frame_decoder.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

// The AVX2 build unrolls a whole group of steps, so the history moves
// along in registers; the portable build, a fallback, stays small.
#if defined(__AVX2__)
#define ZEB_UNROLL_GROUP _Pragma("GCC unroll 20")
#else
#define ZEB_UNROLL_GROUP _Pragma("GCC unroll 2")
#endif

// Every row of dequant_table holds four magnitudes, each followed by its
// negation: of[k][s] is the magnitude of codes 2k and 2k + 1 for scale
// factor index s. A residual is then its code's magnitude, picked by two
// of the code's bits, with the sign of the third; that is a few vector
// instructions for all lanes at once instead of a table look-up per lane.
// Built once, before main, in frame_decoder.cpp; every build of the kernel
// reads it.
struct ResidualMagnitudes {
    alignas(64) int32_t of[4][16];
};

extern const ResidualMagnitudes RESIDUAL_MAGNITUDES;

// One frame of up to four channels fills at most four lanes: there the
// vector unpacking costs as much as for eight, and the lanes' residuals
// come from a table two codes at a time instead, on the scalar units, as
// they do in the portable build (see decode_lanes).
// pairs[s][first code * 8 + second code] holds both residuals of scale
// factor index s, the first in the low half. Built with the magnitudes.
struct ResidualPairs {
    uint64_t pairs[16][64];
};

extern const ResidualPairs RESIDUAL_PAIRS;

// Everything below is internal and inlined, so no vector crosses a call
// whose convention the warning is about.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace
{

// W lanes of 32 bits; lanes beyond the ones in use hold zeros throughout
// (zero state and zero residuals decode to zero).
template <uint32_t W> struct Lanes {
    typedef int32_t S __attribute__((vector_size(4 * W)));
    typedef uint32_t U __attribute__((vector_size(4 * W)));
};

constexpr uint32_t lane_width(uint32_t lanes)
{
    return lanes <= 4 ? 4 : lanes <= 8 ? 8 : 16;
}

// read_be64 written out, so the compiler sees one byte-swapping load.
inline uint64_t load_be64(const uint8_t* b)
{
    return static_cast<uint64_t>(b[0]) << 56 | static_cast<uint64_t>(b[1]) << 48 |
           static_cast<uint64_t>(b[2]) << 40 | static_cast<uint64_t>(b[3]) << 32 |
           static_cast<uint64_t>(b[4]) << 24 | static_cast<uint64_t>(b[5]) << 16 |
           static_cast<uint64_t>(b[6]) << 8 | static_cast<uint64_t>(b[7]);
}

inline int32_t s16_at(uint64_t word, int i)
{
    return static_cast<int16_t>(static_cast<uint16_t>(word >> (48 - 16 * i)));
}

// w += delta where `history` is not negative, w -= delta where it is,
// through the sign mask rather than a sign instruction: that one would
// share an execution port with the multiplies.
template <typename S>
[[gnu::always_inline]] inline void add_signed_step(S& w, const S& delta, const S& history)
{
    const S mask = history >> 31;
    w += (delta ^ mask) - mask;
}

// `if_set` where `sign_of` is negative, `if_clear` elsewhere. With AVX2 a
// blend reads the sign bit itself, so the weight steps and the residual
// unpacking need no masks.
template <typename S>
[[gnu::always_inline]] inline S pick_by_sign(const S& if_clear, const S& if_set, const S& sign_of)
{
#if defined(__AVX512F__) && defined(__AVX512DQ__)
    if constexpr (sizeof(S) == 64)
        return (S)_mm512_mask_blend_epi32(_mm512_movepi32_mask((__m512i)sign_of), (__m512i)if_clear,
                                          (__m512i)if_set);
#endif
#if defined(__AVX2__)
    if constexpr (sizeof(S) == 32)
        return (S)_mm256_blendv_ps((__m256)if_clear, (__m256)if_set, (__m256)sign_of);
    if constexpr (sizeof(S) == 16)
        return (S)_mm_blendv_ps((__m128)if_clear, (__m128)if_set, (__m128)sign_of);
#endif
    return sign_of < 0 ? if_set : if_clear;
}

// Keeps the compiler from folding the older taps' sum into the newest
// product's addition, which would lengthen the chain by one addition.
template <typename U> [[gnu::always_inline]] inline void keep_order(U& value)
{
#if defined(__AVX512F__)
    asm("" : "+v"(value));
#elif defined(__AVX2__)
    // Sixteen lanes without AVX-512 span two registers, which one operand
    // cannot name.
    if constexpr (sizeof(U) <= 32)
        asm("" : "+x"(value));
#else
    (void)value;
#endif
}

#if defined(__AVX2__)
// A whole group leaves the lanes through transposes: stored sample by
// sample, the output took a quarter of the decoding time. The lanes hold
// values already clamped to 16 bits, so the saturating packs are exact.
template <uint32_t CH, uint32_t FRAMES, uint32_t W> constexpr bool has_group_store()
{
    if (W >= 8)
        return CH * FRAMES == W;
    return FRAMES == 1 && CH != 3;
}

inline __m128i load_row(const int32_t* row)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(row));
}

inline void store(int16_t* to, __m128i values)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), values);
}

// Rows j and j + 1 of eight lanes (`STRIDE` apart) as eight 16-bit samples
// each.
template <uint32_t STRIDE>
inline void pack_two_rows(const int32_t* rows, uint32_t j, __m128i* first, __m128i* second)
{
    const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(rows + j * STRIDE));
    const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(rows + (j + 1) * STRIDE));
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8);
    *first = _mm256_castsi256_si128(packed);
    *second = _mm256_extracti128_si256(packed, 1);
}

// Eight lanes of rows `STRIDE` apart: lane f * CH + c is channel c of
// frame f. Four rows at a time, so each frame receives whole 16-byte runs.
template <uint32_t CH, uint32_t STRIDE>
[[gnu::always_inline]] inline void store_eight_lanes(const int32_t* rows, int16_t* const* out)
{
    if constexpr (CH == 2) {
        // A stereo sample frame is one 32-bit pair after packing, and the
        // packs and shuffles keep to 128-bit halves: frames 0 and 1 come
        // out of the lower halves, 2 and 3 out of the upper, in place.
        auto row = [rows](uint32_t j) {
            return _mm256_load_si256(reinterpret_cast<const __m256i*>(rows + j * STRIDE));
        };
        for (uint32_t j = 0; j < SLICE_SAMPLES; j += 4) {
            const __m256 first = _mm256_castsi256_ps(_mm256_packs_epi32(row(j), row(j + 1)));
            const __m256 second = _mm256_castsi256_ps(_mm256_packs_epi32(row(j + 2), row(j + 3)));
            const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(first, second, 0x88));
            const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(first, second, 0xdd));
            store(out[0] + j * 2, _mm256_castsi256_si128(even));
            store(out[1] + j * 2, _mm256_castsi256_si128(odd));
            store(out[2] + j * 2, _mm256_extracti128_si256(even, 1));
            store(out[3] + j * 2, _mm256_extracti128_si256(odd, 1));
        }
        return;
    }
    for (uint32_t j = 0; j < SLICE_SAMPLES; j += 4) {
        __m128i a, b, c, d;
        pack_two_rows<STRIDE>(rows, j, &a, &b);
        pack_two_rows<STRIDE>(rows, j + 2, &c, &d);
        if constexpr (CH == 8) {
            store(out[0] + j * 8, a);
            store(out[0] + j * 8 + 8, b);
            store(out[0] + j * 8 + 16, c);
            store(out[0] + j * 8 + 24, d);
        } else if constexpr (CH == 4) {
            store(out[0] + j * 4, _mm_unpacklo_epi64(a, b));
            store(out[0] + j * 4 + 8, _mm_unpacklo_epi64(c, d));
            store(out[1] + j * 4, _mm_unpackhi_epi64(a, b));
            store(out[1] + j * 4 + 8, _mm_unpackhi_epi64(c, d));
        } else if constexpr (CH == 2) {
            const __m128i ab_low = _mm_unpacklo_epi32(a, b);
            const __m128i ab_high = _mm_unpackhi_epi32(a, b);
            const __m128i cd_low = _mm_unpacklo_epi32(c, d);
            const __m128i cd_high = _mm_unpackhi_epi32(c, d);
            store(out[0] + j * 2, _mm_unpacklo_epi64(ab_low, cd_low));
            store(out[1] + j * 2, _mm_unpackhi_epi64(ab_low, cd_low));
            store(out[2] + j * 2, _mm_unpacklo_epi64(ab_high, cd_high));
            store(out[3] + j * 2, _mm_unpackhi_epi64(ab_high, cd_high));
        } else {
            static_assert(CH == 1);
            const __m128i ab_low = _mm_unpacklo_epi16(a, b);
            const __m128i ab_high = _mm_unpackhi_epi16(a, b);
            const __m128i cd_low = _mm_unpacklo_epi16(c, d);
            const __m128i cd_high = _mm_unpackhi_epi16(c, d);
            const __m128i pairs[4] = {
                _mm_unpacklo_epi32(ab_low, cd_low), _mm_unpackhi_epi32(ab_low, cd_low),
                _mm_unpacklo_epi32(ab_high, cd_high), _mm_unpackhi_epi32(ab_high, cd_high)};
            for (uint32_t f = 0; f < 8; f += 2) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out[f] + j), pairs[f / 2]);
                // Samples need only 2-byte alignment: no store through a
                // double or 64-bit pointer.
                const uint64_t high = static_cast<uint64_t>(_mm_extract_epi64(pairs[f / 2], 1));
                std::memcpy(out[f + 1] + j, &high, sizeof high);
            }
        }
    }
}

template <uint32_t CH>
[[gnu::always_inline]] inline void store_group(const int32_t (*rows)[8], int16_t* const* out)
{
    store_eight_lanes<CH, 8>(rows[0], out);
}

// Sixteen lanes as two halves of eight: the second half starts at frame
// 8 / CH.
template <uint32_t CH>
[[gnu::always_inline]] inline void store_group(const int32_t (*rows)[16], int16_t* const* out)
{
    store_eight_lanes<CH, 16>(rows[0], out);
    store_eight_lanes<CH, 16>(rows[0] + 8, out + 8 / CH);
}

// Four lanes, one frame of CH channels in the first CH of them.
template <uint32_t CH>
[[gnu::always_inline]] inline void store_group(const int32_t (*rows)[4], int16_t* const* out)
{
    int16_t* to = out[0];
    for (uint32_t j = 0; j < SLICE_SAMPLES; j += 4) {
        const __m128i ab = _mm_packs_epi32(load_row(rows[j]), load_row(rows[j + 1]));
        const __m128i cd = _mm_packs_epi32(load_row(rows[j + 2]), load_row(rows[j + 3]));
        if constexpr (CH == 4) {
            store(to + j * 4, ab);
            store(to + j * 4 + 8, cd);
        } else if constexpr (CH == 2) {
            store(to + j * 2, _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(ab),
                                                              _mm_castsi128_ps(cd), 0x88)));
        } else {
            static_assert(CH == 1);
            const __m128i firsts =
                _mm_setr_epi8(0, 1, 8, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
            const __m128i merged =
                _mm_unpacklo_epi32(_mm_shuffle_epi8(ab, firsts), _mm_shuffle_epi8(cd, firsts));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(to + j), merged);
        }
    }
}
#endif

// Each lane's four residual magnitudes for scale factor index high >> 28;
// zero in the lanes beyond the first LANES.
template <uint32_t W, uint32_t LANES>
[[gnu::always_inline]] inline void lane_magnitudes(const uint32_t* high,
                                                   typename Lanes<W>::S* magnitude)
{
    typedef typename Lanes<W>::S S;
    [[maybe_unused]] S in_use;
    for (uint32_t l = 0; l < W; ++l)
        in_use[l] = l < LANES ? -1 : 0;
#if defined(__AVX512F__)
    if constexpr (W == 16) {
        // One sixteen-entry table per magnitude; the mask leaves the lanes
        // beyond LANES zero.
        typename Lanes<W>::U word;
        std::memcpy(&word, high, sizeof word);
        const __m512i scale = (__m512i)(word >> 28);
        const __mmask16 lanes = static_cast<__mmask16>((1u << LANES) - 1);
        for (int k = 0; k < 4; ++k)
            magnitude[k] = (S)_mm512_maskz_permutexvar_epi32(
                lanes, scale, _mm512_load_si512(RESIDUAL_MAGNITUDES.of[k]));
        return;
    }
#endif
#if defined(__AVX2__)
    if constexpr (W == 8) {
        // Two eight-entry tables, the index's top bit choosing between them.
        const __m256i word = _mm256_load_si256(reinterpret_cast<const __m256i*>(high));
        const __m256i scale = _mm256_srli_epi32(word, 28);
        for (int k = 0; k < 4; ++k) {
            const int32_t* table = RESIDUAL_MAGNITUDES.of[k];
            const S first = (S)_mm256_permutevar8x32_epi32(
                _mm256_load_si256(reinterpret_cast<const __m256i*>(table)), scale);
            const S second = (S)_mm256_permutevar8x32_epi32(
                _mm256_load_si256(reinterpret_cast<const __m256i*>(table + 8)), scale);
            // The index's bit 3 is the word's sign bit.
            magnitude[k] = pick_by_sign(first, second, (S)word) & in_use;
        }
        return;
    }
#endif
    for (int k = 0; k < 4; ++k)
        for (uint32_t l = 0; l < W; ++l)
            magnitude[k][l] = l < LANES ? RESIDUAL_MAGNITUDES.of[k][high[l] >> 28] : 0;
}

// One group's residual codes, lane by lane from the lanes' slices (the
// words' high and low halves): each lane's four magnitudes, and the codes
// of samples 0 to 9 (bits 59 to 30 of the slice) from bit 29 of
// first_ten, those of samples 10 to 19 from bit 29 of last_ten.
template <uint32_t W> struct GroupCodes {
    typename Lanes<W>::S magnitude[4];
    typename Lanes<W>::U first_ten, last_ten;
};

template <uint32_t W, uint32_t LANES>
[[gnu::always_inline]] inline void group_codes(const uint32_t* high, const uint32_t* low,
                                               GroupCodes<W>* codes)
{
    lane_magnitudes<W, LANES>(high, codes->magnitude);
    typename Lanes<W>::U h;
    std::memcpy(&h, high, sizeof h);
    std::memcpy(&codes->last_ten, low, sizeof h);
    codes->first_ten = (h << 2) | (codes->last_ten >> 30);
}

// Sample j's residual in every lane. Its code is moved to the top of a
// word: the top two bits pick the magnitude through blends on the sign
// bit, the lowest bit gives the sign.
template <uint32_t W>
[[gnu::always_inline]] inline void residual_of(const GroupCodes<W>& codes, uint32_t j,
                                               typename Lanes<W>::S* residual)
{
    typedef typename Lanes<W>::S S;
    const typename Lanes<W>::U code_on_top =
        j < 10 ? codes.first_ten << (2 + 3 * j) : codes.last_ten << (3 * j - 28);
    S second_bit = (S)(code_on_top << 1);
    // Left alone, the compiler compares the shifted codes with zero before
    // blending: one instruction more, when the blend reads the sign itself.
    keep_order(second_bit);
    const S low_pair = pick_by_sign(codes.magnitude[0], codes.magnitude[1], second_bit);
    const S high_pair = pick_by_sign(codes.magnitude[2], codes.magnitude[3], second_bit);
    const S size = pick_by_sign(low_pair, high_pair, (S)code_on_top);
#if defined(__AVX2__)
    // A sign instruction negates where its second operand is negative;
    // the 1 keeps that operand from being zero.
    if constexpr (sizeof(S) == 32) {
        *residual = (S)_mm256_sign_epi32((__m256i)size, (__m256i)((code_on_top << 2) | 1));
        return;
    }
#endif
    const S negative = (S)(code_on_top << 2) >> 31;
    *residual = (size ^ negative) - negative;
}

// Decodes FRAMES frames of CH channels, all holding n samples per channel
// and already checked; lane f * CH + c carries channel c of frame f.
// `final_states`, when given, receives the predictor states at the end
// (only meaningful for one frame).
template <uint32_t CH, uint32_t FRAMES>
[[gnu::always_inline]] inline void decode_lanes(const uint8_t* const* frames_in, uint32_t n,
                                                int16_t* const* out_in, LmsState* final_states)
{
    constexpr uint32_t LANES = CH * FRAMES;
    constexpr uint32_t W = lane_width(LANES);
    typedef typename Lanes<W>::S S;
    typedef typename Lanes<W>::U U;

    // Local copies: the sample stores could otherwise alias the pointers.
    const uint8_t* frames[FRAMES];
    int16_t* out[FRAMES];
    for (uint32_t f = 0; f < FRAMES; ++f) {
        frames[f] = frames_in[f];
        out[f] = out_in[f];
    }

    alignas(4 * W) int32_t start[8][W] = {};
    for (uint32_t f = 0; f < FRAMES; ++f) {
        const uint8_t* in = frames[f] + FRAME_HEADER_BYTES;
        for (uint32_t c = 0; c < CH; ++c, in += LMS_STATE_BYTES) {
            const uint64_t history = load_be64(in);
            const uint64_t weights = load_be64(in + 8);
            for (int i = 0; i < 4; ++i) {
                start[i][f * CH + c] = s16_at(history, i);
                start[4 + i][f * CH + c] = s16_at(weights, i);
            }
        }
    }
    S h0, h1, h2, h3, w0, w1, w2, w3;
    std::memcpy(&h0, start[0], sizeof(S));
    std::memcpy(&h1, start[1], sizeof(S));
    std::memcpy(&h2, start[2], sizeof(S));
    std::memcpy(&h3, start[3], sizeof(S));
    std::memcpy(&w0, start[4], sizeof(S));
    std::memcpy(&w1, start[5], sizeof(S));
    std::memcpy(&w2, start[6], sizeof(S));
    std::memcpy(&w3, start[7], sizeof(S));

    const S lo = S{} + INT16_MIN;
    const S hi = S{} + INT16_MAX;
    alignas(4 * W) int32_t decoded[SLICE_SAMPLES][W];

    // One step of every lane. The sum adds the newest sample's product
    // last, so only that multiply lies on the chain from sample to sample.
    auto step = [&](const S& r, uint32_t j) {
        U older = (U)h0 * (U)w0 + (U)h1 * (U)w1 + (U)h2 * (U)w2;
        keep_order(older);
        const U sum = older + (U)h3 * (U)w3;
        S sample = ((S)sum >> 13) + r;
        sample = sample < lo ? lo : sample;
        sample = sample > hi ? hi : sample;
        const S delta = r >> 4;
#if defined(__AVX2__)
        const S negated = -delta;
        w0 += pick_by_sign(delta, negated, h0);
        w1 += pick_by_sign(delta, negated, h1);
        w2 += pick_by_sign(delta, negated, h2);
        w3 += pick_by_sign(delta, negated, h3);
#else
        add_signed_step(w0, delta, h0);
        add_signed_step(w1, delta, h1);
        add_signed_step(w2, delta, h2);
        add_signed_step(w3, delta, h3);
#endif
        h0 = h1;
        h1 = h2;
        h2 = h3;
        h3 = sample;
        std::memcpy(decoded[j], &sample, sizeof(S));
    };

    auto slice_offset = [](uint32_t group) {
        return FRAME_HEADER_BYTES + LMS_STATE_BYTES * CH +
               SLICE_BYTES * CH * (group / SLICE_SAMPLES);
    };
    auto codes_of = [&](uint32_t group, GroupCodes<W>* codes) {
        const uint32_t offset = slice_offset(group);
        alignas(4 * W) uint32_t high[W] = {};
        alignas(4 * W) uint32_t low[W] = {};
        for (uint32_t f = 0; f < FRAMES; ++f) {
            for (uint32_t c = 0; c < CH; ++c) {
                const uint64_t slice = load_be64(frames[f] + offset + SLICE_BYTES * c);
                high[f * CH + c] = static_cast<uint32_t>(slice >> 32);
                low[f * CH + c] = static_cast<uint32_t>(slice);
            }
        }
        group_codes<W, LANES>(high, low, codes);
    };
    auto table_unpack = [&](uint32_t group, int32_t(*into)[W]) {
        const uint32_t offset = slice_offset(group);
        for (uint32_t lane = 0; lane < LANES; ++lane) {
            const uint64_t slice =
                load_be64(frames[lane / CH] + offset + SLICE_BYTES * (lane % CH));
            const uint64_t* row = RESIDUAL_PAIRS.pairs[slice >> 60];
#pragma GCC unroll 10
            for (uint32_t j = 0; j < SLICE_SAMPLES; j += 2) {
                const uint64_t pair = row[(slice >> (54 - 3 * j)) & 63];
                into[j][lane] = static_cast<int32_t>(pair);
                into[j + 1][lane] = static_cast<int32_t>(pair >> 32);
            }
        }
    };
    // The vector unpacking needs blends that read the sign bit (AVX2 and
    // up); built for SSE2 alone, with masks instead, it took the portable
    // lanes' bulk speed from 0.43 to 0.24 G samples/s, so the portable
    // build keeps the table.
#if defined(__AVX2__)
    constexpr bool BY_TABLE = W == 4;
#else
    constexpr bool BY_TABLE = true;
#endif

    // A group's residuals are made a group early, into the other of two
    // buffers, so the steps only load them and the chain's instructions
    // are not queued behind the unpacking's (measured: 1.58 against 1.71 G
    // samples/s for stereo on AVX2 made step by step). The codes they come
    // from are read a further group early: they pass through memory lane
    // by lane, and a vector load right after such stores would stall.
    GroupCodes<W> next{};
    alignas(4 * W) int32_t residuals[2][SLICE_SAMPLES][W] = {};
    auto vector_unpack = [&](const GroupCodes<W>& codes, int32_t(*into)[W]) {
#pragma GCC unroll 20
        for (uint32_t j = 0; j < SLICE_SAMPLES; ++j) {
            S r;
            residual_of(codes, j, &r);
            std::memcpy(into[j], &r, sizeof(S));
        }
    };
    if (n > 0) {
        if constexpr (BY_TABLE) {
            table_unpack(0, residuals[0]);
        } else {
            GroupCodes<W> first;
            codes_of(0, &first);
            vector_unpack(first, residuals[0]);
            if (SLICE_SAMPLES < n)
                codes_of(SLICE_SAMPLES, &next);
        }
    }
    for (uint32_t group = 0, buffer = 0; group < n; group += SLICE_SAMPLES, buffer ^= 1) {
        const int32_t(*current)[W] = residuals[buffer];
        if (group + SLICE_SAMPLES < n) {
            if constexpr (BY_TABLE) {
                table_unpack(group + SLICE_SAMPLES, residuals[buffer ^ 1]);
            } else {
                vector_unpack(next, residuals[buffer ^ 1]);
                if (group + 2 * SLICE_SAMPLES < n)
                    codes_of(group + 2 * SLICE_SAMPLES, &next);
            }
        }
        auto residual_at = [&](uint32_t j, S* r) { std::memcpy(r, current[j], sizeof(S)); };
        const uint32_t count = n - group < SLICE_SAMPLES ? n - group : SLICE_SAMPLES;
        if (count == SLICE_SAMPLES) {
            ZEB_UNROLL_GROUP
            for (uint32_t j = 0; j < SLICE_SAMPLES; ++j) {
                S r;
                residual_at(j, &r);
                step(r, j);
            }
        } else {
            for (uint32_t j = 0; j < count; ++j) {
                S r;
                residual_at(j, &r);
                step(r, j);
            }
        }
        // Interleaving into the output is left out of the chain's way.
#if defined(__AVX2__)
        if constexpr (has_group_store<CH, FRAMES, W>()) {
            if (count == SLICE_SAMPLES) {
                int16_t* to[FRAMES];
                for (uint32_t f = 0; f < FRAMES; ++f)
                    to[f] = out[f] + group * CH;
                store_group<CH>(decoded, to);
                continue;
            }
        }
#endif
        for (uint32_t f = 0; f < FRAMES; ++f) {
            int16_t* to = out[f] + group * CH;
            for (uint32_t j = 0; j < count; ++j)
                for (uint32_t c = 0; c < CH; ++c)
                    to[j * CH + c] = static_cast<int16_t>(decoded[j][f * CH + c]);
        }
    }

    if (final_states) {
        alignas(4 * W) int32_t end[8][W];
        std::memcpy(end[0], &h0, sizeof(S));
        std::memcpy(end[1], &h1, sizeof(S));
        std::memcpy(end[2], &h2, sizeof(S));
        std::memcpy(end[3], &h3, sizeof(S));
        std::memcpy(end[4], &w0, sizeof(S));
        std::memcpy(end[5], &w1, sizeof(S));
        std::memcpy(end[6], &w2, sizeof(S));
        std::memcpy(end[7], &w3, sizeof(S));
        for (uint32_t c = 0; c < CH; ++c) {
            for (int i = 0; i < 4; ++i) {
                final_states[c].history[i] = end[i][c];
                final_states[c].weights[i] = end[4 + i][c];
            }
        }
    }
}

// Frames decoded together in bulk by a kernel of MAX lanes: enough to fill
// most of them.
template <uint32_t MAX> constexpr uint32_t batch_frames(uint32_t channels)
{
    return channels <= MAX / 2 ? MAX / channels : 1;
}

// Decodes `frame_count` (1 or batch_frames<MAX>(channels)) checked frames
// of n samples per channel.
template <uint32_t MAX>
[[gnu::always_inline]] inline void decode_checked_lanes(uint32_t channels, uint32_t frame_count,
                                                        const uint8_t* const* frames, uint32_t n,
                                                        int16_t* const* out, LmsState* final_states)
{
    if (frame_count == 1) {
        switch (channels) {
        case 1: return decode_lanes<1, 1>(frames, n, out, final_states);
        case 2: return decode_lanes<2, 1>(frames, n, out, final_states);
        case 3: return decode_lanes<3, 1>(frames, n, out, final_states);
        case 4: return decode_lanes<4, 1>(frames, n, out, final_states);
        case 5: return decode_lanes<5, 1>(frames, n, out, final_states);
        case 6: return decode_lanes<6, 1>(frames, n, out, final_states);
        case 7: return decode_lanes<7, 1>(frames, n, out, final_states);
        case 8: return decode_lanes<8, 1>(frames, n, out, final_states);
        }
        return;
    }
    // Channel counts whose batch is one frame never come here.
    switch (channels) {
    case 1: return decode_lanes<1, batch_frames<MAX>(1)>(frames, n, out, nullptr);
    case 2: return decode_lanes<2, batch_frames<MAX>(2)>(frames, n, out, nullptr);
    case 3: return decode_lanes<3, batch_frames<MAX>(3)>(frames, n, out, nullptr);
    case 4: return decode_lanes<4, batch_frames<MAX>(4)>(frames, n, out, nullptr);
    }
    if constexpr (MAX >= 16) {
        switch (channels) {
        case 5: return decode_lanes<5, batch_frames<MAX>(5)>(frames, n, out, nullptr);
        case 6: return decode_lanes<6, batch_frames<MAX>(6)>(frames, n, out, nullptr);
        case 7: return decode_lanes<7, batch_frames<MAX>(7)>(frames, n, out, nullptr);
        case 8: return decode_lanes<8, batch_frames<MAX>(8)>(frames, n, out, nullptr);
        }
    }
}

} // namespace
