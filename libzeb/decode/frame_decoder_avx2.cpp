// The decoding kernel built with AVX2 (and BMI2 for the residual unpacking):
// eight 32-bit multiplies per instruction and min/max in one instruction
// each. frame_decoder.cpp calls it when the processor has both.
#include "libzeb/decode/frame_decoder_lanes.h"

void decode_checked_avx2(uint32_t channels, uint32_t frame_count, const uint8_t* const* frames,
                         uint32_t n, int16_t* const* out, LmsState* final_states)
{
    decode_checked_lanes(channels, frame_count, frames, n, out, final_states);
}
