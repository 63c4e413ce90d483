#pragma once

#include "libzeb/common/predictor.h"
#include "libzeb/common/stream_layout.h"

// dequant_table[scale factor index][residual code]; see dequant_table.cpp
// for the rule the values follow.
extern const int32_t dequant_table[16][8];

// Decodes the frame at the start of `bytes` into interleaved samples
// (sample i of channel c at i * channels + c). Returns the bytes the frame
// occupies, or 0 when the frame does not fit the stream in `info` or its
// own stated size; then nothing is written and `info` is unchanged.
// Never reads beyond the frame's stated size, which itself must be within
// `size`. With size <= max_frame_size(channels), room for
// FRAME_SAMPLES * channels samples always suffices.
uint32_t decode_frame(const uint8_t* bytes, uint32_t size, StreamInfo* info, int16_t* samples,
                      uint32_t* frame_samples);

// What decode_frame would make of the frame at `bytes`, from its header
// alone: the samples per channel it yields, or 0 when decode_frame would
// refuse it. Reads only the first FRAME_HEADER_BYTES; `size` is what
// decode_frame would be given. Lets a pass be measured without decoding.
uint32_t frame_yield(const uint8_t* bytes, uint32_t size, const StreamInfo* info);

// Several frames of one stream at once, each decoded exactly as
// decode_frame would decode it on its own (`used` and `frame_samples` get
// what decode_frame returns and sets), except that the final predictor
// states are not kept: `info` is only read. Equally long frames that follow
// each other are decoded side by side, which is what makes bulk decoding
// fast; each job's `samples` needs the room decode_frame needs.
struct FrameJob {
    const uint8_t* bytes;
    uint32_t size;
    int16_t* samples;
    uint32_t used;
    uint32_t frame_samples;
};

void decode_frames(const StreamInfo* info, FrameJob* jobs, uint32_t count);

// The frames decode_frames decodes side by side for `channels` channels
// with the kernel in use (1 where it decodes them one by one).
uint32_t decoder_batch_frames(uint32_t channels);

// The fast decoder's kernels, all giving the same samples: the portable
// one of eight lanes, the same built with AVX2, and sixteen lanes with
// AVX-512. The sixteen-lane layout is built for AVX2 too, never chosen but
// run by the tests, so processors without AVX-512 test that layout.
enum class DecodeKernel { Portable, Avx2, Avx2Wide, Avx512 };

const char* decoder_kernel_name(DecodeKernel kernel);
// Whether this build has the kernel and the processor runs it.
bool decoder_has_kernel(DecodeKernel kernel);
// Makes the fast decoder use `kernel` rather than the widest the processor
// runs, so tests and benchmarks reach each; false (nothing changed) where
// decoder_has_kernel says no. Not thread-safe: call these while nothing
// decodes.
bool decoder_force_kernel(DecodeKernel kernel);
// The portable kernel (true) or the widest again (false).
void decoder_force_portable(bool portable);
