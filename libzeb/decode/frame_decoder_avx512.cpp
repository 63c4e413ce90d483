// The decoding kernel built with AVX-512: sixteen lanes, so bulk decoding
// advances sixteen channel chains per instruction. frame_decoder.cpp calls
// it when the processor has AVX-512 F, BW, DQ and VL.
#include "libzeb/decode/frame_decoder_lanes.h"

void decode_checked_avx512(uint32_t channels, uint32_t frame_count, const uint8_t* const* frames,
                           uint32_t n, int16_t* const* out, LmsState* final_states)
{
    decode_checked_lanes<16>(channels, frame_count, frames, n, out, final_states);
}
