// The codec's one pool of threads: a thread that cannot start leaves the
// work to those that did (the caller's own at the least) with the same
// output, and no thread outlives the call that started it; threads start
// only as the work needs them.
#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <vector>

#include "libzeb/common/work_pool.h"
#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

// Threads of this process, from /proc (Linux; elsewhere the count is not
// checked).
int threads_alive()
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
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
    ~HookScope()
    {
        work_pool_start_hook = nullptr;
    }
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
    EXPECT_EQ(zeb_stream_open_memory(stream.data(), stream.size(), &s), ZEB_OK);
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
    *status = zeb_encoder_open(2, 44100, ZEB_LEVEL_DEFAULT, threads, frames, &output, &bytes,
                               &encoder);
    if (*status == ZEB_OK)
        *status = zeb_encoder_push(encoder, pcm.data(), frames);
    if (*status == ZEB_OK)
        *status = zeb_encoder_finish(encoder);
    zeb_encoder_close(encoder);
    return bytes;
}

class StartFailure : public testing::TestWithParam<uint32_t> {};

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

    const int before = threads_alive();
    HookScope hook(GetParam());
    EXPECT_EQ(decode_all(stream, 6, &status), decoded);
    EXPECT_EQ(status, ZEB_OK);
    EXPECT_GT(starts_tried.load(), GetParam()) << "the failing start was never reached";
    starts_tried = 0;
    EXPECT_EQ(encode_all(pcm, 6, &status), stream);
    EXPECT_EQ(status, ZEB_OK);
    EXPECT_GT(starts_tried.load(), GetParam()) << "the failing start was never reached";
    EXPECT_EQ(threads_alive(), before);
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
    for (const Case& c : cases) {
        HookScope hook(c.fail_at);
        const int before = threads_alive();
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
            EXPECT_EQ(threads_alive(), before + static_cast<int>(c.started));
        }
#endif
        work_pool_destroy(pool);
        EXPECT_EQ(threads_alive(), before);
    }
}

} // namespace
