#include "libzeb/decode/parallel_decode.h"

#include <algorithm>
#include <new>

#include "libzeb/common/frame_slots.h"
#include "libzeb/common/work_pool.h"
#include "libzeb/decode/frame_decoder.h"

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
    const size_t slot_samples = static_cast<size_t>(FRAME_SAMPLES) * info->channels;
    FrameJob jobs[JOB_SLOTS];
    for (uint32_t k = first; k < end; k += JOB_SLOTS) {
        const uint32_t count = std::min(JOB_SLOTS, end - k);
        for (uint32_t j = 0; j < count; ++j) {
            const SlotSpan slot = slot_span(info->channels, size, k + j);
            jobs[j] = {bytes + slot.at, slot.length, pcm + (k + j) * slot_samples, 0, 0};
        }
        decode_frames(info, jobs, count);
        for (uint32_t j = 0; j < count; ++j)
            frame_samples[k + j] = jobs[j].frame_samples;
    }
}

} // namespace

// A decoding job on the codec's pool: task i decodes the i-th unit of
// SHARE_UNIT slots of the block.
struct DecodeJob {
    const StreamInfo* info;
    const uint8_t* bytes;
    size_t size;
    uint32_t count;
    int16_t* pcm;
    uint32_t* frame_samples;
};

struct DecodePool {
    WorkPool* workers;
    uint32_t most;   // threads the caller allows
    uint32_t active; // threads the blocks have shown a need for
    DecodeJob job;
};

namespace
{

void decode_unit(void* context, uint32_t unit)
{
    const DecodeJob* job = static_cast<const DecodeJob*>(context);
    const uint32_t first = unit * SHARE_UNIT;
    decode_range(job->info, job->bytes, job->size, first, std::min(job->count, first + SHARE_UNIT),
                 job->pcm, job->frame_samples);
}

} // namespace

DecodePool* decode_pool_create(uint32_t threads)
{
    DecodePool* pool = new (std::nothrow) DecodePool{};
    if (!pool)
        return nullptr;
    // The caller is one of the threads; out of memory for the pool, it is
    // the only one.
    pool->workers = threads > 1 ? work_pool_create(threads - 1) : nullptr;
    pool->most = threads > 1 ? threads - 1 : 0;
    pool->active = pool->most > 0 ? 1 : 0;
    return pool;
}

uint32_t decode_pool_threads(const DecodePool* pool)
{
    return pool ? pool->active : 0;
}

void decode_pool_start(DecodePool* pool, const StreamInfo* info, const uint8_t* bytes, size_t size,
                       uint32_t count, int16_t* pcm, uint32_t* frame_samples)
{
    if (!pool) {
        decode_range(info, bytes, size, 0, count, pcm, frame_samples);
        return;
    }
    pool->job = {info, bytes, size, count, pcm, frame_samples};
    work_pool_start(pool->workers, (count + SHARE_UNIT - 1) / SHARE_UNIT, decode_unit, &pool->job,
                    pool->active);
}

// A block not decoded by the time the caller has done its own work (written
// the block before) means too few threads: one more for the next block.
// Writing to a file bounds the whole run long before every core decodes,
// and threads beyond that only take turns with the writer.
void decode_pool_wait(DecodePool* pool)
{
    if (pool && !work_pool_wait(pool->workers) && pool->active < pool->most)
        ++pool->active;
}

void decode_pool_destroy(DecodePool* pool)
{
    if (!pool)
        return;
    work_pool_destroy(pool->workers);
    delete pool;
}

// One block on a pool of its own, the caller decoding too.
void decode_slots(const StreamInfo* info, const uint8_t* bytes, size_t size, uint32_t count,
                  uint32_t threads, int16_t* pcm, uint32_t* frame_samples)
{
    WorkPool* workers = threads > 1 ? work_pool_create(threads - 1) : nullptr;
    DecodeJob job{info, bytes, size, count, pcm, frame_samples};
    work_pool_run(workers, (count + SHARE_UNIT - 1) / SHARE_UNIT, decode_unit, &job);
    work_pool_destroy(workers);
}
