// zebtool's bulk decoding: blocks of frame slots read at once and decoded
// on every core (format/parallel_decode.h), for the same result as reading
// them one by one with zeb_reader_next.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/zeb_reader.h"

// Reads the next `count` frame slots from the reader's position into
// `bytes`, slot k at k * max_frame_size(channels), exactly what
// zeb_reader_next would read for each (the last ones short or empty at the
// end of the file); `bytes` is resized to what was read. Returns false
// when the file cannot be read. Does not move the reader.
bool zeb_reader_read_slots(ZebReader* reader, uint32_t count, std::vector<uint8_t>* bytes);

// Moves the reader past the frames of a decoded block that continue the
// pass (those before the first that yields no samples) and returns their
// number.
uint32_t zeb_reader_skip_decoded(ZebReader* reader, const uint32_t* frame_samples, uint32_t count);

// Threads for bulk decoding: ZEB_THREADS from the environment when it is
// a number from 1 to 1024, else one per core.
uint32_t decode_thread_count();
