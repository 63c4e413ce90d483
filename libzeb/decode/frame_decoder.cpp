// The fast decoder: takes frames by the same accept_frame as the plain
// decoder and hands the accepted ones to the kernel in
// frame_decoder_lanes.h. The plain decoder in frame_decoder_reference.cpp
// defines the results.
#include "libzeb/decode/frame_decoder.h"

#include "libzeb/common/headers.h"
#include "libzeb/decode/frame_decoder_lanes.h"

#if defined(ZEB_HAVE_AVX2_KERNEL)
void decode_checked_avx2(uint32_t channels, uint32_t frame_count, const uint8_t* const* frames,
                         uint32_t n, int16_t* const* out, LmsState* final_states);
#endif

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

#if defined(ZEB_HAVE_AVX2_KERNEL)
// Decided once at start-up, so the audio thread's first decode does not
// wait on a guard.
bool detect_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}

bool use_avx2 = detect_avx2();
#endif

void decode_checked(uint32_t channels, uint32_t frame_count, const uint8_t* const* frames,
                    uint32_t n, int16_t* const* out, LmsState* final_states)
{
#if defined(ZEB_HAVE_AVX2_KERNEL)
    if (use_avx2)
        return decode_checked_avx2(channels, frame_count, frames, n, out, final_states);
#endif
    decode_checked_lanes(channels, frame_count, frames, n, out, final_states);
}

} // namespace

void decoder_force_portable(bool portable)
{
#if defined(ZEB_HAVE_AVX2_KERNEL)
    use_avx2 = !portable && detect_avx2();
#else
    (void)portable;
#endif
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
    const uint32_t batch = channels == 0 ? 1 : batch_frames(channels);
    LmsState discarded[MAX_CHANNELS];
    const uint8_t* frames[8];
    int16_t* outs[8];
    uint32_t pending = 0;
    uint32_t pending_n = 0;
    // Full batches of equally long frames share the lanes; any rest is
    // decoded frame by frame.
    auto flush = [&] {
        if (pending == batch && batch > 1) {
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
