// zebtool under signals: a run ended by one leaves no temporary file and
// dies of that signal, one ignored from the start is not honoured, and a
// file-size limit is a write error.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "tests/zebtool/zebtool_child.h"
#include "zeb/zeb.h"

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

// The two commands that write an output, each fed its own kind of input.
struct Command {
    const char* name;
    const char* option; // the quickest way, where there is a choice
    const char* input;  // what the command reads
    const char* output; // the output's name in the test's folder
};

const Command COMMANDS[] = {{"encode", "--fast", "in.wav", "out.zeb"},
                            {"decode", "-q", "in.zeb", "out.wav"}};

// A run that is certainly still going: its input is a pipe fed half a file
// and then held open until `finish`.
struct HeldRun {
    TempDir dir;
    std::string output;
    std::string whole;    // the file fed through the pipe
    Wav expected_wav;     // what a decode writes for it, read back
    std::string expected; // what an encode writes for it
    StartedRun run{-1, "", ""};
    int feed = -1;

    bool start(const Command& command, const ChildSetup& setup)
    {
        TempDir elsewhere;
        const std::vector<int16_t> pcm = make_wave(Wave::Tone, 40000, 1, 44100);
        if (!write_wav(elsewhere / "in.wav", pcm, 1, 44100))
            return false;
        write_file(elsewhere / "in.zeb", bytes_text(encode_pcm(pcm, 1, 44100)));
        const std::string input =
            elsewhere / (std::string(command.name) == "encode" ? "in.wav" : "in.zeb");
        whole = read_file(input);
        output = command.output;
        if (run_zebtool({command.name, command.option, input, elsewhere / output}).status != 0)
            return false;
        expected = read_file(elsewhere / output);
        read_wav(elsewhere / output, &expected_wav);
        if (mkfifo((dir / "in").c_str(), 0600) != 0)
            return false;
        run = start_zebtool({command.name, command.option, dir / "in", dir / output}, setup);
        feed = open_fifo_writer(dir / "in", run.pid);
        return feed >= 0 && write(feed, whole.data(), whole.size() / 2) ==
                                static_cast<ssize_t>(whole.size() / 2);
    }

    // Waits (with a generous bound, not a speed check) for the temporary
    // output to exist.
    bool temp_seen()
    {
        for (int i = 0; i < 2000; ++i) {
            for (const std::string& name : dir.list())
                if (name.rfind("." + output + ".", 0) == 0)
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

    ~HeldRun()
    {
        if (feed >= 0)
            close(feed);
    }
};

// Under qemu-user (the cross builds' tests) the emulator itself reports a
// signal that dumps core; that line is not the program's.
std::string without_emulator_notes(const std::string& err)
{
    const std::string note = "qemu: uncaught target signal ";
    std::string kept;
    size_t at = 0;
    while (at < err.size()) {
        const size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
        const std::string line = err.substr(at, end - at);
        if (line.rfind(note, 0) != 0)
            kept += line;
        at = end;
    }
    return kept;
}

std::string case_name(const testing::TestParamInfo<std::tuple<SignalCase, Command>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

class ZebtoolTerminatingSignal : public testing::TestWithParam<std::tuple<SignalCase, Command>>
{
};

TEST_P(ZebtoolTerminatingSignal, RemovesTheTemporaryFileAndDiesOfIt)
{
    const auto& [signal, command] = GetParam();
    HeldRun held;
    ASSERT_TRUE(held.start(command, {}));
    ASSERT_TRUE(held.temp_seen());
    kill(held.run.pid, signal.signal);
    const RunResult run = held.finish(false);
    EXPECT_EQ(run.signal, signal.signal) << "status " << run.status << ": " << run.err;
    EXPECT_EQ(without_emulator_notes(run.err), "");
    EXPECT_EQ(held.dir.list(), (std::set<std::string>{"in"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, ZebtoolTerminatingSignal,
                         testing::Combine(testing::ValuesIn(TERMINATING),
                                          testing::ValuesIn(COMMANDS)),
                         case_name);

class ZebtoolIgnoredSignal : public testing::TestWithParam<std::tuple<SignalCase, Command>>
{
};

TEST_P(ZebtoolIgnoredSignal, StaysIgnored)
{
    const auto& [signal, command] = GetParam();
    HeldRun held;
    ChildSetup setup;
    setup.ignored_signals = {signal.signal};
    ASSERT_TRUE(held.start(command, setup));
    ASSERT_TRUE(held.temp_seen());
    kill(held.run.pid, signal.signal);
    const RunResult run = held.finish(true);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    // Read from a pipe, the length is not known in advance and the WAV
    // header is laid out for that: the samples are what must agree.
    Wav wav;
    if (read_wav(held.dir / held.output, &wav))
        EXPECT_TRUE(wav.pcm == held.expected_wav.pcm && !wav.pcm.empty());
    else
        EXPECT_TRUE(read_file(held.dir / held.output) == held.expected);
    EXPECT_EQ(held.dir.list(), (std::set<std::string>{"in", held.output}));
}

INSTANTIATE_TEST_SUITE_P(Signals, ZebtoolIgnoredSignal,
                         testing::Combine(testing::ValuesIn(IGNORED_AT_START),
                                          testing::ValuesIn(COMMANDS)),
                         case_name);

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
    const std::vector<int16_t> pcm = make_wave(Wave::Noise, 20 * ZEB_FRAME_SAMPLES, 2, 44100);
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

// Ctrl+C in a shell loop over files stops the loop: bash, which waits to
// see how its child ended, goes on after a program that exits with 130 and
// stops only after one that died of SIGINT. zebtool is held reading its
// pipe when the key comes.
TEST(ZebtoolShellLoop, StopsOnCtrlC)
{
    if (access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "no /bin/bash";
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "in.wav").c_str(), 0600), 0);
    const std::string loop = "for round in 1 2; do '" + std::string(ZEBTOOL_PATH) + "' encode '" +
                             dir / "in.wav" + "' '" + dir / "out.zeb" +
                             "'; echo \"went on after $?\"; done";
    TerminalRun terminal;
    ASSERT_TRUE(start_program_on_terminal({"/bin/bash", "-c", loop}, 80, &terminal));
    const int feed = open_fifo_writer(dir / "in.wav", terminal.pid);
    ASSERT_GE(feed, 0) << "zebtool never opened its input";
    // Once the pipe has its reader, zebtool waits in a read of it.
    ASSERT_EQ(write(terminal.master, "\x03", 1), 1);
    const bool went_on = read_terminal_until(&terminal, "went on");
    EXPECT_FALSE(went_on) << terminal.seen;
    if (went_on) // the next round waits for a writer that never comes
        kill(-terminal.pid, SIGKILL);
    const RunResult run = finish_on_terminal(&terminal);
    close(feed);
    EXPECT_EQ(run.signal, SIGINT) << "status " << run.status << ": " << run.out;
    EXPECT_EQ(dir.list(), (std::set<std::string>{"in.wav"}));
}

} // namespace
