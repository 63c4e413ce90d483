// The codec's worker threads leave the signals from outside to the
// program's own threads: a cleanup handler that ran on a worker could
// miss what the main thread is in the middle of registering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

#include "libzeb/common/work_pool.h"

namespace
{

struct Seen {
    pthread_t caller;
    std::atomic<int> on_workers{0};
    std::atomic<int> outside_unblocked{0};
    std::atomic<int> faults_blocked{0};
};

bool blocked(const sigset_t& mask, int sig)
{
    return sigismember(&mask, sig) == 1;
}

void record_mask(void* context, uint32_t)
{
    Seen* seen = static_cast<Seen*>(context);
    // Long enough that the caller cannot take every task itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (pthread_equal(pthread_self(), seen->caller))
        return;
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    seen->on_workers++;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGWINCH, SIGPIPE})
        if (!blocked(mask, sig))
            seen->outside_unblocked++;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT})
        if (blocked(mask, sig))
            seen->faults_blocked++;
}

TEST(WorkerSignals, WorkersBlockSignalsFromOutsideAndTheCallerKeepsItsMask)
{
    sigset_t before, after;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    WorkPool* pool = work_pool_create(4);
    ASSERT_NE(pool, nullptr);
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    for (int sig : {SIGINT, SIGTERM, SIGWINCH})
        EXPECT_EQ(blocked(before, sig), blocked(after, sig)) << sig;

    Seen seen;
    seen.caller = pthread_self();
    work_pool_run(pool, 64, record_mask, &seen);
    work_pool_destroy(pool);
    EXPECT_GT(seen.on_workers.load(), 0);
    EXPECT_EQ(seen.outside_unblocked.load(), 0);
    EXPECT_EQ(seen.faults_blocked.load(), 0);
}

} // namespace
