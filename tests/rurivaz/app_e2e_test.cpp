// Drives the real rurivaz binary: arguments, messages, exit statuses, the
// audio it hands to SDL's disk driver, keys through a pseudo-terminal or a
// pipe, and the terminal mode it leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "tests/rurivaz/rurivaz_child.h"
#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t BLOCK_FRAMES = 2048; // frames per callback

// How a pty run is started: as the leader of the terminal's session, or
// as a job of a small stand-in for a shell (so that stopping with Ctrl+Z
// and starting in the background work as they do under a real one).
enum class Job { Leader, Foreground, Background };

struct Launch {
    std::vector<std::string> args;
    Env env;
    Stdin input = Stdin::Pipe;
    Job job = Job::Leader;
    // Runs in the program's own process just before the exec.
    std::function<void()> setup = nullptr;
};

struct AppChild : Child {
    pid_t program = -1;        // rurivaz itself: pid, or the job's pid under the shell
    int shell = -1;            // commands to the stand-in shell
    termios mode_at_exit = {}; // of the pty, read as soon as the child has ended
};

// The stand-in shell: starts the program as a job in a process group of
// its own, in the terminal's foreground or not, reports the job's pid; on
// 'F' (`fg`) brings it to the foreground and continues it, on 'B' (`bg`)
// takes the foreground back and continues it there. Ends with the job's
// exit status. Returns only in the job's process.
void run_job_shell(Job job, int commands, int report)
{
    // The shell changes the foreground while it is itself in the background.
    signal(SIGTTOU, SIG_IGN);
    const pid_t program = fork();
    if (program == 0) {
        // A test that dies must not leave a player writing its capture forever.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGTTOU, SIG_DFL);
        setpgid(0, 0);
        close(commands);
        close(report);
        return;
    }
    setpgid(program, program);
    if (job == Job::Foreground)
        tcsetpgrp(STDIN_FILENO, program);
    if (write(report, &program, sizeof program) != sizeof program)
        _exit(122);
    for (;;) {
        int status = 0;
        if (waitpid(program, &status, WNOHANG) == program)
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
        pollfd fd = {commands, POLLIN, 0};
        char command = 0;
        if (poll(&fd, 1, 10) > 0) {
            if (read(commands, &command, 1) != 1)
                commands = -1;
        }
        if (command == 'F' || command == 'B') {
            tcsetpgrp(STDIN_FILENO, command == 'F' ? program : getpgrp());
            kill(-program, SIGCONT);
        }
    }
}

