// zebtool's memory is bounded by the work in hand, never by the length of
// the input nor by -j: encoding and decoding through every combination of
// pipes and files stay under a fixed bound, and a long input takes no more
// than a short one. Peak memory is the run's own high-water mark, as the
// system counts it for the processes of the pipeline.
#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/zebtool/zebtool_child.h"

namespace
{

constexpr long BOUND_KB = 64 * 1024;
// What a longer input may add at most: a few blocks of rounding, not the
// stream.
constexpr long GROWTH_KB = 4 * 1024;

// Runs `command` through sh and returns the largest resident size (KiB) of
// it and every process it waited for; -1 when it did not succeed. fork, not
// posix_spawn: a child that shares this process's memory until exec would
// inherit its high-water mark, the test's own buffers included.
long peak_kb(const std::string& command)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

std::string quoted(const std::string& text)
{
    return "'" + text + "'";
}

struct Way {
    const char* name;
    bool pipe_in, pipe_out;
};

const Way WAYS[] = {
    {"pipe to pipe", true, true},
    {"file to pipe", false, true},
    {"pipe to file", true, false},
    {"file to file", false, false},
};

// zebtool `args` from `in` to `out` the way `way` says: a pipe is cat's.
std::string through(const Way& way, const std::string& args, const std::string& in,
                    const std::string& out)
{
    const std::string zebtool = quoted(ZEBTOOL_PATH) + " " + args + " -f ";
    std::string command =
        way.pipe_in ? "cat " + quoted(in) + " | " + zebtool + "- " : zebtool + quoted(in) + " ";
    command += way.pipe_out ? "- | cat > " + quoted(out) : quoted(out);
    return command;
}

class ZebtoolMemory : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        // Eight channels at 48 kHz, the most bytes per second a stream
        // holds: 15 s, and 90 s whose stream alone would pass the growth
        // allowance twice over.
        for (const auto& [name, seconds] : {std::pair{"short", 15u}, std::pair{"long", 90u}}) {
            const std::string wav = *dir / (std::string(name) + ".wav");
            ASSERT_TRUE(write_wav(wav, make_wave(Wave::Tone, seconds * 48000, 8, 48000), 8, 48000));
            ASSERT_EQ(
                run_zebtool({"encode", "-q", "--fast", wav, *dir / (std::string(name) + ".zeb")})
                    .status,
                0);
        }
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static TempDir* dir;
};

TempDir* ZebtoolMemory::dir = nullptr;

TEST_F(ZebtoolMemory, EncodeAndDecodeStayBoundedForEveryWayInAndOut)
{
    for (const Way& way : WAYS) {
        SCOPED_TRACE(way.name);
        // Decoding adds threads while they fall behind the output, each
        // with its stack: two of them keep that out of the comparison.
        long encode[2], decode[2];
        for (int i = 0; i < 2; ++i) {
            const std::string name = i == 0 ? "short" : "long";
            encode[i] = peak_kb(through(way, "encode -q --fast", *dir / (name + ".wav"),
                                        *dir / (name + "-out.zeb")));
            decode[i] = peak_kb(
                through(way, "decode -q -j 2", *dir / (name + ".zeb"), *dir / (name + "-out.wav")));
            ASSERT_GT(encode[i], 0) << "encode of the " << name << " input failed";
            ASSERT_GT(decode[i], 0) << "decode of the " << name << " input failed";
            EXPECT_LT(encode[i], BOUND_KB) << name;
            EXPECT_LT(decode[i], BOUND_KB) << name;
        }
        EXPECT_LT(encode[1] - encode[0], GROWTH_KB) << encode[0] << " KiB, then " << encode[1];
        EXPECT_LT(decode[1] - decode[0], GROWTH_KB) << decode[0] << " KiB, then " << decode[1];
        // The bytes are those of the plain file to file run.
        EXPECT_EQ(read_file(*dir / "long-out.zeb"), read_file(*dir / "long.zeb"));
        // Every core, as a plain run gets them.
        const long every_core =
            peak_kb(through(way, "decode -q", *dir / "long.zeb", *dir / "long-out.wav"));
        ASSERT_GT(every_core, 0);
        EXPECT_LT(every_core, BOUND_KB);
    }
}

// Threads are asked for, not handed out: -j 1024 on one second of sound
// starts no more threads and takes no more room than the work has frames.
TEST_F(ZebtoolMemory, ManyThreadsOnAShortInputCostNothing)
{
    const std::string wav = *dir / "second.wav";
    ASSERT_TRUE(write_wav(wav, make_wave(Wave::Noise, 44100, 2, 44100), 2, 44100));
    for (const Way& way : {WAYS[0], WAYS[3]}) {
        SCOPED_TRACE(way.name);
        const long encode = peak_kb(through(way, "encode -q -j 1024", wav, *dir / "second.zeb"));
        const long decode = peak_kb(
            through(way, "decode -q -j 1024", *dir / "second.zeb", *dir / "second-out.wav"));
        ASSERT_GT(encode, 0);
        ASSERT_GT(decode, 0);
        EXPECT_LT(encode, BOUND_KB / 2);
        EXPECT_LT(decode, BOUND_KB / 2);
    }
}

} // namespace
