// The decoding kernel built with AVX2 (and BMI2): eight 32-bit multiplies
// per instruction, min/max and blends in one instruction each.
// frame_decoder.cpp calls it when the processor has both. The sixteen-lane
// layout of the AVX-512 kernel is built here as well, for the tests.
#include "libzeb/decode/frame_decoder_lanes.h"

void decode_checked_avx2(uint32_t channels, uint32_t frame_count, const uint8_t* const* frames,
                         uint32_t n, int16_t* const* out, LmsState* final_states)
{
    decode_checked_lanes<8>(channels, frame_count, frames, n, out, final_states);
}

void decode_checked_avx2_wide(uint32_t channels, uint32_t frame_count, const uint8_t* const* frames,
                              uint32_t n, int16_t* const* out, LmsState* final_states)
{
    decode_checked_lanes<16>(channels, frame_count, frames, n, out, final_states);
}
