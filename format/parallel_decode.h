// Bulk decoding on several threads. Frames are independent (each restarts
// its predictors from its own header), so a block of consecutive frame
// slots is split among threads; every frame's samples land in its own place,
// so the result is the same for any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/stream_layout.h"

// Decodes `count` consecutive frame slots of a stream: slot k starts at
// `bytes` + k * max_frame_size(channels) and holds the rest of the `size`
// bytes, at most one full frame, exactly what a player reads for it. Slot
// k's samples go to `pcm` + k * FRAME_SAMPLES * channels and its samples
// per channel to frame_samples[k] (0 for a frame the decoder refuses).
// Uses `threads` threads (at least 1). `info` is only read.
void decode_slots(const StreamInfo* info, const uint8_t* bytes, size_t size, uint32_t count,
                  uint32_t threads, int16_t* pcm, uint32_t* frame_samples);
