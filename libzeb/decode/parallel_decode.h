// Bulk decoding on several threads. Frames are independent (each restarts
// its predictors from its own header), so a block of consecutive frame
// slots is split among threads; every frame's samples land in its own place,
// so the result is the same for any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libzeb/common/stream_layout.h"

// Decodes `count` consecutive frame slots of a stream: slot k starts at
// `bytes` + k * max_frame_size(channels) and holds the rest of the `size`
// bytes, at most one full frame, exactly what a player reads for it. Slot
// k's samples go to `pcm` + k * FRAME_SAMPLES * channels and its samples
// per channel to frame_samples[k] (0 for a frame the decoder refuses).
// Uses `threads` threads (at least 1). `info` is only read.
void decode_slots(const StreamInfo* info, const uint8_t* bytes, size_t size, uint32_t count,
                  uint32_t threads, int16_t* pcm, uint32_t* frame_samples);

// Decoding on the codec's pool, for callers that decode block after block:
// the threads live from create to destroy, since starting them per block
// would cost more than the decoding. `threads` counts the caller: up to
// threads - 1 workers. decode_pool_start hands a block to the workers and
// returns at once, so the caller can write out the previous block
// meanwhile; decode_pool_wait decodes what nobody has taken yet and returns
// when the block is decoded. Workers are added one at a time, each time a
// block was not decoded by the time the caller came to wait for it, and
// doubled where the caller took the block before in less than half the
// time this one took (see decode_pool_wait). Same arguments and results as
// decode_slots. With `threads` of 1 or less (or no threads at
// all) decode_pool_start decodes the block itself. One block at a time;
// the buffers must stay untouched until decode_pool_wait returns. Null
// (out of memory at create) is a pool of no threads.
struct DecodePool;

DecodePool* decode_pool_create(uint32_t threads);
void decode_pool_start(DecodePool* pool, const StreamInfo* info, const uint8_t* bytes, size_t size,
                       uint32_t count, int16_t* pcm, uint32_t* frame_samples);
void decode_pool_wait(DecodePool* pool);
void decode_pool_destroy(DecodePool* pool);
// The workers the blocks so far have shown a need for (0 for none).
uint32_t decode_pool_threads(const DecodePool* pool);
