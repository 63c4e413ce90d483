// The fast decoder: takes frames by the same accept_frame as the plain
// decoder and hands the accepted ones to the widest kernel of
// frame_decoder_lanes.h the processor runs. The plain decoder in frame_decoder_reference.cpp
// defines the results.
#include "libzeb/decode/frame_decoder.h"

#include "libzeb/common/headers.h"
#include "libzeb/decode/frame_decoder_lanes.h"

#if defined(ZEB_HAVE_AVX2_KERNEL)
void decode_checked_avx2(uint32_t channels, uint32_t frame_count, const uint8_t* const* frames,
                         uint32_t n, int16_t* const* out, LmsState* final_states);
void decode_checked_avx2_wide(uint32_t channels, uint32_t frame_count, const uint8_t* const* frames,
                              uint32_t n, int16_t* const* out, LmsState* final_states);
#endif
#if defined(ZEB_HAVE_AVX512_KERNEL)
void decode_checked_avx512(uint32_t channels, uint32_t frame_count, const uint8_t* const* frames,
                           uint32_t n, int16_t* const* out, LmsState* final_states);
#endif

const ResidualMagnitudes RESIDUAL_MAGNITUDES = [] {
    ResidualMagnitudes table{};
    for (int k = 0; k < 4; ++k)
        for (int s = 0; s < 16; ++s)
            table.of[k][s] = dequant_table[s][2 * k];
    return table;
}();

const ResidualPairs RESIDUAL_PAIRS = [] {
    ResidualPairs table{};
    for (int s = 0; s < 16; ++s)
        for (int first = 0; first < 8; ++first)
            for (int second = 0; second < 8; ++second)
                table.pairs[s][first * 8 + second] =
                    static_cast<uint32_t>(dequant_table[s][first]) |
                    static_cast<uint64_t>(static_cast<uint32_t>(dequant_table[s][second])) << 32;
    return table;
}();

namespace
{

typedef void (*KernelFn)(uint32_t channels, uint32_t frame_count, const uint8_t* const* frames,
                         uint32_t n, int16_t* const* out, LmsState* final_states);

void decode_checked_portable(uint32_t channels, uint32_t frame_count, const uint8_t* const* frames,
                             uint32_t n, int16_t* const* out, LmsState* final_states)
{
    decode_checked_lanes<8>(channels, frame_count, frames, n, out, final_states);
}

struct Kernel {
    KernelFn decode;
    uint32_t lanes; // frames side by side fill this many
};

// Null where this build has no such kernel.
Kernel kernel_of(DecodeKernel kernel)
{
    switch (kernel) {
    case DecodeKernel::Portable: return {decode_checked_portable, 8};
#if defined(ZEB_HAVE_AVX2_KERNEL)
    case DecodeKernel::Avx2: return {decode_checked_avx2, 8};
    case DecodeKernel::Avx2Wide: return {decode_checked_avx2_wide, 16};
#endif
#if defined(ZEB_HAVE_AVX512_KERNEL)
    case DecodeKernel::Avx512: return {decode_checked_avx512, 16};
#endif
    default: return {nullptr, 0};
    }
}

bool processor_runs(DecodeKernel kernel)
{
    if (!kernel_of(kernel).decode)
        return false;
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
    __builtin_cpu_init();
    switch (kernel) {
    case DecodeKernel::Portable: return true;
    case DecodeKernel::Avx2:
    case DecodeKernel::Avx2Wide:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    case DecodeKernel::Avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("bmi2");
    }
#endif
    return kernel == DecodeKernel::Portable;
}

// The widest kernel the processor runs, decided once at start-up, so the
// audio thread's first decode does not wait on a guard. The 16 lanes on
// AVX2 take two registers per vector, more than AVX2 has: there for the
// tests, never chosen.
Kernel best_kernel()
{
    if (processor_runs(DecodeKernel::Avx512))
        return kernel_of(DecodeKernel::Avx512);
    if (processor_runs(DecodeKernel::Avx2))
        return kernel_of(DecodeKernel::Avx2);
    return kernel_of(DecodeKernel::Portable);
}

Kernel active = best_kernel();

void decode_checked(uint32_t channels, uint32_t frame_count, const uint8_t* const* frames,
                    uint32_t n, int16_t* const* out, LmsState* final_states)
{
    active.decode(channels, frame_count, frames, n, out, final_states);
}

uint32_t active_batch(uint32_t channels)
{
    return channels <= active.lanes / 2 ? active.lanes / channels : 1;
}

} // namespace

const char* decoder_kernel_name(DecodeKernel kernel)
{
    switch (kernel) {
    case DecodeKernel::Portable: return "portable";
    case DecodeKernel::Avx2: return "avx2";
    case DecodeKernel::Avx2Wide: return "avx2-16-lanes";
    case DecodeKernel::Avx512: return "avx512";
    }
    return "?";
}

uint32_t decoder_batch_frames(uint32_t channels)
{
    return channels == 0 ? 1 : active_batch(channels);
}

bool decoder_has_kernel(DecodeKernel kernel)
{
    return processor_runs(kernel);
}

bool decoder_force_kernel(DecodeKernel kernel)
{
    if (!processor_runs(kernel))
        return false;
    active = kernel_of(kernel);
    return true;
}

void decoder_force_portable(bool portable)
{
    active = portable ? kernel_of(DecodeKernel::Portable) : best_kernel();
}

uint32_t decode_frame(const uint8_t* bytes, uint32_t size, StreamInfo* info, int16_t* samples,
                      uint32_t* frame_samples)
{
    *frame_samples = 0;
    uint32_t n = 0;
    const uint32_t used = accept_frame(bytes, size, info, &n);
    if (used == 0)
        return 0;
    int16_t* const out[1] = {samples};
    decode_checked(info->channels, 1, &bytes, n, out, info->lms);
    *frame_samples = n;
    return used;
}

uint32_t frame_yield(const uint8_t* bytes, uint32_t size, const StreamInfo* info)
{
    uint32_t n = 0;
    return accept_frame(bytes, size, info, &n) == 0 ? 0 : n;
}

void decode_frames(const StreamInfo* info, FrameJob* jobs, uint32_t count)
{
    const uint32_t channels = info->channels;
    // Without channels every frame is refused below; the batch width must
    // not divide by the count first.
    const uint32_t batch = channels == 0 ? 1 : active_batch(channels);
    LmsState discarded[MAX_CHANNELS];
    const uint8_t* frames[16];
    int16_t* outs[16];
    uint32_t pending = 0;
    uint32_t pending_n = 0;
    // Batches of equally long frames share the lanes. A batch at least
    // half full is filled up with copies of its last frame, each decoded
    // into that frame's own place again (the same samples, written by the
    // same thread), since the lanes cost the same full or not and a frame
    // alone takes longer than half the batch side by side. Any smaller rest
    // is decoded frame by frame.
    auto flush = [&] {
        if (batch > 1 && pending > 0 && 2 * pending >= batch) {
            for (uint32_t k = pending; k < batch; ++k) {
                frames[k] = frames[pending - 1];
                outs[k] = outs[pending - 1];
            }
            decode_checked(channels, batch, frames, pending_n, outs, nullptr);
        } else {
            for (uint32_t k = 0; k < pending; ++k)
                decode_checked(channels, 1, &frames[k], pending_n, &outs[k], discarded);
        }
        pending = 0;
    };
    for (uint32_t k = 0; k < count; ++k) {
        FrameJob* job = &jobs[k];
        uint32_t n = 0;
        job->used = accept_frame(job->bytes, job->size, info, &n);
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
