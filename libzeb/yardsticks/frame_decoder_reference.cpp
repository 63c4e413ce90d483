/*
 * Decodes one frame sample by sample: accept_frame checks it, the predictor states are loaded from
 * its bytes, and then the slices are expanded in file order. The predictor is left in info->lms,
 * overwritten by each frame's stored state.
 */
#include "libzeb/yardsticks/frame_decoder_reference.h"

#include "libzeb/common/headers.h"
#include "libzeb/decode/frame_decoder.h"

namespace
{

// Four signed 16-bit values packed most significant first.
void unpack_s16x4(uint64_t word, int32_t out[4])
{
    // Shifts of 48, 32, 16 and 0; going through int16_t restores the sign, so 0xFFFF becomes -1.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<int16_t>(static_cast<uint16_t>(word >> (48 - 16 * i)));
}

} // namespace

uint32_t decode_frame_reference(const uint8_t* bytes, uint32_t size, StreamInfo* info,
                                int16_t* samples, uint32_t* frame_samples)
{
    *frame_samples = 0;
    uint32_t n = 0;
    const uint32_t used = accept_frame(bytes, size, info, &n);
    if (used == 0)
        return 0;
    const uint32_t channels = info->channels;

    const uint8_t* in = bytes + FRAME_HEADER_BYTES;
    for (uint32_t c = 0; c < channels; ++c, in += LMS_STATE_BYTES) {
        unpack_s16x4(read_be64(in), info->lms[c].history);
        unpack_s16x4(read_be64(in + 8), info->lms[c].weights);
    }

    for (uint32_t group = 0; group < n; group += SLICE_SAMPLES) {
        // The last group may be short: 45 samples make groups of 20, 20 and 5, yet each channel
        // still takes a whole slice of bytes.
        const uint32_t group_end = n - group < SLICE_SAMPLES ? n : group + SLICE_SAMPLES;
        for (uint32_t c = 0; c < channels; ++c, in += SLICE_BYTES) {
            uint64_t slice = read_be64(in);
            // Read before the loop, because its shifts push the scale factor out of the top bits;
            // each one brings the next code into bits 57 to 59.
            const int32_t* scale_row = dequant_table[slice >> 60];
            LmsState* lms = &info->lms[c];
            for (uint32_t i = group; i < group_end; ++i) {
                const int32_t residual = scale_row[(slice >> 57) & 7];
                const int16_t sample = saturate16(lms_predict(lms) + residual);
                samples[i * channels + c] = sample;
                slice <<= 3;
                lms_adapt(lms, sample, residual);
            }
        }
    }

    *frame_samples = n;
    return used;
}
