// The fast decoder. Each channel's predictor is a serial chain of a few
// cycles per sample: multiply by the newest sample, sum, shift, add the
// residual, clamp, and the next sample needs the result. One channel alone
// leaves the core idle most of the time, so every channel of a frame (and,
// for bulk decoding, of several frames) gets a lane of a vector register
// and all chains advance together. The lanes run branch-free: the clamp is
// a min/max and the weight step's sign comes from an arithmetic shift.
// The plain decoder in frame_decoder_reference.cpp defines the results.
#include "format/frame_decoder.h"

#include <cstring>

namespace
{

// Applies decode_frame's checks. Returns the bytes the frame occupies and
// its samples per channel, or 0 when it is refused.
uint32_t check_frame(const uint8_t* bytes, uint32_t size, const StreamInfo* info, uint32_t* n_out)
{
    const uint32_t channels = info->channels;
    // StreamInfo holds no predictor state beyond the eighth channel.
    if (channels == 0 || channels > MAX_CHANNELS)
        return 0;
    if (size < FRAME_HEADER_BYTES + LMS_STATE_BYTES * channels)
        return 0;
    const uint64_t header = read_be64(bytes);
    const uint32_t frame_channels = static_cast<uint32_t>(header >> 56);
    const uint32_t frame_rate = static_cast<uint32_t>(header >> 32) & MAX_SAMPLE_RATE;
    const uint32_t n = static_cast<uint32_t>(header >> 16) & 0xffff;
    const uint32_t stated_size = static_cast<uint32_t>(header) & 0xffff;
    if (frame_channels != channels || frame_rate != info->sample_rate)
        return 0;
    if (stated_size > size)
        return 0;
    // Every slice the samples need must lie within the frame's own size.
    const uint32_t used = frame_size_for(channels, n);
    if (used > stated_size)
        return 0;
    *n_out = n;
    return used;
}

int32_t s16_at(uint64_t word, int i)
{
    return static_cast<int16_t>(static_cast<uint16_t>(word >> (48 - 16 * i)));
}

// W lanes of 32 bits; lanes beyond the ones in use hold zeros throughout
// (zero state and zero residuals decode to zero).
template <uint32_t W> struct Lanes {
    typedef int32_t S __attribute__((vector_size(4 * W)));
    typedef uint32_t U __attribute__((vector_size(4 * W)));
    typedef int16_t S16 __attribute__((vector_size(2 * W)));
};

constexpr uint32_t lane_width(uint32_t lanes)
{
    return lanes <= 4 ? 4 : 8;
}

// Decodes FRAMES frames of CH channels, all holding n samples per channel
// and already checked; lane f * CH + c carries channel c of frame f.
// `final_states`, when given, receives the predictor states at the end
// (only meaningful for one frame).
template <uint32_t CH, uint32_t FRAMES>
[[gnu::always_inline]] inline void decode_lanes(const uint8_t* const* frames, uint32_t n,
                                                int16_t* const* out, LmsState* final_states)
{
    constexpr uint32_t LANES = CH * FRAMES;
    constexpr uint32_t W = lane_width(LANES);
    typedef typename Lanes<W>::S S;
    typedef typename Lanes<W>::U U;
    typedef typename Lanes<W>::S16 S16;

    alignas(32) int32_t start[8][W] = {};
    for (uint32_t f = 0; f < FRAMES; ++f) {
        const uint8_t* in = frames[f] + FRAME_HEADER_BYTES;
        for (uint32_t c = 0; c < CH; ++c, in += LMS_STATE_BYTES) {
            const uint64_t history = read_be64(in);
            const uint64_t weights = read_be64(in + 8);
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
    const uint32_t slices_at = FRAME_HEADER_BYTES + LMS_STATE_BYTES * CH;
    alignas(32) int32_t residuals[SLICE_SAMPLES][W] = {};

    // One step of every lane. The sum adds the newest sample's product
    // last, so only that multiply lies on the chain from sample to sample.
    auto step = [&](uint32_t j, uint32_t i) {
        S r;
        std::memcpy(&r, residuals[j], sizeof(S));
        const U sum = (U)h0 * (U)w0 + (U)h1 * (U)w1 + (U)h2 * (U)w2 + (U)h3 * (U)w3;
        S sample = ((S)sum >> 13) + r;
        sample = sample < lo ? lo : sample;
        sample = sample > hi ? hi : sample;
        // delta when the history value is non-negative, -delta when negative.
        const S delta = r >> 4;
        const S m0 = h0 >> 31, m1 = h1 >> 31, m2 = h2 >> 31, m3 = h3 >> 31;
        w0 += (delta ^ m0) - m0;
        w1 += (delta ^ m1) - m1;
        w2 += (delta ^ m2) - m2;
        w3 += (delta ^ m3) - m3;
        h0 = h1;
        h1 = h2;
        h2 = h3;
        h3 = sample;
        const S16 narrow = __builtin_convertvector(sample, S16);
        for (uint32_t f = 0; f < FRAMES; ++f)
            std::memcpy(out[f] + i * CH, reinterpret_cast<const int16_t*>(&narrow) + f * CH,
                        CH * sizeof(int16_t));
    };

    uint32_t slice_offset = slices_at;
    for (uint32_t group = 0; group < n; group += SLICE_SAMPLES, slice_offset += SLICE_BYTES * CH) {
        for (uint32_t f = 0; f < FRAMES; ++f) {
            for (uint32_t c = 0; c < CH; ++c) {
                const uint64_t slice = read_be64(frames[f] + slice_offset + SLICE_BYTES * c);
                const int32_t* row = dequant_table[slice >> 60];
#pragma GCC unroll 20
                for (uint32_t j = 0; j < SLICE_SAMPLES; ++j)
                    residuals[j][f * CH + c] = row[(slice >> (57 - 3 * j)) & 7];
            }
        }
        if (n - group >= SLICE_SAMPLES) {
#pragma GCC unroll 20
            for (uint32_t j = 0; j < SLICE_SAMPLES; ++j)
                step(j, group + j);
        } else {
            for (uint32_t j = 0; j < n - group; ++j)
                step(j, group + j);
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

// The same lanes compiled twice: for any x86-64, and with AVX2 (eight
// 32-bit multiplies per instruction, min/max in one instruction each),
// chosen at run time.
template <uint32_t CH, uint32_t FRAMES>
void decode_lanes_generic(const uint8_t* const* frames, uint32_t n, int16_t* const* out,
                          LmsState* final_states)
{
    decode_lanes<CH, FRAMES>(frames, n, out, final_states);
}

#if defined(__x86_64__)
template <uint32_t CH, uint32_t FRAMES>
[[gnu::target("avx2")]] void decode_lanes_avx2(const uint8_t* const* frames, uint32_t n,
                                               int16_t* const* out, LmsState* final_states)
{
    decode_lanes<CH, FRAMES>(frames, n, out, final_states);
}

bool have_avx2()
{
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}
#endif

template <uint32_t CH, uint32_t FRAMES>
void run_lanes(const uint8_t* const* frames, uint32_t n, int16_t* const* out,
               LmsState* final_states)
{
#if defined(__x86_64__)
    if (have_avx2())
        return decode_lanes_avx2<CH, FRAMES>(frames, n, out, final_states);
#endif
    decode_lanes_generic<CH, FRAMES>(frames, n, out, final_states);
}

template <uint32_t CH>
void run_one(const uint8_t* frame, uint32_t n, int16_t* out, LmsState* final_states)
{
    run_lanes<CH, 1>(&frame, n, &out, final_states);
}

// Frames decoded together in bulk: enough to fill eight lanes.
constexpr uint32_t batch_frames(uint32_t channels)
{
    return channels <= 4 ? 8 / channels : 1;
}

template <uint32_t CH> void run_batch(const uint8_t* const* frames, uint32_t n, int16_t* const* out)
{
    run_lanes<CH, batch_frames(CH)>(frames, n, out, nullptr);
}

// Decodes one frame check_frame accepted.
void decode_checked(uint32_t channels, const uint8_t* frame, uint32_t n, int16_t* out,
                    LmsState* final_states)
{
    switch (channels) {
    case 1: run_one<1>(frame, n, out, final_states); break;
    case 2: run_one<2>(frame, n, out, final_states); break;
    case 3: run_one<3>(frame, n, out, final_states); break;
    case 4: run_one<4>(frame, n, out, final_states); break;
    case 5: run_one<5>(frame, n, out, final_states); break;
    case 6: run_one<6>(frame, n, out, final_states); break;
    case 7: run_one<7>(frame, n, out, final_states); break;
    case 8: run_one<8>(frame, n, out, final_states); break;
    }
}

} // namespace

uint32_t decode_frame(const uint8_t* bytes, uint32_t size, StreamInfo* info, int16_t* samples,
                      uint32_t* frame_samples)
{
    *frame_samples = 0;
    uint32_t n = 0;
    const uint32_t used = check_frame(bytes, size, info, &n);
    if (used == 0)
        return 0;
    decode_checked(info->channels, bytes, n, samples, info->lms);
    *frame_samples = n;
    return used;
}

void decode_frames(const StreamInfo* info, FrameJob* jobs, uint32_t count)
{
    const uint32_t channels = info->channels;
    const uint32_t batch = batch_frames(channels);
    LmsState discarded[MAX_CHANNELS];
    const uint8_t* frames[8];
    int16_t* outs[8];
    uint32_t pending = 0;
    uint32_t pending_n = 0;
    // Full batches of equally long frames share the lanes; any rest is
    // decoded frame by frame.
    auto flush = [&] {
        if (pending == batch && batch > 1) {
            switch (channels) {
            case 1: run_batch<1>(frames, pending_n, outs); break;
            case 2: run_batch<2>(frames, pending_n, outs); break;
            case 3: run_batch<3>(frames, pending_n, outs); break;
            case 4: run_batch<4>(frames, pending_n, outs); break;
            }
        } else {
            for (uint32_t k = 0; k < pending; ++k)
                decode_checked(channels, frames[k], pending_n, outs[k], discarded);
        }
        pending = 0;
    };
    for (uint32_t k = 0; k < count; ++k) {
        FrameJob* job = &jobs[k];
        uint32_t n = 0;
        job->used = check_frame(job->bytes, job->size, info, &n);
        job->frame_samples = job->used ? n : 0;
        if (job->used == 0)
            continue;
        if (pending > 0 && n != pending_n)
            flush();
        frames[pending] = job->bytes;
        outs[pending] = job->samples;
        pending_n = n;
        if (++pending == batch)
            flush();
    }
    flush();
}
