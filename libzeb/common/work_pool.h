// The codec's one pool of worker threads, serving bulk decoding and the
// encoder: a job at a time, split into numbered tasks that the workers and
// the caller take in turn. Threads start only when a job has tasks for
// them, so a pool allowed many threads costs nothing beyond its work.
// Built without threads (ZEB_THREADS off) every task runs on the caller.
// Private to the codec; not part of any public header.
#pragma once

#include <cstdint>

// The threads a count stands for: 0 is one per core this process may run
// on (its CPU affinity where the system tells, else the machine's cores),
// at least 1; without threads always 1. The only place that decides it.
uint32_t pool_thread_count(uint32_t threads);

struct WorkPool;

// A pool of at most `workers` threads besides the caller's own. Returns
// nullptr only when out of memory; callers then run the tasks themselves
// (every function here takes a null pool as one without workers).
WorkPool* work_pool_create(uint32_t workers);
// Stops and joins every thread the pool started.
void work_pool_destroy(WorkPool* pool);
// Threads the pool has started so far, besides the caller.
uint32_t work_pool_started(const WorkPool* pool);

// Calls task(context, i) for every i below `count`, in any order and on
// any of the pool's threads, the caller's among them, and returns when all
// calls have returned. Tasks must not touch each other's data.
void work_pool_run(WorkPool* pool, uint32_t count, void (*task)(void* context, uint32_t index),
                   void* context);

// The same in two halves, so the caller can do something else meanwhile:
// start hands the tasks to the workers and returns at once (a pool with no
// worker runs them all in start itself); wait takes what is still left on
// the caller's thread and returns when every task has returned. One job
// at a time; every start is followed by a wait.
// `workers` bounds the threads started for this job (those started before
// take part anyway), for callers that grow the pool only as far as their
// work keeps the threads busy. wait returns true when the job was done
// before the caller came to wait for it.
void work_pool_start(WorkPool* pool, uint32_t count, void (*task)(void* context, uint32_t index),
                     void* context, uint32_t workers = UINT32_MAX);
bool work_pool_wait(WorkPool* pool);

// For the library's tests: consulted before each thread is started, with
// the number started so far in this pool; false makes that start fail as
// if the system had refused it. Null (the default) lets every start be
// tried.
extern bool (*work_pool_start_hook)(uint32_t started);
