// A small pool of worker threads for the encoder: one job at a time, split
// into numbered tasks that the workers and the caller take in turn.
// Private to the codec; not part of any public header.
#pragma once

#include <cstdint>

struct WorkPool;

// A pool of `threads` threads in all, the caller's own among them: a pool
// of one runs every task in the caller. Returns nullptr when no thread can
// be started; callers then run the tasks themselves.
WorkPool* work_pool_create(uint32_t threads);
void work_pool_destroy(WorkPool* pool);
uint32_t work_pool_threads(const WorkPool* pool);

// Calls task(context, i) for every i below `count`, in any order and on
// any of the pool's threads, and returns when all calls have returned.
// Tasks must not touch each other's data. One job at a time per pool.
void work_pool_run(WorkPool* pool, uint32_t count, void (*task)(void* context, uint32_t index),
                   void* context);
