// The decoding kernel, included by frame_decoder.cpp (built for any processor)
// and frame_decoder_avx2.cpp (built with AVX2). Everything here has
// internal linkage, so the two builds of the same templates never mix.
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

// Residuals two codes at a time: pairs[s][first code * 8 + second code]
// holds both residuals of scale factor index s, the first in the low half,
// so a slice unpacks in ten lookups instead of twenty. Built once, before
// main, in frame_decoder.cpp; both builds of the kernel read it.
struct ResidualPairs {
    uint64_t pairs[16][64];
};

extern const ResidualPairs RESIDUAL_PAIRS;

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
    return lanes <= 4 ? 4 : 8;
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

#if defined(__AVX2__)
// `if_set` where `sign_of` is negative, `if_clear` elsewhere: a blend reads
// the sign bit itself, so the weight steps need no masks.
template <typename S>
[[gnu::always_inline]] inline S pick_by_sign(const S& if_clear, const S& if_set, const S& sign_of)
{
    if constexpr (sizeof(S) == 32)
        return (S)_mm256_blendv_ps((__m256)if_clear, (__m256)if_set, (__m256)sign_of);
    else
        return (S)_mm_blendv_ps((__m128)if_clear, (__m128)if_set, (__m128)sign_of);
}
#endif

// Keeps the compiler from folding the older taps' sum into the newest
// product's addition, which would lengthen the chain by one addition.
template <typename U> [[gnu::always_inline]] inline void keep_order(U& value)
{
#if defined(__AVX2__)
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
    if (W == 8)
        return CH * FRAMES == 8;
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

// Rows j and j + 1 of eight lanes as eight 16-bit samples each.
inline void pack_two_rows(const int32_t (*rows)[8], uint32_t j, __m128i* first, __m128i* second)
{
    const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(rows[j]));
    const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(rows[j + 1]));
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8);
    *first = _mm256_castsi256_si128(packed);
    *second = _mm256_extracti128_si256(packed, 1);
}

// Eight lanes: lane f * CH + c is channel c of frame f. Four rows at a
// time, so each frame receives whole 16-byte runs.
template <uint32_t CH>
[[gnu::always_inline]] inline void store_group(const int32_t (*rows)[8], int16_t* const* out)
{
    for (uint32_t j = 0; j < SLICE_SAMPLES; j += 4) {
        __m128i a, b, c, d;
        pack_two_rows(rows, j, &a, &b);
        pack_two_rows(rows, j + 2, &c, &d);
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

    alignas(32) int32_t start[8][W] = {};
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
    // Two residual buffers: the next group's are unpacked while this
    // group's steps run, so the vector loads never wait on fresh stores.
    alignas(32) int32_t residuals[2][SLICE_SAMPLES][W] = {};
    alignas(32) int32_t decoded[SLICE_SAMPLES][W];

    // One step of every lane. The sum adds the newest sample's product
    // last, so only that multiply lies on the chain from sample to sample.
    auto step = [&](const int32_t* residual_row, uint32_t j) {
        S r;
        std::memcpy(&r, residual_row, sizeof(S));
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

    auto unpack = [&](uint32_t group, int32_t(*into)[W]) {
        const uint32_t offset =
            FRAME_HEADER_BYTES + LMS_STATE_BYTES * CH + SLICE_BYTES * CH * (group / SLICE_SAMPLES);
        for (uint32_t f = 0; f < FRAMES; ++f) {
            for (uint32_t c = 0; c < CH; ++c) {
                const uint64_t slice = load_be64(frames[f] + offset + SLICE_BYTES * c);
                const uint64_t* row = RESIDUAL_PAIRS.pairs[slice >> 60];
#pragma GCC unroll 10
                for (uint32_t j = 0; j < SLICE_SAMPLES; j += 2) {
                    const uint64_t pair = row[(slice >> (54 - 3 * j)) & 63];
                    into[j][f * CH + c] = static_cast<int32_t>(pair);
                    into[j + 1][f * CH + c] = static_cast<int32_t>(pair >> 32);
                }
            }
        }
    };

    if (n > 0)
        unpack(0, residuals[0]);
    for (uint32_t group = 0, buffer = 0; group < n; group += SLICE_SAMPLES, buffer ^= 1) {
        int32_t(*current)[W] = residuals[buffer];
        const uint32_t count = n - group < SLICE_SAMPLES ? n - group : SLICE_SAMPLES;
        if (count == SLICE_SAMPLES) {
            ZEB_UNROLL_GROUP
            for (uint32_t j = 0; j < SLICE_SAMPLES; ++j)
                step(current[j], j);
        } else {
            for (uint32_t j = 0; j < count; ++j)
                step(current[j], j);
        }
        if (group + SLICE_SAMPLES < n)
            unpack(group + SLICE_SAMPLES, residuals[buffer ^ 1]);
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
        alignas(32) int32_t end[8][W];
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

// Frames decoded together in bulk: enough to fill eight lanes.
constexpr uint32_t batch_frames(uint32_t channels)
{
    return channels <= 4 ? 8 / channels : 1;
}

// Decodes `frame_count` (1 or batch_frames(channels)) checked frames of n
// samples per channel.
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
    switch (channels) {
    case 1: return decode_lanes<1, batch_frames(1)>(frames, n, out, nullptr);
    case 2: return decode_lanes<2, batch_frames(2)>(frames, n, out, nullptr);
    case 3: return decode_lanes<3, batch_frames(3)>(frames, n, out, nullptr);
    case 4: return decode_lanes<4, batch_frames(4)>(frames, n, out, nullptr);
    }
}

} // namespace
