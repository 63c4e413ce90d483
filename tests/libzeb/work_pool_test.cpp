// The codec's one pool of threads: a thread that cannot start leaves the
// work to those that did (the caller's own at the least) with the same
// output, and no thread outlives the call that started it; threads start
// only as the work needs them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#if defined(__linux__)
#include <sched.h>
#endif
#include <thread>
#include <vector>

#include "libzeb/common/work_pool.h"
#include "libzeb/decode/parallel_decode.h"
#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

// Threads of this process, from /proc (Linux; elsewhere the count is not
// checked).
int threads_alive()
{
    // A thread started and joined first, so that a runtime which starts a
    // helper thread of its own with the first one (ThreadSanitizer's) has.
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
#if !defined(__linux__)
    // A Windows build under Wine sees the emulating process's /proc, not
    // its own threads.
    return -1;
#endif
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

// The thread count once it settles at `expected`: a joined thread has
// ended, but the system may list it for a moment longer.
int threads_settled(int expected)
{
    int count = threads_alive();
    for (int i = 0; i < 200 && count != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = threads_alive();
    }
    return count;
}

// The threads before a test: the main thread, with a sanitizer's helper
// beside it where one runs, once those of earlier tests are gone.
int threads_before()
{
    return threads_settled(1);
}

// Fails the start of thread number `fail_at` of each pool and every start
// after it, as a system out of threads would.
std::atomic<uint32_t> fail_at{0};
std::atomic<uint32_t> starts_tried{0};
bool start_until(uint32_t started)
{
    starts_tried++;
    return started < fail_at.load();
}

struct HookScope {
    explicit HookScope(uint32_t at)
    {
        fail_at = at;
        starts_tried = 0;
        work_pool_start_hook = start_until;
    }
    ~HookScope() { work_pool_start_hook = nullptr; }
};

int collect(void* user, const int16_t* samples, size_t sample_frames)
{
    auto* out = static_cast<std::vector<int16_t>*>(user);
    out->insert(out->end(), samples, samples + sample_frames * 2);
    return 0;
}

std::vector<int16_t> decode_all(const Bytes& stream, uint32_t threads, zeb_status* status)
{
    std::vector<int16_t> pcm;
    zeb_stream* s = nullptr;
    EXPECT_EQ(zeb_stream_open_memory(stream.data(), stream.size(), nullptr, &s), ZEB_OK);
    *status = zeb_stream_decode_all(s, threads, collect, &pcm);
    zeb_stream_close(s);
    return pcm;
}

int store(void* user, const void* bytes, size_t size)
{
    auto* out = static_cast<Bytes*>(user);
    const auto* b = static_cast<const uint8_t*>(bytes);
    out->insert(out->end(), b, b + size);
    return 0;
}

Bytes encode_all(const std::vector<int16_t>& pcm, uint32_t threads, zeb_status* status)
{
    Bytes bytes;
    const zeb_output output{sizeof(zeb_output), store, nullptr};
    zeb_encoder* encoder = nullptr;
    const uint32_t frames = static_cast<uint32_t>(pcm.size() / 2);
    // Batches with frames for every thread, so each thread is started.
    zeb_encoder_options options;
    zeb_encoder_options_init(&options);
    options.threads = threads;
    options.samples_per_channel = frames;
    options.max_pending_frames = ZEB_DEFAULT_PENDING_FRAMES * threads;
    *status = zeb_encoder_open(2, 44100, &options, &output, &bytes, &encoder);
    if (*status == ZEB_OK)
        *status = zeb_encoder_push(encoder, pcm.data(), frames);
    if (*status == ZEB_OK)
        *status = zeb_encoder_finish(encoder);
    zeb_encoder_close(encoder);
    return bytes;
}

class StartFailure : public testing::TestWithParam<uint32_t>
{
};

// Decoding and encoding on 6 threads, the start of the n-th thread failing
// (0: none starts): the same samples and bytes as on one thread, OK, and
// no thread left behind.
TEST_P(StartFailure, WorkGoesOnWithTheThreadsThatStarted)
{
    const std::vector<int16_t> pcm = make_signal(Signal::Music, 40 * ZEB_FRAME_SAMPLES, 2);
    zeb_status status = ZEB_OK;
    const Bytes stream = encode_all(pcm, 1, &status);
    ASSERT_EQ(status, ZEB_OK);
    const std::vector<int16_t> decoded = decode_all(stream, 1, &status);
    ASSERT_EQ(status, ZEB_OK);
    ASSERT_EQ(decoded.size(), pcm.size());

    // Frames decode on their own, so the frames 30 times over are a
    // stream too: long enough for bulk decoding, which adds a thread for
    // each block they fall behind on, to try several starts.
    Bytes long_stream(stream.begin(), stream.begin() + ZEB_HEADER_BYTES);
    std::vector<int16_t> long_decoded;
    for (int i = 0; i < 30; ++i) {
        long_stream.insert(long_stream.end(), stream.begin() + ZEB_HEADER_BYTES, stream.end());
        long_decoded.insert(long_decoded.end(), decoded.begin(), decoded.end());
    }
    const StreamInfo info = stream_info(2);
    const uint32_t slots = 64;
    const auto slots_on = [&](uint32_t threads) {
        std::vector<int16_t> pcm(size_t{slots} * ZEB_FRAME_SAMPLES * 2);
        std::vector<uint32_t> frame_samples(slots);
        decode_slots(&info, long_stream.data() + ZEB_HEADER_BYTES,
                     long_stream.size() - ZEB_HEADER_BYTES, slots, threads, pcm.data(),
                     frame_samples.data());
        return pcm;
    };
    const std::vector<int16_t> slots_alone = slots_on(1);

    const int before = threads_before();
    HookScope hook(GetParam());
    EXPECT_EQ(decode_all(long_stream, 6, &status), long_decoded);
    EXPECT_EQ(status, ZEB_OK);
    // A block split among the threads asked for starts them all at once.
    starts_tried = 0;
    EXPECT_EQ(slots_on(6), slots_alone);
    EXPECT_GT(starts_tried.load(), GetParam()) << "the failing start was never reached";
    starts_tried = 0;
    EXPECT_EQ(encode_all(pcm, 6, &status), stream);
    EXPECT_EQ(status, ZEB_OK);
    EXPECT_GT(starts_tried.load(), GetParam()) << "the failing start was never reached";
    EXPECT_EQ(threads_settled(before), before);
}

INSTANTIATE_TEST_SUITE_P(EachStart, StartFailure, testing::Values(0u, 1u, 2u, 3u, 4u));

void count_task(void* context, uint32_t)
{
    static_cast<std::atomic<uint32_t>*>(context)->fetch_add(1);
}

// A pool allowed many threads starts no more than its tasks need, and a
// pool that could start none runs every task on the caller.
TEST(WorkPool, StartsOnlyTheThreadsTheWorkNeeds)
{
    struct Case {
        uint32_t workers, tasks, fail_at;
        bool async;
        uint32_t started; // threads the pool has afterwards
    };
    const uint32_t unlimited = 1u << 30;
    const Case cases[] = {
        {1000, 3, unlimited, false, 2}, // the caller takes one task itself
        {1000, 3, unlimited, true, 3},  // the caller is busy elsewhere
        {2, 50, unlimited, false, 2},   {8, 1, unlimited, false, 0},
        {8, 0, unlimited, true, 0},     {8, 50, 0, true, 0},
        {8, 50, 3, false, 3},
    };
    const int before = threads_before();
    for (const Case& c : cases) {
        HookScope hook(c.fail_at);
        WorkPool* pool = work_pool_create(c.workers);
        ASSERT_NE(pool, nullptr);
        std::atomic<uint32_t> done{0};
        for (int job = 0; job < 3; ++job) {
            if (c.async) {
                work_pool_start(pool, c.tasks, count_task, &done);
                work_pool_wait(pool);
            } else {
                work_pool_run(pool, c.tasks, count_task, &done);
            }
        }
        EXPECT_EQ(done.load(), 3 * c.tasks) << c.workers << " " << c.tasks;
#if defined(ZEB_HAVE_THREADS)
        EXPECT_EQ(work_pool_started(pool), c.started) << c.workers << " " << c.tasks;
        if (before > 0) {
            EXPECT_EQ(threads_settled(before + static_cast<int>(c.started)),
                      before + static_cast<int>(c.started));
        }
#endif
        work_pool_destroy(pool);
        EXPECT_EQ(threads_settled(before), before);
    }
}

// 0 stands for the cores the process may run on, which a container or
// taskset narrows, not every core of the machine; counts beyond the most
// are refused.
TEST(ThreadCount, ZeroIsTheCoresThisProcessMayRunOn)
{
    EXPECT_EQ(zeb_thread_count(7), 7u);
    EXPECT_EQ(zeb_thread_count(ZEB_MAX_THREADS), uint32_t{ZEB_MAX_THREADS});
    EXPECT_EQ(zeb_thread_count(ZEB_MAX_THREADS + 1), 0u);
#if defined(__linux__) && defined(ZEB_HAVE_THREADS)
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(zeb_thread_count(0), static_cast<uint32_t>(std::min(CPU_COUNT(&allowed), 1024)));
    int first = 0;
    while (!CPU_ISSET(first, &allowed))
        ++first;
    for (int cores : {1, 2}) {
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        for (int cpu = first, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &narrow);
                ++taken;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
        EXPECT_EQ(zeb_thread_count(0), static_cast<uint32_t>(CPU_COUNT(&narrow)));
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
#else
    EXPECT_GE(zeb_thread_count(0), 1u);
#endif
}

} // namespace
