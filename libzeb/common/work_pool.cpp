#include "libzeb/common/work_pool.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "libzeb/common/worker_signals.h"

struct WorkPool {
    std::mutex lock;
    std::condition_variable start; // a new job, or the pool's end
    std::condition_variable done;  // the last worker left the job
    std::vector<std::thread> workers;
    uint64_t generation = 0; // counts jobs, so a worker joins each once
    bool stopping = false;
    uint32_t busy = 0; // workers still inside the current job

    // The current job. Tasks are taken by counting up `next`.
    void (*task)(void*, uint32_t) = nullptr;
    void* context = nullptr;
    uint32_t count = 0;
    std::atomic<uint32_t> next{0};
};

namespace
{

void take_tasks(WorkPool* pool)
{
    for (;;) {
        const uint32_t index = pool->next.fetch_add(1, std::memory_order_relaxed);
        if (index >= pool->count)
            return;
        pool->task(pool->context, index);
    }
}

void worker(WorkPool* pool)
{
    uint64_t seen = 0;
    std::unique_lock<std::mutex> guard(pool->lock);
    for (;;) {
        pool->start.wait(guard, [&] { return pool->stopping || pool->generation != seen; });
        if (pool->stopping)
            return;
        seen = pool->generation;
        guard.unlock();
        take_tasks(pool);
        guard.lock();
        if (--pool->busy == 0)
            pool->done.notify_one();
    }
}

} // namespace

WorkPool* work_pool_create(uint32_t threads)
{
    WorkPool* pool = new (std::nothrow) WorkPool;
    if (!pool)
        return nullptr;
    // Starting a thread (and making room for it) reports failure by
    // exception: a pool with fewer workers still does the work.
    const WorkerSignalMask quiet;
    for (uint32_t i = 1; i < threads; ++i) {
        try {
            pool->workers.emplace_back(worker, pool);
        } catch (const std::exception&) {
            break;
        }
    }
    return pool;
}

void work_pool_destroy(WorkPool* pool)
{
    if (!pool)
        return;
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        pool->stopping = true;
    }
    pool->start.notify_all();
    for (std::thread& thread : pool->workers)
        thread.join();
    delete pool;
}

uint32_t work_pool_threads(const WorkPool* pool)
{
    return pool ? static_cast<uint32_t>(pool->workers.size()) + 1 : 1;
}

void work_pool_run(WorkPool* pool, uint32_t count, void (*task)(void* context, uint32_t index),
                   void* context)
{
    if (!pool || pool->workers.empty() || count < 2) {
        for (uint32_t i = 0; i < count; ++i)
            task(context, i);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        pool->task = task;
        pool->context = context;
        pool->count = count;
        pool->next.store(0, std::memory_order_relaxed);
        pool->busy = static_cast<uint32_t>(pool->workers.size());
        ++pool->generation;
    }
    pool->start.notify_all();
    take_tasks(pool);
    std::unique_lock<std::mutex> guard(pool->lock);
    pool->done.wait(guard, [&] { return pool->busy == 0; });
}
