/*
 * Reads a block of frame slots in one go, then moves the reader past those that decoded; until
 * that second step reader_offset stays put, so another read would return the same slots.
 */
#include "tools/bulk_decode.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

bool zeb_reader_read_slots(ZebReader* reader, uint32_t count, std::vector<uint8_t>* bytes)
{
    if (fseeko(reader->reader_file, static_cast<off_t>(reader->reader_offset), SEEK_SET) != 0)
        return false;
    bytes->resize(reader->reader_frame.size() * count);
    const size_t got = std::fread(bytes->data(), 1, bytes->size(), reader->reader_file);
    // A short count without a stream error is the end of the file: 4 slots asked with 2 left gives
    // 2 slots' bytes and true.
    if (got < bytes->size() && std::ferror(reader->reader_file))
        return false;
    bytes->resize(got);
    return true;
}

uint32_t zeb_reader_skip_decoded(ZebReader* reader, const uint32_t* frame_samples, uint32_t count)
{
    uint32_t decoded = 0;
    // Samples of {1024, 1024, 0, 1024} give 2: nothing after the first zero counts.
    while (decoded < count && frame_samples[decoded] > 0)
        ++decoded;
    // Like zeb_reader_next: a full frame's stride per frame.
    reader->reader_offset += reader->reader_frame.size() * decoded;
    reader->reader_frame_index += decoded;
    return decoded;
}

uint32_t decode_thread_count()
{
    if (const char* text = std::getenv("ZEB_THREADS")) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        // Values like "8x", "0" or "2000" fall through to the core count.
        if (end != text && *end == '\0' && value >= 1 && value <= 1024)
            return static_cast<uint32_t>(value);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when it cannot tell.
    return cores > 0 ? cores : 1;
}
