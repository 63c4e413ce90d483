#include "libzeb/decode/parallel_decode.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "libzeb/common/frame_slots.h"
#include "libzeb/common/worker_signals.h"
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

// Share w of `workers` contiguous shares of `count` slots, in whole units,
// so each thread reads and writes memory of its own.
uint32_t share_start(uint32_t count, uint32_t workers, uint32_t w)
{
    const uint32_t units = (count + SHARE_UNIT - 1) / SHARE_UNIT;
    return std::min(count, static_cast<uint32_t>(uint64_t{units} * w / workers) * SHARE_UNIT);
}

} // namespace

struct DecodePool {
    std::mutex lock;
    std::condition_variable wake; // a new block, or the end
    std::condition_variable done; // the last share of a block finished
    std::vector<std::thread> threads;
    uint64_t generation = 0;
    uint32_t pending = 0;
    bool stopping = false;
    // The block being decoded.
    const StreamInfo* info = nullptr;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    uint32_t count = 0;
    int16_t* pcm = nullptr;
    uint32_t* frame_samples = nullptr;
};

namespace
{

void pool_worker(DecodePool* pool, uint32_t index)
{
    uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(pool->lock);
    for (;;) {
        pool->wake.wait(hold, [&] { return pool->stopping || pool->generation != seen; });
        if (pool->stopping)
            return;
        seen = pool->generation;
        const uint32_t workers = static_cast<uint32_t>(pool->threads.size());
        const uint32_t first = share_start(pool->count, workers, index);
        const uint32_t end = share_start(pool->count, workers, index + 1);
        const StreamInfo* info = pool->info;
        const uint8_t* bytes = pool->bytes;
        const size_t size = pool->size;
        int16_t* pcm = pool->pcm;
        uint32_t* frame_samples = pool->frame_samples;
        hold.unlock();
        decode_range(info, bytes, size, first, end, pcm, frame_samples);
        hold.lock();
        if (--pool->pending == 0)
            pool->done.notify_one();
    }
}

} // namespace

DecodePool* decode_pool_create(uint32_t threads)
{
    DecodePool* pool = new DecodePool;
    if (threads > 1) {
        // Started under the lock, so no worker reads `threads` while it grows.
        std::lock_guard<std::mutex> hold(pool->lock);
        const WorkerSignalMask quiet;
        pool->threads.reserve(threads);
        for (uint32_t w = 0; w < threads; ++w)
            pool->threads.emplace_back(pool_worker, pool, w);
    }
    return pool;
}

void decode_pool_start(DecodePool* pool, const StreamInfo* info, const uint8_t* bytes, size_t size,
                       uint32_t count, int16_t* pcm, uint32_t* frame_samples)
{
    if (pool->threads.empty()) {
        decode_range(info, bytes, size, 0, count, pcm, frame_samples);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->info = info;
        pool->bytes = bytes;
        pool->size = size;
        pool->count = count;
        pool->pcm = pcm;
        pool->frame_samples = frame_samples;
        pool->pending = static_cast<uint32_t>(pool->threads.size());
        ++pool->generation;
    }
    pool->wake.notify_all();
}

void decode_pool_wait(DecodePool* pool)
{
    std::unique_lock<std::mutex> hold(pool->lock);
    pool->done.wait(hold, [&] { return pool->pending == 0; });
}

void decode_pool_destroy(DecodePool* pool)
{
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->stopping = true;
    }
    pool->wake.notify_all();
    for (std::thread& thread : pool->threads)
        thread.join();
    delete pool;
}

// One block through a pool of its own: the same threads and shares that
// block-after-block callers get.
void decode_slots(const StreamInfo* info, const uint8_t* bytes, size_t size, uint32_t count,
                  uint32_t threads, int16_t* pcm, uint32_t* frame_samples)
{
    const uint32_t units = (count + SHARE_UNIT - 1) / SHARE_UNIT;
    DecodePool* pool = decode_pool_create(std::max(1u, std::min(threads, units)));
    decode_pool_start(pool, info, bytes, size, count, pcm, frame_samples);
    decode_pool_wait(pool);
    decode_pool_destroy(pool);
}
