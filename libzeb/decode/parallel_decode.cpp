#include "libzeb/decode/parallel_decode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

#include "libzeb/common/frame_slots.h"
#include "libzeb/common/work_pool.h"
#include "libzeb/decode/frame_decoder.h"

namespace
{

// Slots a worker hands to decode_frames at once, a multiple of every batch
// of frames the fast decoder fills its lanes with (one, two, four, eight or
// sixteen; other batches are filled up).
constexpr uint32_t JOB_SLOTS = 64;

// The unit the slots are shared out in: eight, or the batch where it is
// longer (mono on sixteen lanes), so every unit fills the lanes; half that
// where a block of `count` would leave some of `threads` threads without a
// unit and a batch still fills it.
uint32_t share_unit(uint32_t channels, uint32_t count, uint32_t threads)
{
    const uint32_t batch = decoder_batch_frames(channels);
    const uint32_t unit = std::max(8u, batch);
    const bool too_few = (count + unit - 1) / unit < threads;
    return too_few && unit % 2 == 0 && (unit / 2) % batch == 0 ? unit / 2 : unit;
}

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
// `unit` slots of the block.
struct DecodeJob {
    const StreamInfo* info;
    const uint8_t* bytes;
    size_t size;
    uint32_t count;
    int16_t* pcm;
    uint32_t* frame_samples;
    uint32_t unit;
};

struct DecodePool {
    WorkPool* workers;
    uint32_t most;   // threads the caller allows
    uint32_t active; // threads the blocks have shown a need for
    DecodeJob job;
    std::chrono::steady_clock::time_point started; // the current block's start
    bool waited;                                   // a block was waited for before
};

namespace
{

void decode_unit(void* context, uint32_t unit)
{
    const DecodeJob* job = static_cast<const DecodeJob*>(context);
    const uint32_t first = unit * job->unit;
    decode_range(job->info, job->bytes, job->size, first, std::min(job->count, first + job->unit),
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
    const uint32_t unit = share_unit(info->channels, count, pool->active + 1);
    pool->job = {info, bytes, size, count, pcm, frame_samples, unit};
    pool->started = std::chrono::steady_clock::now();
    work_pool_start(pool->workers, (count + unit - 1) / unit, decode_unit, &pool->job,
                    pool->active);
}

// A block not decoded by the time the caller has done its own work (written
// the block before) means too few threads. Writing to a file bounds the
// whole run long before every core decodes, and threads beyond that only
// take turns with the writer: such a caller's writes take about as long as
// the decoding, and it gets one thread more for the next block. A caller
// that is quicker than the decoding (samples gathered in memory, written
// nowhere) gets as many more as would have decoded the block by the time
// it came to wait: a stream in memory has every core decoding after a few
// blocks. The first block is waited for at once, with nothing written
// meanwhile, so it tells nothing of the caller: one more.
void decode_pool_wait(DecodePool* pool)
{
    if (!pool)
        return;
    const auto came = std::chrono::steady_clock::now();
    const bool done = work_pool_wait(pool->workers);
    const auto finished = std::chrono::steady_clock::now();
    const bool waited_before = pool->waited;
    pool->waited = true;
    if (done || pool->active >= pool->most)
        return;
    const double caller = std::chrono::duration<double>(came - pool->started).count();
    const double decoding = std::chrono::duration<double>(finished - pool->started).count();
    uint32_t wanted = pool->active + 1;
    if (waited_before && caller > 0 && decoding > 2 * caller)
        wanted = static_cast<uint32_t>(
            std::min<double>(pool->most, std::ceil(pool->active * decoding / caller)));
    pool->active = std::min(pool->most, wanted);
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
    const uint32_t unit = share_unit(info->channels, count, threads);
    DecodeJob job{info, bytes, size, count, pcm, frame_samples, unit};
    work_pool_run(workers, (count + unit - 1) / unit, decode_unit, &job);
    work_pool_destroy(workers);
}
