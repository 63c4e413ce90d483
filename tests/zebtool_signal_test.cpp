// zebtool under signals: a run ended by one leaves no temporary file and
// dies of that signal, one ignored from the start is not honoured, and a
// file-size limit is a write error.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "format/stream_layout.h"
#include "tests/zebtool_child.h"

namespace
{

namespace fs = std::filesystem;

struct SignalCase {
    const char* name;
    int signal;
};

// Every signal whose default ends the program and that comes from outside.
const SignalCase TERMINATING[] = {
    {"Int", SIGINT},   {"Term", SIGTERM},     {"Hup", SIGHUP},   {"Quit", SIGQUIT},
    {"Usr1", SIGUSR1}, {"Usr2", SIGUSR2},     {"Alrm", SIGALRM}, {"Pipe", SIGPIPE},
    {"Xcpu", SIGXCPU}, {"Vtalrm", SIGVTALRM}, {"Prof", SIGPROF},
#ifdef SIGPWR
    {"Pwr", SIGPWR},
#endif
};

// The shells' ways of starting a program with signals ignored: nohup for
// SIGHUP, `&` in a script for SIGINT and SIGQUIT.
const SignalCase IGNORED_AT_START[] = {
    {"Hup", SIGHUP}, {"Int", SIGINT}, {"Quit", SIGQUIT}, {"Term", SIGTERM}, {"Usr1", SIGUSR1}};

// An encode that is certainly still running: its input is a pipe fed half
// a WAV file and then held open until `finish`.
struct HeldEncode {
    TempDir dir;
    std::string whole;    // the WAV file fed through the pipe
    std::string expected; // what the encode writes for it
    StartedRun run{-1, "", ""};
    int feed = -1;

    bool start(const ChildSetup& setup)
    {
        TempDir elsewhere;
        if (!write_wav(elsewhere / "whole.wav", make_wave(Wave::Tone, 40000, 1, 44100), 1, 44100))
            return false;
        whole = read_file(elsewhere / "whole.wav");
        if (run_zebtool({"encode", "--fast", elsewhere / "whole.wav", elsewhere / "ref.zeb"})
                .status != 0)
            return false;
        expected = read_file(elsewhere / "ref.zeb");
        if (mkfifo((dir / "in.wav").c_str(), 0600) != 0)
            return false;
        run = start_zebtool({"encode", "--fast", dir / "in.wav", dir / "out.zeb"}, setup);
        feed = open_fifo_writer(dir / "in.wav", run.pid);
        return feed >= 0 && write(feed, whole.data(), whole.size() / 2) ==
                                static_cast<ssize_t>(whole.size() / 2);
    }

    // Waits (with a generous bound, not a speed check) for the temporary
    // output to exist.
    bool temp_seen()
    {
        for (int i = 0; i < 2000; ++i) {
            for (const std::string& name : dir.list())
                if (name.rfind(".out.zeb.", 0) == 0)
                    return true;
            usleep(5000);
        }
        return false;
    }

    RunResult finish(bool feed_the_rest)
    {
        if (feed_the_rest)
            (void)!write(feed, whole.data() + whole.size() / 2, whole.size() - whole.size() / 2);
        close(feed);
        feed = -1;
        return wait_zebtool(run);
    }

    ~HeldEncode()
    {
        if (feed >= 0)
            close(feed);
    }
};

class ZebtoolTerminatingSignal : public testing::TestWithParam<SignalCase>
{
};

TEST_P(ZebtoolTerminatingSignal, RemovesTheTemporaryFileAndDiesOfIt)
{
    HeldEncode encode;
    ASSERT_TRUE(encode.start({}));
    ASSERT_TRUE(encode.temp_seen());
    kill(encode.run.pid, GetParam().signal);
    const RunResult run = encode.finish(false);
    EXPECT_EQ(run.signal, GetParam().signal) << "status " << run.status << ": " << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(encode.dir.list(), (std::set<std::string>{"in.wav"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, ZebtoolTerminatingSignal, testing::ValuesIn(TERMINATING),
                         [](const auto& info) { return std::string(info.param.name); });

class ZebtoolIgnoredSignal : public testing::TestWithParam<SignalCase>
{
};

TEST_P(ZebtoolIgnoredSignal, StaysIgnored)
{
    HeldEncode encode;
    ChildSetup setup;
    setup.ignored_signals = {GetParam().signal};
    ASSERT_TRUE(encode.start(setup));
    ASSERT_TRUE(encode.temp_seen());
    kill(encode.run.pid, GetParam().signal);
    const RunResult run = encode.finish(true);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(encode.dir / "out.zeb") == encode.expected);
    EXPECT_EQ(encode.dir.list(), (std::set<std::string>{"in.wav", "out.zeb"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, ZebtoolIgnoredSignal, testing::ValuesIn(IGNORED_AT_START),
                         [](const auto& info) { return std::string(info.param.name); });

// A file-size limit below the output's size: the run fails with one line
// and removes its temporary file, rather than dying of SIGXFSZ and leaving
// a truncated hidden file.
struct LimitCase {
    const char* name;
    const char* command;
    const char* input; // in the test's folder
    const char* output;
};

const LimitCase LIMIT_CASES[] = {
    {"Encode", "encode", "in.wav", "out.zeb"},
    {"Decode", "decode", "in.zeb", "out.wav"},
};

class ZebtoolFileSizeLimit : public testing::TestWithParam<LimitCase>
{
};

TEST_P(ZebtoolFileSizeLimit, IsAWriteError)
{
    const LimitCase& c = GetParam();
    TempDir dir;
    const std::vector<int16_t> pcm = make_wave(Wave::Noise, 20 * FRAME_SAMPLES, 2, 44100);
    ASSERT_TRUE(write_wav(dir / "in.wav", pcm, 2, 44100));
    write_file(dir / "in.zeb", bytes_text(encode_pcm(pcm, 2, 44100)));
    const auto before = dir.list();
    ChildSetup setup;
    setup.file_size_limit = 20000; // below either output, above the error line
    const RunResult run = run_zebtool({c.command, dir / c.input, dir / c.output}, setup);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("zebtool: " + dir / c.output + ": cannot write: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("File too large\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(dir.list(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolFileSizeLimit, testing::ValuesIn(LIMIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
