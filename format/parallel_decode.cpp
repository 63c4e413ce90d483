/*
 * Splits a run of frame slots into contiguous shares and decodes them on the calling thread plus
 * workers - 1 spawned ones. decode_slots picks the shares; decode_range turns its share into
 * batches of jobs that point straight into the input and output, then copies the sample counts
 * back. All threads are joined before the return.
 */
#include "format/parallel_decode.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "format/frame_decoder.h"

namespace
{

// Slots a worker hands to decode_frames at once, and the unit the slots are
// shared out in; multiples of every batch the fast decoder fills its lanes
// with.
constexpr uint32_t JOB_SLOTS = 64;
constexpr uint32_t SHARE_UNIT = 8;

void decode_range(const StreamInfo* info, const uint8_t* bytes, size_t size, uint32_t first,
                  uint32_t end, int16_t* pcm, uint32_t* frame_samples)
{
    const size_t slot_bytes = max_frame_size(info->channels);
    const size_t slot_samples = static_cast<size_t>(FRAME_SAMPLES) * info->channels;
    FrameJob jobs[JOB_SLOTS];
    for (uint32_t k = first; k < end; k += JOB_SLOTS) {
        const uint32_t count = std::min(JOB_SLOTS, end - k);
        for (uint32_t j = 0; j < count; ++j) {
            const size_t at = (k + j) * slot_bytes;
            // A slot starting past the end becomes an empty job at bytes + size, so neither
            // pointer nor length runs beyond the input.
            const size_t left = at < size ? size - at : 0;
            jobs[j] = {bytes + std::min(at, size),
                       static_cast<uint32_t>(std::min(left, slot_bytes)),
                       pcm + (k + j) * slot_samples, 0, 0};
        }
        decode_frames(info, jobs, count);
        for (uint32_t j = 0; j < count; ++j)
            frame_samples[k + j] = jobs[j].frame_samples;
    }
}

} // namespace

void decode_slots(const StreamInfo* info, const uint8_t* bytes, size_t size, uint32_t count,
                  uint32_t threads, int16_t* pcm, uint32_t* frame_samples)
{
    // Contiguous shares, so each thread reads and writes memory of its own.
    const uint32_t units = (count + SHARE_UNIT - 1) / SHARE_UNIT;
    // At most one worker per unit, so no spawned thread gets an empty share; a count of 0 still
    // gives one worker, whose loop does nothing.
    const uint32_t workers = std::max(1u, std::min(threads, units));
    if (workers == 1) {
        decode_range(info, bytes, size, 0, count, pcm, frame_samples);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    // Neighbouring shares use the same boundary, so no slot is skipped or decoded twice: 20 slots
    // on 2 workers make 3 units, split at slot 8, and the last end is clamped from 24 to 20.
    auto share_start = [&](uint32_t w) {
        return std::min(count, static_cast<uint32_t>(uint64_t{units} * w / workers) * SHARE_UNIT);
    };
    for (uint32_t w = 1; w < workers; ++w)
        pool.emplace_back(decode_range, info, bytes, size, share_start(w), share_start(w + 1), pcm,
                          frame_samples);
    decode_range(info, bytes, size, 0, share_start(1), pcm, frame_samples);
    for (std::thread& thread : pool)
        thread.join();
}
