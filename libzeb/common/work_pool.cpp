#include "libzeb/common/work_pool.h"

#include <algorithm>
#include <new>

#include "zeb/zeb.h"

bool (*work_pool_start_hook)(uint32_t started) = nullptr;

#if defined(ZEB_HAVE_THREADS)

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "libzeb/common/caught.h"
#include "libzeb/common/worker_signals.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace
{

uint32_t cores_allowed()
{
#if defined(__linux__) && defined(CPU_COUNT)
    // The cores this process may run on, which a container or `taskset`
    // narrows: threads beyond them would only take turns.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return std::min<uint32_t>(static_cast<uint32_t>(CPU_COUNT(&set)), ZEB_MAX_THREADS);
#endif
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<uint32_t>(cores, 1, ZEB_MAX_THREADS);
}

} // namespace

uint32_t pool_thread_count(uint32_t threads)
{
    return threads > 0 ? threads : cores_allowed();
}

struct WorkPool {
    std::mutex lock;
    std::condition_variable start; // a new job, or the pool's end
    std::condition_variable done;  // the last worker left the job
    std::vector<std::thread> workers;
    uint32_t most = 0;       // workers the pool may still grow to
    uint64_t generation = 0; // counts jobs, so a worker joins each once
    bool open = false;       // the current job still takes workers
    bool stopping = false;
    uint32_t busy = 0; // workers inside the current job

    // The current job, fixed while it is open. Tasks are taken by counting
    // up `next`.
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

void worker(WorkPool* pool, uint64_t seen)
{
    std::unique_lock<std::mutex> guard(pool->lock);
    for (;;) {
        pool->start.wait(guard, [&] { return pool->stopping || pool->generation != seen; });
        if (pool->stopping)
            return;
        seen = pool->generation;
        // A job already closed is over: its caller has stopped waiting.
        if (!pool->open)
            continue;
        ++pool->busy;
        guard.unlock();
        take_tasks(pool);
        guard.lock();
        if (--pool->busy == 0)
            pool->done.notify_one();
    }
}

// Starts workers, under the lock, until `wanted` run or one cannot start;
// the pool then stays at what it has. A worker started now joins the job
// just opened.
void grow(WorkPool* pool, uint32_t wanted)
{
    wanted = std::min(wanted, pool->most);
    if (pool->workers.size() >= wanted)
        return;
    const WorkerSignalMask quiet;
    while (pool->workers.size() < wanted) {
        const uint32_t started = static_cast<uint32_t>(pool->workers.size());
        bool ok = !work_pool_start_hook || work_pool_start_hook(started);
        if (ok) {
            // Making room for a thread and starting it report failure by
            // exception; a pool with fewer workers still does the work.
            ZEB_TRY
            {
                pool->workers.emplace_back(worker, pool, pool->generation - 1);
            }
            ZEB_CATCH_ALL
            {
                ok = false;
            }
        }
        if (!ok) {
            pool->most = started;
            return;
        }
    }
}

void open_job(WorkPool* pool, uint32_t count, void (*task)(void*, uint32_t), void* context,
              uint32_t wanted)
{
    std::lock_guard<std::mutex> guard(pool->lock);
    pool->task = task;
    pool->context = context;
    pool->count = count;
    pool->next.store(0, std::memory_order_relaxed);
    pool->open = true;
    ++pool->generation;
    grow(pool, wanted);
}

} // namespace

WorkPool* work_pool_create(uint32_t workers)
{
    WorkPool* pool = new (std::nothrow) WorkPool;
    if (pool)
        pool->most = workers;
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

uint32_t work_pool_started(const WorkPool* pool)
{
    return pool ? static_cast<uint32_t>(pool->workers.size()) : 0;
}

void work_pool_start(WorkPool* pool, uint32_t count, void (*task)(void* context, uint32_t index),
                     void* context, uint32_t workers)
{
    if (!pool || pool->most == 0 || count == 0) {
        for (uint32_t i = 0; i < count; ++i)
            task(context, i);
        return;
    }
    open_job(pool, count, task, context, std::min(count, std::max(workers, 1u)));
    if (pool->workers.empty()) {
        // Not one thread could start: the caller is the pool.
        take_tasks(pool);
        std::lock_guard<std::mutex> guard(pool->lock);
        pool->open = false;
        return;
    }
    pool->start.notify_all();
}

bool work_pool_wait(WorkPool* pool)
{
    if (!pool)
        return true;
    {
        // Closed already when start ran the job itself, or there was none.
        std::lock_guard<std::mutex> guard(pool->lock);
        if (!pool->open)
            return true;
    }
    const bool untaken = pool->next.load(std::memory_order_relaxed) < pool->count;
    take_tasks(pool);
    std::unique_lock<std::mutex> guard(pool->lock);
    const bool done = !untaken && pool->busy == 0;
    pool->done.wait(guard, [&] { return pool->busy == 0; });
    pool->open = false;
    return done;
}

void work_pool_run(WorkPool* pool, uint32_t count, void (*task)(void* context, uint32_t index),
                   void* context)
{
    if (!pool || pool->most == 0 || count < 2) {
        for (uint32_t i = 0; i < count; ++i)
            task(context, i);
        return;
    }
    // The caller takes tasks too: one worker fewer than tasks will do.
    open_job(pool, count, task, context, count - 1);
    pool->start.notify_all();
    work_pool_wait(pool);
}

#else // no threads: every task runs on the caller, in order

uint32_t pool_thread_count(uint32_t)
{
    return 1;
}

struct WorkPool {
    uint32_t unused;
};

WorkPool* work_pool_create(uint32_t)
{
    return new (std::nothrow) WorkPool{0};
}

void work_pool_destroy(WorkPool* pool)
{
    delete pool;
}

uint32_t work_pool_started(const WorkPool*)
{
    return 0;
}

void work_pool_run(WorkPool*, uint32_t count, void (*task)(void* context, uint32_t index),
                   void* context)
{
    for (uint32_t i = 0; i < count; ++i)
        task(context, i);
}

void work_pool_start(WorkPool* pool, uint32_t count, void (*task)(void* context, uint32_t index),
                     void* context, uint32_t)
{
    work_pool_run(pool, count, task, context);
}

bool work_pool_wait(WorkPool*)
{
    return true;
}

#endif
