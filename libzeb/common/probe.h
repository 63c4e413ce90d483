#pragma once

#include "libzeb/common/stream_layout.h"

// Checks the first PROBE_BYTES of a file. Returns the offset of the first
// frame (always 8) and fills channels, sample_rate and samples_per_channel,
// or returns 0 when the bytes do not start a playable stream. `lms` is left
// untouched.
uint32_t probe_stream(const uint8_t* bytes, StreamInfo* info);