AppChild spawn(const Launch& launch)
{
    int shell_pipe[2] = {-1, -1};
    int report_pipe[2] = {-1, -1};
    ChildOptions options{launch.args, launch.env, Stdout::Pipe, launch.input};
    if (launch.job != Job::Leader) {
        EXPECT_EQ(pipe2(shell_pipe, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(report_pipe, O_CLOEXEC), 0);
    }
    options.before_exec = [&] {
        if (launch.job != Job::Leader)
            run_job_shell(launch.job, shell_pipe[0], report_pipe[1]);
        if (launch.setup)
            launch.setup();
    };
    AppChild child;
    static_cast<Child&>(child) = child_spawn(RURIVAZ_BINARY, options);
    EXPECT_GT(child.pid, 0) << "rurivaz could not be started";
    child.program = child.pid;
    if (launch.job != Job::Leader) {
        close(shell_pipe[0]);
        close(report_pipe[1]);
        child.shell = shell_pipe[1];
        pollfd fd = {report_pipe[0], POLLIN, 0};
        EXPECT_TRUE(poll(&fd, 1, 10000) == 1 && read(report_pipe[0], &child.program,
                                                     sizeof child.program) == sizeof child.program);
        close(report_pipe[0]);
    }
    return child;
}

// Where each thread of a stuck process waits, and its signal masks: what a
// hang needs to be told apart.
std::string describe_threads(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string shown;
    std::istringstream status(read_file(proc + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("ShdPnd", 0) == 0 || line.rfind("SigCgt", 0) == 0)
            shown += line + "\n";
    DIR* tasks = opendir((proc + "/task").c_str());
    while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string dir = proc + "/task/" + entry->d_name;
        std::string masks;
        std::istringstream task_status(read_file(dir + "/status"));
        for (std::string line; std::getline(task_status, line);)
            if (line.rfind("SigPnd", 0) == 0 || line.rfind("SigBlk", 0) == 0)
                masks += " " + line;
        std::string comm = read_file(dir + "/comm");
        comm.erase(comm.find_last_not_of('\n') + 1);
        const std::string syscall = read_file(dir + "/syscall");
        shown += std::string(entry->d_name) + " " + comm + ": wchan " + read_file(dir + "/wchan") +
                 ", syscall " + syscall.substr(0, syscall.find(' ')) + masks + "\n";
    }
    if (tasks)
        closedir(tasks);
    return shown;
}

// Waits for the end; kills the child after the timeout so nothing hangs.
int finish(AppChild* child, milliseconds timeout = CHILD_TIMEOUT)
{
    // kill(-1) would reach every process there is.
    if (child->pid <= 0) {
        ADD_FAILURE() << "rurivaz was never started";
        return -1;
    }
    if (!child_wait_for(
            child, [&] { return child->exited; }, timeout)) {
        const std::string threads = describe_threads(child->program);
        kill(child->pid, SIGKILL);
        waitpid(child->pid, &child->status, 0);
        child->exited = true;
        ADD_FAILURE() << "rurivaz did not end in time\n" << threads;
    }
    // On Linux a pty master reports the mode of its slave side, which
    // stays readable there after the session's leader is gone.
    if (child->pty) {
        EXPECT_EQ(tcgetattr(child->output, &child->mode_at_exit), 0);
    }
    if (child->shell >= 0)
        close(child->shell);
    child->shell = -1;
    return child_finish(child);
}

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs to the end with `keys` on a pipe (closed after them).
Result run(const Launch& launch, const std::string& keys = "")
{
    AppChild child = spawn(launch);
    if (!keys.empty()) {
        EXPECT_TRUE(child_send(&child, keys));
    }
    child_close_input(&child);
    const int status = finish(&child);
    return {status, child.out, child.err};
}

const Env NO_DEVICE = {{"SDL_AUDIODRIVER", "bogus"}};

// A file header and one frame header: enough for the summary.
Bytes stream_start(uint32_t samples, uint32_t channels, uint32_t rate)
{
    FrameSpec frame;
    frame.channels = channels;
    frame.sample_rate = rate;
    frame.samples = 20;
    return concat({stream_header(samples), build_frame(frame)});
}

struct Jump {
    size_t block; // index of the first callback block after the jump
    uint32_t to;  // the frame start it began at
};

// Follows the capture one callback block at a time. Each block must go on
// from where the last one ended (starting over after the stream's end), or
// start at a frame boundary: a seek, recorded in `jumps`. `starts` gets,
// for every block, where it would have started without a jump: the play
// position a key could have seen before that block's fill. Leading blocks
// of silence are the driver's own, written before the first callback, and
// so is a trailing one: closing pauses the device first, and a turn of its
// thread that had already begun then writes silence instead of calling us.
testing::AssertionResult follow_capture(const std::vector<float>& capture, const TestStream& stream,
                                        std::vector<Jump>* jumps, std::vector<uint32_t>* starts,
                                        uint64_t* played)
{
    const size_t block = BLOCK_FRAMES * stream.channels;
    const uint32_t length = stream.frames;
    size_t at = 0;
    auto silent_from = [&](size_t offset, size_t end) {
        return std::all_of(capture.begin() + offset, capture.begin() + end,
                           [](float v) { return v == 0.0f; });
    };
    const size_t whole = capture.size() / block * block;
    while (at + block <= whole && silent_from(at, at + block)) {
        at += block;
        starts->push_back(0);
    }
    size_t end = whole;
    while (end >= at + block && silent_from(end - block, end))
        end -= block;
    auto block_matches = [&](size_t offset, uint32_t start) {
        for (uint32_t f = 0; f < BLOCK_FRAMES; ++f) {
            const size_t source = static_cast<size_t>((start + f) % length) * stream.channels;
            for (uint32_t c = 0; c < stream.channels; ++c)
                if (capture[offset + f * stream.channels + c] != stream.decoded[source + c])
                    return false;
        }
        return true;
    };
    uint32_t position = 0;
    *played = 0;
    for (; at < end; at += block) {
        starts->push_back(position);
        if (!block_matches(at, position)) {
            bool found = false;
            for (uint32_t frame = 0; frame <= length / FRAME_SAMPLES && !found; ++frame) {
                if (block_matches(at, frame * FRAME_SAMPLES)) {
                    jumps->push_back({at / block, frame * FRAME_SAMPLES});
                    position = frame * FRAME_SAMPLES;
                    found = true;
                }
            }
            if (!found) {
                // Where it does come from helps to tell a fault of the
                // player from one of the test.
                uint32_t source = 0;
                while (source < length && !block_matches(at, source))
                    ++source;
                // And how far it does go on, and how it differs after.
                size_t same = 0;
                size_t differ = 0;
                float worst = 0;
                for (size_t i = 0; i < block; ++i) {
                    const size_t frame = (position + i / stream.channels) % length;
                    const float want =
                        stream.decoded[frame * stream.channels + i % stream.channels];
                    const float got = capture[at + i];
                    if (got == want && differ == 0)
                        ++same;
                    differ += got != want;
                    worst = std::max(worst, std::fabs(got - want));
                }
                return testing::AssertionFailure()
                       << "block at sample " << at << " of " << capture.size()
                       << " continues neither from position " << position
                       << " nor from any frame start; it plays from "
                       << (source < length ? std::to_string(source) : "nowhere") << " after "
                       << jumps->size() << " jumps; its first " << same
                       << " samples go on right, then " << differ << " differ, by up to " << worst;
            }
        }
        position = static_cast<uint32_t>((position + BLOCK_FRAMES) % length);
        *played += BLOCK_FRAMES;
    }
    return testing::AssertionSuccess();
}

uint32_t seek_target(uint32_t from, int step, uint32_t length)
{
    const int64_t frame = static_cast<int64_t>(from / FRAME_SAMPLES) + step;
    const int64_t last = length / FRAME_SAMPLES;
    return static_cast<uint32_t>(std::clamp<int64_t>(frame, 0, last) * FRAME_SAMPLES);
}

bool same_mode(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// On a terminal each line clears the rest of its row.
const std::regex PROGRESS(R"(\r +\d+\.\d\d / \d+\.\d\d sec(\x1b\[K)?)");

// ---------------------------------------------------------------------------

TEST(AppArgs, NoArgumentPrintsUsage)
{
    const Result result = run({{}, NO_DEVICE});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Usage: rurivaz <file.zeb>\n");
    EXPECT_EQ(result.err, "");
}

TEST(AppArgs, HelpAndVersion)
{
    struct Case {
        const char* arg;
        std::string starts;             // the whole output, or its first line
        std::vector<std::string> names; // what else it must say
    };
    const std::vector<std::string> help = {
        "\n  x ", "\n  c ", "\n  q ",          "Exit status:",          "\n  0 ",
        "\n  1 ", "128 + ", "SDL_AUDIODRIVER", "SDL_AUDIO_DEVICE_NAME", "AUDIODEV",
    };
    const Case cases[] = {
        {"-h", "Usage: rurivaz <file.zeb>\n\n", help},
        {"--help", "Usage: rurivaz <file.zeb>\n\n", help},
        {"--version", "rurivaz " RURIVAZ_VERSION "\n", {}},
    };
    std::string help_text;
    for (const Case& c : cases) {
        const Result result = run({{c.arg}, NO_DEVICE});
        EXPECT_EQ(result.status, 0) << c.arg;
        EXPECT_EQ(result.out.substr(0, c.starts.size()), c.starts) << c.arg;
        for (const std::string& name : c.names)
            EXPECT_NE(result.out.find(name), std::string::npos) << c.arg << " lacks " << name;
        if (c.names.empty()) {
            EXPECT_EQ(result.out, c.starts) << c.arg;
        } else if (help_text.empty()) {
            help_text = result.out;
        } else {
            EXPECT_EQ(result.out, help_text) << c.arg;
        }
        EXPECT_EQ(result.err, "") << c.arg;
    }
}

// The device --help points to: SDL opens the one SDL_AUDIO_DEVICE_NAME
// names. The disk driver's devices are files, so the samples land in the
// file named there instead of the driver's own.
TEST(AppArgs, TheDeviceNamedInTheEnvironmentIsTheOneOpened)
{
    const TestStream stream = make_noise_stream(1, 44100, 3 * FRAME_SAMPLES, 7);
    for (const bool named : {false, true}) {
        const std::string capture = write_temp_file({}, ".raw") + ".new";
        const std::string device = write_temp_file({}, ".raw") + ".named";
        Launch launch{{stream.path}, disk_env(capture)};
        if (named)
            launch.env.push_back({"SDL_AUDIO_DEVICE_NAME", device});
        AppChild child = spawn(launch);
        const std::string& played = named ? device : capture;
        EXPECT_TRUE(child_wait_for(&child, [&] { return file_size(played) > (1 << 16); })) << named;
        ASSERT_TRUE(child_send(&child, "q"));
        EXPECT_EQ(finish(&child), 0) << named;
        EXPECT_EQ(child.err, "") << named;
        EXPECT_EQ(access((named ? capture : device).c_str(), F_OK), -1) << named;
        unlink(capture.c_str());
        unlink(device.c_str());
    }
}

TEST(AppArgs, MissingFileFailsToLoad)
{
    const std::string path = "/nonexistent/dir/song.zeb";
    const Result result = run({{path}, NO_DEVICE});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Failed to load " + path + "\n");
    EXPECT_EQ(result.err, "rurivaz: " + path + ": No such file or directory\n");
}

void write_file(const std::string& path, const Bytes& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
}

// The program's own line stays as it is on standard output; the reason,
// a hint and a note on what is not played go to standard error, with
// names a terminal would take as commands shown escaped.
TEST(AppArgs, ReasonsAndHintsGoToStandardError)
{
    std::string folder = (std::filesystem::temp_directory_path() / "rurivaz-args-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string text = folder + "/README.md";
    const std::string locked = folder + "/locked.zeb";
    const std::string dash = folder + "/-x.zeb";
    const std::string playable = folder + "/song.zeb";
    const Bytes valid = stream_start(5120, 1, 44100);
    write_file(text, Bytes{'#', ' ', 'h', 'i', '\n'});
    write_file(locked, valid);
    write_file(dash, valid);
    write_file(playable, valid);
    chmod(locked.c_str(), 0);
    const bool root = access(locked.c_str(), R_OK) == 0;
    const std::string hostile = folder + "/a\x1b]0;owned\x07\xc2\x9b"
                                         "2J\\.zeb";
    const std::string hostile_shown = folder + "/a\\x1b]0;owned\\x07\\xc2\\x9b2J\\\\.zeb";
    const std::string loaded = summary_line(playable, 1, 44100, 5120, 0) + controls_line() + "\n";
    const std::string hint =
        ": no such option; see rurivaz --help (a file of that name is given as ./";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out; // empty: "Failed to load " and the first argument
        std::string err;
    };
    const std::vector<Case> cases = {
        {"text file", {text}, 1, "", "rurivaz: " + text + ": not a ZEB stream\n"},
        {"folder", {folder}, 1, "", "rurivaz: " + folder + ": Is a directory\n"},
        {"unreadable", {locked}, 1, "", "rurivaz: " + locked + ": Permission denied\n"},
        {"control characters",
         {hostile},
         1,
         "",
         "rurivaz: " + hostile_shown + ": No such file or directory\n"},
        {"unknown option",
         {"-x"},
         1,
         "",
         "rurivaz: -x: No such file or directory\nrurivaz: -x" + hint + "-x)\n"},
        {"unknown long option",
         {"--loop"},
         1,
         "",
         "rurivaz: --loop: No such file or directory\nrurivaz: --loop" + hint + "--loop)\n"},
        {"dash alone",
         {"-"},
         1,
         "",
         "rurivaz: -: No such file or directory\nrurivaz: -" + hint + "-)\n"},
        // A file whose name starts with a dash plays, and gets no hint.
        {"dashed file",
         {dash},
         0,
         summary_line(dash, 1, 44100, 5120, 0) + controls_line() + "\n",
         ""},
        {"second operand",
         {playable, "b.zeb"},
         0,
         loaded,
         "rurivaz: only the first stream is played; \"b.zeb\" is ignored\n"},
        {"more operands",
         {playable, "b.zeb", "c.zeb"},
         0,
         loaded,
         "rurivaz: only the first stream is played; 2 more operands are ignored\n"},
        {"second operand after a failure",
         {text, "b\n.zeb"},
         1,
         "",
         "rurivaz: only the first stream is played; \"b\\n.zeb\" is ignored\nrurivaz: " + text +
             ": not a ZEB stream\n"},
    };
    for (const Case& c : cases) {
        if (root && std::string(c.name) == "unreadable")
            continue; // root reads it anyway
        const Result result = run({c.args, NO_DEVICE}, "q");
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.out, c.out.empty() ? "Failed to load " + c.args[0] + "\n" : c.out)
            << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
    }
    std::filesystem::remove_all(folder);
}

// A name on a terminal: rurivaz's own lines on standard output escape it as
// standard error does, so it can neither retitle the window nor move the
// cursor; into a pipe the same lines keep its bytes, for a script to read.
TEST(AppArgs, NamesAreEscapedOnATerminalOnly)
{
    std::string folder = (std::filesystem::temp_directory_path() / "rurivaz-names-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string playable = folder + "/bad\x1b]0;TITLE\a\rX.zeb";
    const std::string missing = folder + "/gone\x1b[2J\xc2\x9b"
                                         "1m.zeb";
    write_file(playable, stream_start(5120, 1, 44100));
    struct Case {
        const char* name;
        std::string path;
        Stdin input;
        std::string line; // the line standard output must hold, without its end
    };
    const std::string playable_shown = folder + "/bad\\x1b]0;TITLE\\x07\\rX.zeb";
    const std::string missing_shown = folder + "/gone\\x1b[2J\\xc2\\x9b1m.zeb";
    const std::string summary = summary_line(playable, 1, 44100, 5120, 0);
    const std::string summary_shown = summary_line(playable_shown, 1, 44100, 5120, 0);
    const Case cases[] = {
        {"summary on a terminal", playable, Stdin::Pty,
         summary_shown.substr(0, summary_shown.size() - 1)},
        {"failure on a terminal", missing, Stdin::Pty, "Failed to load " + missing_shown},
        {"summary into a pipe", playable, Stdin::Pipe, summary.substr(0, summary.size() - 1)},
        {"failure into a pipe", missing, Stdin::Pipe, "Failed to load " + missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppChild child = spawn({{c.path}, NO_DEVICE, c.input});
        ASSERT_TRUE(child_send(&child, "q"));
        finish(&child);
        EXPECT_NE(child.out.find(c.line), std::string::npos) << child.out;
        if (c.input == Stdin::Pty) {
            // Nothing of the name's own commands reaches the terminal.
            EXPECT_EQ(child.out.find("\x1b]"), std::string::npos);
            EXPECT_EQ(child.out.find("\x1b[2J"), std::string::npos);
            EXPECT_EQ(child.out.find('\a'), std::string::npos);
            EXPECT_EQ(child.out.find("\xc2\x9b"), std::string::npos);
        }
        // Standard error escapes the name either way.
        if (c.path == missing) {
            EXPECT_EQ(child.err, "rurivaz: " + missing_shown + ": No such file or directory\n");
        }
    }
    std::filesystem::remove_all(folder);
}

TEST(AppArgs, EachUnplayableFileFailsToLoad)
{
    const Bytes valid = stream_start(5120, 1, 44100);
    Bytes wrong_magic = valid;
    wrong_magic[0] = 'Z';
    struct Case {
        const char* name;
        Bytes bytes;
        std::string reason;
    };
    const std::string not_zeb = "not a ZEB stream";
    const Case cases[] = {
        {"empty", {}, not_zeb},
        {"15 bytes", Bytes(valid.begin(), valid.begin() + 15), not_zeb},
        {"wrong magic", wrong_magic, not_zeb},
        {"length 0", stream_start(0, 1, 44100), not_zeb},
        {"channels 0", stream_start(5120, 0, 44100), not_zeb},
        {"rate 0", stream_start(5120, 1, 0), not_zeb},
        {"9 channels", stream_start(5120, 9, 44100), "more than 8 channels"},
    };
    for (const Case& c : cases) {
        const std::string path = write_temp_file(c.bytes);
        const Result result = run({{path}, NO_DEVICE}, "q");
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.out, "Failed to load " + path + "\n") << c.name;
        EXPECT_EQ(result.err, "rurivaz: " + path + ": " + c.reason + "\n") << c.name;
    }
    // The same run on the valid bytes gets past loading.
    const std::string path = write_temp_file(valid);
    EXPECT_EQ(run({{path}, NO_DEVICE}, "q").status, 0);
}

// Looping needs a file it can go back in; a FIFO is refused before a byte
// is read, so neither a missing writer nor a silent one holds the program.
TEST(AppArgs, AFifoFailsToLoadAtOnce)
{
    std::string folder = (std::filesystem::temp_directory_path() / "rurivaz-fifo-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string path = folder + "/song.zeb";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "a silent writer" : "no writer");
        // A reader of our own lets the writer's open return at once.
        const int keeper = writer ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const int feed = writer ? open(path.c_str(), O_WRONLY) : -1;
        if (writer) {
            ASSERT_GE(feed, 0);
        }
        const Result result = run({{path}, NO_DEVICE}, "q");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Failed to load " + path + "\n");
        EXPECT_EQ(result.err,
                  "rurivaz: " + path + ": cannot seek (playing in a loop needs a file)\n");
        if (writer) {
            close(feed);
            close(keeper);
        }
    }
    unlink(path.c_str());
    rmdir(folder.c_str());
}

// Without sound the whole output is the summary, the controls line and the
// final newline, whatever keeps the output from playing.
TEST(AppSummary, SummaryInWholeSecondsAndUnsigned)
{
    struct Case {
        uint32_t samples; // the header's count
        uint32_t rate;
        uint32_t shown; // the stream's length, as the summary gives it
        uint32_t seconds;
    };
    const Case cases[] = {
        {441000, 44100, 441000, 10},
        {440999, 44100, 440999, 9},
        {0xfffffffeu, 44100, 0xfffffffeu, 97391}, // past 2^31 samples: no negative length
        {0x80000000u, 0xffffff, 0x80000000u, 128},
        // A header announcing no length: the library settles it from the
        // file's size and its last frame (one of 20 samples).
        {ZEB_LENGTH_UNKNOWN, 44100, 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        const std::string path = write_temp_file(stream_start(c.samples, 2, c.rate));
        const Result result = run({{path}, NO_DEVICE}, "q");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out,
                  summary_line(path, 2, c.rate, c.shown, c.seconds) + controls_line() + "\n");
        EXPECT_EQ(result.err, "");
    }
}

// With no device, with SDL's ALSA output and no card, and at rates the
// output does not serve, `q` still ends the program normally and nothing
// is printed beyond summary, controls and the final newline.
TEST(AppSilent, QuitsCleanlyWithoutSound)
{
    struct Case {
        const char* driver;
        uint32_t rate;
    };
    const Case cases[] = {
        {"bogus", 44100}, {"alsa", 44100}, {"disk", 1}, {"disk", 7999}, {"disk", 384001},
    };
    for (const Case& c : cases) {
        const std::string path = write_temp_file(stream_start(5120, 1, c.rate));
        const std::string capture = write_temp_file({}, ".raw");
        Launch launch{{path}, disk_env(capture)};
        launch.env[0].second = c.driver;
        const Result result = run(launch, "q");
        EXPECT_EQ(result.status, 0) << c.driver << " " << c.rate;
        EXPECT_EQ(result.out,
                  summary_line(path, 1, c.rate, 5120, 5120 / c.rate) + controls_line() + "\n")
            << c.driver << " " << c.rate;
        EXPECT_EQ(result.err, "") << c.driver << " " << c.rate;
    }
}

// The lowest and highest rates served do play.
TEST(AppPlayback, RatesAtTheBoundsPlay)
{
    for (uint32_t rate : {8000u, 384000u}) {
        const TestStream stream = make_noise_stream(1, rate, 3 * FRAME_SAMPLES, 7);
        const std::string capture = write_temp_file({}, ".raw");
        AppChild child = spawn({{stream.path}, disk_env(capture)});
        EXPECT_TRUE(child_wait_for(&child, [&] { return std::regex_search(child.out, PROGRESS); }))
            << rate;
        ASSERT_TRUE(child_send(&child, "q"));
        EXPECT_EQ(finish(&child), 0) << rate;
        EXPECT_EQ(child.err, "");
    }
}

TEST(AppPlayback, SummaryAndControlsComeBeforeProgress)
{
    const TestStream stream = make_noise_stream(2, 44100, 2 * FRAME_SAMPLES + 100, 7);
    const std::string capture = write_temp_file({}, ".raw");
    AppChild child = spawn({{stream.path}, disk_env(capture)});
    ASSERT_TRUE(
        child_wait_for(&child, [&] { return child.out.find(" sec", 200) != std::string::npos; }));
    ASSERT_TRUE(child_send(&child, "q"));
    EXPECT_EQ(finish(&child), 0);
    const std::string head =
        summary_line(stream.path, 2, 44100, 2 * FRAME_SAMPLES + 100, 0) + controls_line();
    ASSERT_EQ(child.out.substr(0, head.size()), head);
    const std::string rest = child.out.substr(head.size());
    // Nothing but progress lines, then the final newline.
    EXPECT_EQ(std::regex_replace(rest, PROGRESS, ""), "\n") << rest.substr(0, 200);
    EXPECT_TRUE(std::regex_search(rest, std::regex(R"(^\r   0\.05 / 0\.23 sec)")))
        << rest.substr(0, 40);
    EXPECT_EQ(child.err, "");
}

// A reader that goes away (`rurivaz song.zeb | head`) does not kill the
// program from the audio thread: it plays on, and q ends it normally.
TEST(AppPlayback, ClosedOutputDoesNotEndPlayback)
{
    const TestStream stream = make_noise_stream(1, 44100, 3 * FRAME_SAMPLES, 7);
    const std::string capture = write_temp_file({}, ".raw");
    AppChild child = spawn({{stream.path}, disk_env(capture)});
    ASSERT_TRUE(child_wait_for(&child, [&] { return std::regex_search(child.out, PROGRESS); }));
    child_close_output(&child);
    const off_t start = file_size(capture);
    ASSERT_TRUE(child_wait_for(&child, [&] { return file_size(capture) > start + (1 << 20); }));
    ASSERT_TRUE(child_send(&child, "q"));
    EXPECT_EQ(finish(&child), 0);
    EXPECT_EQ(child.err, "");
}

// Through SDL's disk driver: the samples handed to the output are the
// stream's decoded samples, looping, and each key moves playback to the
// right frame start.
struct KeyCase {
    const char* name;
    Stdin input;
    uint32_t channels;
    std::vector<std::string> keys;
    std::vector<int> steps; // expected jumps, in frames
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppCapture : public testing::TestWithParam<KeyCase>
{
};

TEST_P(AppCapture, AudioFollowsTheStreamAndTheKeys)
{
    const KeyCase& c = GetParam();
    // Noise, so no two places of the stream look alike; not a whole
    // number of frames, so the last frame is short.
    const uint32_t frames = 60 * FRAME_SAMPLES + 1000;
    const TestStream stream = make_noise_stream(c.channels, 44100, frames, 7);
    const std::string capture = write_temp_file({}, ".raw");
    AppChild child = spawn({{stream.path}, disk_env(capture), c.input});
    termios before = {};
    if (c.input == Stdin::Pty) {
        before = child.mode_at_start;
    }

    const off_t block_bytes = BLOCK_FRAMES * c.channels * sizeof(float);
    // More than one pass, so the capture shows the loop.
    ASSERT_TRUE(child_wait_for(&child, [&] {
        return frames_played(capture, c.channels) > static_cast<off_t>(frames) + BLOCK_FRAMES;
    }));
    // Blocks in the capture when each key was sent: the key loop read the
    // play position after that many fills or more.
    std::vector<size_t> sent_at;
    for (const std::string& key : c.keys) {
        const off_t start = file_size(capture);
        sent_at.push_back(static_cast<size_t>(start / block_bytes));
        ASSERT_TRUE(child_send(&child, key));
        // Time too, not only blocks: unpaced, the driver writes blocks far
        // faster than a loaded machine may wake the key loop.
        const auto key_sent = Clock::now();
        ASSERT_TRUE(child_wait_for(&child,
                                   [&] {
                                       return file_size(capture) > start + 16 * block_bytes &&
                                              Clock::now() - key_sent > milliseconds(50);
                                   }))
            << "ended after key " << key;
    }
    ASSERT_TRUE(child_send(&child, "q"));
    EXPECT_EQ(finish(&child), 0);
    EXPECT_EQ(child.err, "");
    if (c.input == Stdin::Pty) {
        EXPECT_TRUE(same_mode(before, child.mode_at_exit));
    }

    std::vector<Jump> jumps;
    std::vector<uint32_t> starts;
    uint64_t played = 0;
    ASSERT_TRUE(follow_capture(read_floats(capture), stream, &jumps, &starts, &played));
    EXPECT_GT(played, frames);
    // Reading the position and seeking are two steps, and fills may come
    // between a key's arrival and its seek: a jump must be counted from a
    // position the player had in that span, or from where the previous
    // key's seek put it. Two keys read between the same two fills leave
    // one jump, counted from the first one's target; a seek bounded to
    // where playback already stood (the last frame's start, or 0) leaves
    // none.
    size_t next_jump = 0;
    std::vector<uint32_t> carried; // where the previous key may have left the player
    bool previous_hidden = false;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const bool pending = next_jump < jumps.size();
        const size_t last_block = pending ? jumps[next_jump].block : starts.size() - 1;
        std::vector<uint32_t> positions = carried;
        if (!previous_hidden)
            for (size_t b = sent_at[i]; b <= last_block && b < starts.size(); ++b)
                positions.push_back(starts[b]);
        std::vector<uint32_t> targets;
        bool jump_explained = false;
        bool no_op = false;
        std::string seen;
        for (uint32_t position : positions) {
            const uint32_t target = seek_target(position, c.steps[i], frames);
            targets.push_back(target);
            jump_explained |= pending && target == jumps[next_jump].to;
            no_op |= target == position;
            seen += " " + std::to_string(position);
        }
        previous_hidden = !jump_explained && !no_op;
        // The last key's seek may come so late that `q` closes the output
        // before another fill shows it.
        const bool cut_by_quit = i + 1 == c.steps.size() && !pending;
        EXPECT_TRUE(!previous_hidden || i + 1 < c.steps.size() || cut_by_quit)
            << "key " << i << ": next jump "
            << (pending ? std::to_string(jumps[next_jump].to) : "none")
            << ", counted from none of the positions" << seen;
        if (jump_explained)
            carried = {jumps[next_jump++].to};
        else
            carried = targets;
    }
    EXPECT_EQ(next_jump, jumps.size()) << "jumps no key explains";
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AppCapture,
    testing::Values(KeyCase{"PtyRewindSkip", Stdin::Pty, 1, {"c", "x", "x"}, {48, -48, -48}},
                    KeyCase{"PipeSkipTwice", Stdin::Pipe, 2, {"c", "c"}, {48, 48}},
                    KeyCase{"UpperCaseIgnored", Stdin::Pty, 2, {"X", "C", "Q", "?"}, {}}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// The state letter of /proc/<pid>/stat: 'T' while stopped.
char process_state(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

bool in_raw_mode(const Child& child)
{
    termios mode = {};
    return tcgetattr(child.output, &mode) == 0 && !(mode.c_lflag & ICANON);
}

// Runs that end by SIGQUIT, SIGXCPU or SIGXFSZ would leave core files in
// the test's folder.
void no_core_files()
{
    const rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// Text as it comes out of the pty, which turns every "\n" into "\r\n".
std::string through_pty(const std::string& text)
{
    return std::regex_replace(text, std::regex("\n"), "\r\n");
}

// Every signal that ends the process by default and may come from outside.
std::vector<int> ending_signals()
{
    std::vector<int> signals = {SIGTERM, SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2,
                                SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
#ifdef SIGRTMIN
    signals.push_back(SIGRTMIN);
    signals.push_back(SIGRTMAX);
#endif
    return signals;
}

// Raw mode is on while the key loop waits, so a signal arrives with the
// terminal changed. Whatever ends the run, the terminal must be back as it
// was; the run ends in the normal order, nothing echoed, the final newline
// after the last progress line (so a shell's "Quit" or "Terminated" gets a
// line of its own); and the process dies by the signal itself, for the
// shell to see.
TEST(AppTerminal, EverySignalRestoresTheTerminalAndEndsTheProcessByItself)
{
    struct Case {
        std::string name;
        const char* keys; // typed on the terminal
        int signo;        // sent with kill, or sent by the keys
    };
    std::vector<Case> cases = {
        {"q", "q", 0},
        {"Ctrl+C", "\x03", SIGINT},
        {"Ctrl+\\", "\x1c", SIGQUIT},
    };
    for (int signo : ending_signals())
        cases.push_back(
            {"kill " + std::to_string(signo) + " (" + strsignal(signo) + ")", "", signo});
    const TestStream stream = make_noise_stream(1, 44100, 3 * FRAME_SAMPLES, 7);
    const std::string head =
        through_pty(summary_line(stream.path, 1, 44100, 3 * FRAME_SAMPLES, 0) + controls_line());
    for (const Case& c : cases) {
        const std::string capture = write_temp_file({}, ".raw");
        Launch launch{{stream.path}, disk_env(capture), Stdin::Pty};
        launch.setup = no_core_files;
        AppChild child = spawn(launch);
        termios before = {};
        before = child.mode_at_start;
        termios during = {};
        EXPECT_TRUE(child_wait_for(&child, [&] {
            return std::regex_search(child.out, PROGRESS) &&
                   tcgetattr(child.output, &during) == 0 && !(during.c_lflag & ICANON);
        })) << c.name;
        EXPECT_FALSE(during.c_lflag & ECHO) << c.name;
        if (*c.keys) {
            ASSERT_TRUE(child_send(&child, c.keys));
        } else {
            kill(child.pid, c.signo);
        }
        EXPECT_EQ(finish(&child), c.signo == 0 ? 0 : 1000 + c.signo) << c.name;
        EXPECT_TRUE(same_mode(before, child.mode_at_exit)) << c.name;
        ASSERT_EQ(child.out.substr(0, head.size()), head) << c.name;
        const std::string rest = child.out.substr(head.size());
        EXPECT_EQ(std::regex_replace(rest, PROGRESS, ""), "\r\n")
            << c.name << ": " << rest.substr(rest.size() < 80 ? 0 : rest.size() - 80);
        EXPECT_EQ(child.err, "") << c.name;
    }
}

// A signal ignored from the start (nohup, `&` in a script) stays ignored:
// the program plays on, and q still ends it normally.
TEST(AppTerminal, SignalsIgnoredAtStartStayIgnored)
{
    std::vector<int> ignored = ending_signals();
    const TestStream stream = make_noise_stream(1, 44100, 3 * FRAME_SAMPLES, 7);
    const std::string capture = write_temp_file({}, ".raw");
    Launch launch{{stream.path}, disk_env(capture), Stdin::Pty};
    launch.setup = [&] {
        no_core_files();
        for (int signo : ignored)
            signal(signo, SIG_IGN);
    };
    AppChild child = spawn(launch);
    termios before = {};
    before = child.mode_at_start;
    ASSERT_TRUE(child_wait_for(
        &child, [&] { return std::regex_search(child.out, PROGRESS) && in_raw_mode(child); }));
    for (int signo : ignored) {
        kill(child.pid, signo);
        const off_t played = file_size(capture);
        EXPECT_TRUE(child_wait_for(&child, [&] { return file_size(capture) > played + (1 << 16); }))
            << "ended by " << strsignal(signo);
    }
    ASSERT_TRUE(child_send(&child, "q"));
    EXPECT_EQ(finish(&child), 0);
    EXPECT_TRUE(same_mode(before, child.mode_at_exit));
    EXPECT_EQ(child.err, "");
}

// The processes whose parent is `parent`, from every /proc/<pid>/stat
// (whose fourth field is the parent's pid).
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0)
            continue;
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(name_end + 2));
        char state = 0;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent)
            pids.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return pids;
}

// What a shell makes of the way the program ends: a loop of runs stops at
// Ctrl+C, as a loop of `sleep` does, and the status it shows is 128 + the
// signal.
TEST(AppTerminal, AShellSeesTheDeathBySignal)
{
    if (access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "no bash to run the loops";
    struct Case {
        const char* name;
        const char* script; // $0 is rurivaz, $1 the stream
        const char* keys;   // typed on the terminal, or
        int signo;          // sent to rurivaz
        int status;         // of the shell
        std::string shown;  // must be in the output
        std::string absent; // must not be
    };
    const Case cases[] = {
        {"a loop stops at Ctrl+C", "for i in 1 2 3; do \"$0\" \"$1\"; done; echo loop went on",
         "\x03", 0, 1000 + SIGINT, "", "loop went on"},
        {"SIGTERM shows 143", "\"$0\" \"$1\"; echo \"status $?\"", "", SIGTERM, 0, "status 143",
         "status 0"},
        {"SIGQUIT shows 131", "\"$0\" \"$1\"; echo \"status $?\"", "", SIGQUIT, 0, "status 131",
         "status 0"},
        {"SIGUSR1 shows 128 + its number", "\"$0\" \"$1\"; echo \"status $?\"", "", SIGUSR1, 0,
         "status " + std::to_string(128 + SIGUSR1), "status 0"},
    };
    const TestStream stream = make_noise_stream(1, 44100, 3 * FRAME_SAMPLES, 7);
    const std::string summary =
        through_pty(summary_line(stream.path, 1, 44100, 3 * FRAME_SAMPLES, 0));
    for (const Case& c : cases) {
        const std::string capture = write_temp_file({}, ".raw");
        Child shell = child_spawn("/bin/bash", {{"-c", c.script, RURIVAZ_BINARY, stream.path},
                                                disk_env(capture),
                                                Stdout::Pipe,
                                                Stdin::Pty,
                                                no_core_files});
        ASSERT_GT(shell.pid, 0);
        ASSERT_TRUE(child_wait_for(&shell, [&] {
            return std::regex_search(shell.out, PROGRESS) && in_raw_mode(shell);
        })) << c.name;
        if (*c.keys) {
            ASSERT_TRUE(child_send(&shell, c.keys));
        } else {
            const std::vector<pid_t> players = children_of(shell.pid);
            ASSERT_EQ(players.size(), 1u) << c.name;
            kill(players[0], c.signo);
        }
        EXPECT_EQ(child_finish(&shell, milliseconds(10000)), c.status) << c.name;
        // A run the loop went on to would still be playing.
        kill(-shell.pid, SIGKILL);
        size_t runs = 0;
        for (size_t at = shell.out.find(summary); at != std::string::npos;
             at = shell.out.find(summary, at + 1))
            ++runs;
        EXPECT_EQ(runs, 1u) << c.name;
        EXPECT_NE(shell.out.find(c.shown), std::string::npos) << c.name << "\n" << shell.out;
        EXPECT_EQ(shell.out.find(c.absent), std::string::npos) << c.name;
    }
}

// Keys typed while the program is busy with the one before (a seek, a
// resize that woke the wait) must not show on the progress row: the
// terminal is out of its normal mode from before the first progress line
// to the end, not only while a read waits.
TEST(AppTerminal, KeysTypedWhilePlayingAreNeverEchoed)
{
    const TestStream stream = make_noise_stream(1, 44100, 3 * FRAME_SAMPLES, 7);
    const std::string capture = write_temp_file({}, ".raw");
    AppChild child = spawn({{stream.path}, disk_env(capture), Stdin::Pty, Job::Foreground});
    const termios before = child.mode_at_start;
    ASSERT_TRUE(child_wait_for(&child, [&] { return std::regex_search(child.out, PROGRESS); }));
    EXPECT_TRUE(in_raw_mode(child)) << "a progress line came before the keys left echo";
    // One key at a time, each while the last may still be handled, and
    // resizes between them, each of which wakes the wait; `z` does
    // nothing, `x` seeks (at the start: to the start).
    int echoing_looks = 0;
    for (int i = 0; i < 300; ++i) {
        winsize size = {};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(60 + i % 20);
        ioctl(child.output, TIOCSWINSZ, &size);
        ASSERT_TRUE(child_send(&child, i % 2 ? "z" : "x"));
        // The terminal as the next key would find it, looked at while the
        // program handles this one.
        for (int look = 0; look < 200; ++look) {
            termios mode = {};
            if (tcgetattr(child.output, &mode) == 0 && (mode.c_lflag & ECHO))
                echoing_looks++;
        }
    }
    EXPECT_EQ(echoing_looks, 0) << "keys would have been echoed";
    ASSERT_TRUE(child_send(&child, "q"));
    EXPECT_EQ(finish(&child), 0);
    EXPECT_EQ(child.out.find_first_of("zx", child.out.find('\n', child.out.find("Controls:"))),
              std::string::npos)
        << "a key was echoed: " << child.out;
    EXPECT_TRUE(same_mode(before, child.mode_at_exit));
    EXPECT_EQ(child.err, "");
}

// Ctrl+Z stops the program with the terminal back in its normal mode;
// after `fg` it plays on and takes keys again.
TEST(AppTerminal, CtrlZStopsInNormalModeAndKeysWorkAfterFg)
{
    const TestStream stream = make_noise_stream(1, 44100, 3 * FRAME_SAMPLES, 7);
    const std::string capture = write_temp_file({}, ".raw");
    AppChild child = spawn({{stream.path}, disk_env(capture), Stdin::Pty, Job::Foreground});
    termios before = {};
    before = child.mode_at_start;
    ASSERT_TRUE(child_wait_for(
        &child, [&] { return std::regex_search(child.out, PROGRESS) && in_raw_mode(child); }));
    ASSERT_TRUE(child_send(&child, "\x1a"));
    ASSERT_TRUE(child_wait_for(&child, [&] { return process_state(child.program) == 'T'; }));
    termios stopped = {};
    ASSERT_EQ(tcgetattr(child.output, &stopped), 0);
    EXPECT_TRUE(same_mode(before, stopped));
    ASSERT_EQ(write(child.shell, "F", 1), 1);
    ASSERT_TRUE(child_wait_for(
        &child, [&] { return process_state(child.program) != 'T' && in_raw_mode(child); }));
    const off_t played = file_size(capture);
    EXPECT_TRUE(child_wait_for(&child, [&] { return file_size(capture) > played; }));
    ASSERT_TRUE(child_send(&child, "q"));
    EXPECT_EQ(finish(&child), 0);
    EXPECT_TRUE(same_mode(before, child.mode_at_exit));
    EXPECT_EQ(child.err, "");
}

// In the background, started with `&` or stopped and sent on with `bg`,
// the program plays without being stopped for touching the terminal,
// leaves the terminal's mode alone and draws nothing over what the shell
// shows; once brought to the foreground it draws its line and takes keys.
TEST(AppTerminal, InTheBackgroundPlaysSilentlyAndDrawsAgainAfterFg)
{
    const TestStream stream = make_noise_stream(1, 44100, 3 * FRAME_SAMPLES, 7);
    for (const bool started_there : {true, false}) {
        const char* name = started_there ? "started with &" : "sent on with bg";
        const std::string capture = write_temp_file({}, ".raw");
        AppChild child = spawn({{stream.path},
                                disk_env(capture),
                                Stdin::Pty,
                                started_there ? Job::Background : Job::Foreground});
        termios before = {};
        before = child.mode_at_start;
        if (!started_there) {
            ASSERT_TRUE(child_wait_for(&child, [&] {
                return std::regex_search(child.out, PROGRESS) && in_raw_mode(child);
            }));
            ASSERT_TRUE(child_send(&child, "\x1a"));
            ASSERT_TRUE(
                child_wait_for(&child, [&] { return process_state(child.program) == 'T'; }));
            // What it drew before it stopped.
            child_pump(&child, 100);
            ASSERT_EQ(write(child.shell, "B", 1), 1);
            ASSERT_TRUE(
                child_wait_for(&child, [&] { return process_state(child.program) != 'T'; }));
        }
        const std::string drawn = child.out;
        const off_t start = file_size(capture);
        const auto until = Clock::now() + milliseconds(600);
        const auto deadline = Clock::now() + CHILD_TIMEOUT;
        while ((Clock::now() < until || file_size(capture) < start + (1 << 18)) &&
               Clock::now() < deadline && !child.exited) {
            child_pump(&child, 20);
            ASSERT_NE(process_state(child.program), 'T') << name;
            termios now = {};
            ASSERT_EQ(tcgetattr(child.output, &now), 0);
            ASSERT_TRUE(same_mode(before, now)) << name;
        }
        const std::string head =
            summary_line(stream.path, 1, 44100, 3 * FRAME_SAMPLES, 0) + controls_line();
        ASSERT_GE(file_size(capture), start + (1 << 18)) << name << ": stopped playing";
        if (started_there) {
            EXPECT_EQ(child.out, through_pty(head)) << name;
        } else {
            EXPECT_EQ(child.out.substr(drawn.size()), "") << name;
        }
        ASSERT_EQ(write(child.shell, "F", 1), 1);
        const size_t shown = child.out.size();
        ASSERT_TRUE(child_wait_for(&child, [&] {
            return in_raw_mode(child) && std::regex_search(child.out.substr(shown), PROGRESS);
        })) << name;
        ASSERT_TRUE(child_send(&child, "q"));
        EXPECT_EQ(finish(&child), 0) << name;
        EXPECT_TRUE(same_mode(before, child.mode_at_exit)) << name;
        EXPECT_EQ(child.err, "") << name;
    }
}

uint64_t cpu_ticks(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the command name, which is in parentheses: utime is the 12th, stime the 13th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    uint64_t ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12)
            ticks += std::stoull(field);
    return ticks;
}

// Once standard input has ended the key loop waits for a signal without
// spinning: over two seconds the process uses next to no processor time
// (a spinning loop would use nearly all of it).
TEST(AppInput, EndedInputWaitsWithoutSpinning)
{
    const std::string path = write_temp_file(stream_start(5120, 1, 44100));
    for (Stdin input : {Stdin::DevNull, Stdin::Pipe}) {
        AppChild child = spawn({{path}, NO_DEVICE, input});
        if (input == Stdin::Pipe) {
            ASSERT_TRUE(child_send(&child, "cxXC"));
            child_close_input(&child);
        }
        const auto until = Clock::now() + milliseconds(2000);
        while (Clock::now() < until && !child.exited)
            child_pump(&child, 50);
        ASSERT_FALSE(child.exited) << "the end of input is no q";
        const long ticks_per_second = sysconf(_SC_CLK_TCK);
        EXPECT_LT(cpu_ticks(child.pid), static_cast<uint64_t>(ticks_per_second / 2));
        kill(child.pid, SIGTERM);
        EXPECT_EQ(finish(&child), 1000 + SIGTERM);
        EXPECT_EQ(child.out, summary_line(path, 1, 44100, 5120, 0) + controls_line() + "\n");
    }
}

} // namespace
