#pragma once

#include "libzeb/common/stream_layout.h"

// The plain, one sample at a time decoder: the definition decode_frame is
// tested against. Same contract as decode_frame.
uint32_t decode_frame_reference(const uint8_t* bytes, uint32_t size, StreamInfo* info,
                                int16_t* samples, uint32_t* frame_samples);
