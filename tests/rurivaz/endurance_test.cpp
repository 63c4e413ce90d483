// A long run of the real program: a short stream looped thousands of times
// through SDL's disk driver into a pipe the test reads as it goes. Every
// pass must be the same samples, and memory and open files must not grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/rurivaz/rurivaz_child.h"
#include "zeb/zeb.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr uint32_t BLOCK_FRAMES = 2048;
constexpr uint64_t WARM_LOOPS = 100; // by then every buffer has been touched
// 6120-frame passes: over an hour of sound at 44.1 kHz, played as fast as
// the driver takes it (a minute, or several on two loaded cores under a
// sanitizer).
constexpr uint64_t TOTAL_LOOPS = 30000;
// Only keeps a broken build from hanging: a slow machine must still get
// through every pass (CTest gives this test 900 s).
constexpr std::chrono::seconds RUN_LIMIT{840};

struct TempDir {
    std::string path;
    TempDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeb-endure-XXXXXX";
        if (mkdtemp(templ.data()))
            path = templ;
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
};

struct Usage {
    long rss_kib;
    long size_kib;
    int fds;
};

Usage usage_of(pid_t pid)
{
    return {proc_status_kib(pid, "VmRSS"), proc_status_kib(pid, "VmSize"), open_fd_count(pid)};
}

TEST(Endurance, ThousandsOfLoopsSameSamplesSteadyMemory)
{
    // Two frames, the second short: each pass starts over through the
    // end-of-file path once.
    const uint32_t frames = ZEB_FRAME_SAMPLES + 1000;
    const TestStream s = make_noise_stream(2, 44100, frames, 97);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string fifo = dir.path + "/capture";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    Child child = child_spawn(RURIVAZ_BINARY, {{s.path}, disk_env(fifo)});
    // Opening for reading lets the driver's open for writing go ahead.
    const int capture = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(capture, 0);

    const size_t loop_samples = static_cast<size_t>(frames) * s.channels;
    const size_t block_samples = BLOCK_FRAMES * s.channels;
    std::vector<float> pending; // samples read but not yet checked
    bool leading = true;        // still in the driver's silence before the first callback
    uint64_t checked = 0;       // samples of the stream checked, from its first
    Usage early = {-1, -1, -1};
    std::string mismatch;
    const auto started = Clock::now();
    const auto deadline = started + RUN_LIMIT;
    std::vector<char> bytes(1 << 20);
    size_t carry = 0; // bytes of a sample split over two reads

    while (checked < TOTAL_LOOPS * loop_samples && mismatch.empty() && Clock::now() < deadline &&
           !child.exited) {
        pollfd fd = {capture, POLLIN, 0};
        poll(&fd, 1, 20);
        const ssize_t got = read(capture, bytes.data() + carry, bytes.size() - carry);
        // Keep the progress lines flowing, but only the last few.
        child_pump(&child, 0);
        if (child.out.size() > 4096)
            child.out.erase(0, child.out.size() - 1024);
        if (got <= 0)
            continue;
        const size_t have = carry + static_cast<size_t>(got);
        const size_t whole = have / sizeof(float) * sizeof(float);
        const size_t old = pending.size();
        pending.resize(old + whole / sizeof(float));
        std::memcpy(pending.data() + old, bytes.data(), whole);
        carry = have - whole;
        std::memmove(bytes.data(), bytes.data() + whole, carry);

        size_t at = 0;
        if (leading) {
            while (at + block_samples <= pending.size() &&
                   std::all_of(pending.begin() + at, pending.begin() + at + block_samples,
                               [](float v) { return v == 0.0f; }))
                at += block_samples;
            if (pending.size() - at < block_samples) {
                // Not yet known whether the next block is silence or the stream.
                pending.erase(pending.begin(), pending.begin() + at);
                continue;
            }
            leading = false;
        }
        for (; at < pending.size(); ++at, ++checked) {
            if (pending[at] != s.decoded[checked % loop_samples]) {
                mismatch = "sample " + std::to_string(checked % loop_samples) + " of pass " +
                           std::to_string(checked / loop_samples);
                break;
            }
        }
        pending.clear();
        if (early.rss_kib < 0 && checked >= WARM_LOOPS * loop_samples)
            early = usage_of(child.pid);
    }
    const Usage late = usage_of(child.pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    ASSERT_TRUE(child_send(&child, "q"));
    // The driver's last write must not block on a full pipe nobody reads.
    const auto drain_until = Clock::now() + CHILD_TIMEOUT;
    while (!child.exited && Clock::now() < drain_until) {
        while (read(capture, bytes.data(), bytes.size()) > 0) {
        }
        child_pump(&child, 5);
    }
    close(capture);
    EXPECT_EQ(child_finish(&child), 0);
    EXPECT_EQ(child.err, "");

    ASSERT_EQ(mismatch, "") << "a pass differs from the first";
    ASSERT_GE(checked, TOTAL_LOOPS * loop_samples)
        << "only " << checked / loop_samples << " passes in " << seconds << " s";
    std::printf("%llu passes in %.1f s; RSS %ld -> %ld KiB, VmSize %ld -> %ld KiB, fds %d -> %d\n",
                static_cast<unsigned long long>(checked / loop_samples), seconds, early.rss_kib,
                late.rss_kib, early.size_kib, late.size_kib, early.fds, late.fds);
    ASSERT_GT(early.rss_kib, 0);
    // Nothing is allocated while playing: the address space stays as it
    // was after the warm-up, and so do the open files. Resident pages may
    // still come and go by a few as the kernel pleases.
    EXPECT_EQ(late.size_kib, early.size_kib);
    EXPECT_EQ(late.fds, early.fds);
    EXPECT_LE(late.rss_kib, early.rss_kib + 256);
}

} // namespace
