/*
 * Launches the zebtool binary for the tests and hands back its exit status, ending signal and
 * printed text, along with helpers for scratch folders, WAV files and test signals. A plain run
 * goes from start_zebtool, which forks, to exec_child, which sets up descriptors and limits, and
 * then to wait_zebtool, which collects the output and reaps the process. A terminal run starts on
 * a pseudo-terminal, gathers text in TerminalRun::seen, and must end with finish_on_terminal,
 * which reaps the process and closes the master.
 */
#include "tests/zebtool/zebtool_child.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed on at every exec or spawn that names it, so a setenv in the test just before a run
// reaches zebtool.
extern char** environ;

namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& bytes)
{
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the function returns. Existing contents are replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string bytes_text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zebtool-test-XXXXXX";
    // mkdtemp fills in the X's inside pattern itself, so pattern is the real folder name on
    // success; path stays empty on failure.
    path = mkdtemp(pattern.data()) ? pattern : "";
}

TempDir::~TempDir()
{
    std::error_code ec;
    // A test may have taken away its own rights to the folder, and its entries could not be
    // removed without them. The error code keeps both calls from throwing out of the destructor.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

std::set<std::string> TempDir::list() const
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path))
        names.insert(entry.path().filename().string());
    return names;
}

bool spawn_zebtool(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions,
                   pid_t* pid)
{
    std::vector<std::string> argv_text{ZEBTOOL_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // On success the caller owns the process and has to wait for it.
    return posix_spawn(pid, ZEBTOOL_PATH, actions, nullptr, argv.data(), environ) == 0;
}

namespace
{

// Where runs leave what they print; one pair of files per run, so runs
// from several threads do not mix.
std::string capture_path(const char* what)
{
    static TempDir capture;
    static int runs = 0;
    // The counter moves on every call, so one run's two files differ in number too, such as 1.out
    // and 2.err. The process id keeps a forked test process, which inherits both folder and
    // counter, from reusing its parent's names.
    return capture / (std::to_string(getpid()) + "-" + std::to_string(++runs) + "." + what);
}

// The pointers refer into the strings of args, which must stay alive and unchanged until exec has
// taken them.
std::vector<char*> argv_of(std::vector<std::string>* args)
{
    std::vector<char*> argv;
    for (std::string& arg : *args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// In the child between fork and exec: only calls that are safe there.
[[noreturn]] void exec_child(char** argv, const ChildSetup& setup, const char* out_path,
                             int out_pipe, const char* err_path)
{
    const int in = open(setup.stdin_path.c_str(), O_RDONLY);
    const int out =
        out_pipe >= 0
            ? out_pipe
            : open(out_path, O_WRONLY | O_CREAT | (setup.stdout_append ? O_APPEND : O_TRUNC), 0600);
    const int err = open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
    for (int fd : {in, out, err})
        if (fd > 2)
            close(fd);
    // Ignored signals and resource limits survive exec, which is why setting them here is enough
    // to impose them on zebtool.
    for (int sig : setup.ignored_signals)
        signal(sig, SIG_IGN);
    // Zero is a real limit that allows no file to grow; only negative values mean none. The limit
    // also covers the capture files, so long messages can be cut short.
    if (setup.file_size_limit >= 0) {
        const rlimit limit{static_cast<rlim_t>(setup.file_size_limit),
                           static_cast<rlim_t>(setup.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // A SIGQUIT test must not leave a core file in the build folder.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    execve(argv[0], argv, environ);
    _exit(127);
}

} // namespace

StartedRun start_zebtool(const std::vector<std::string>& args, const ChildSetup& setup)
{
    StartedRun run{-1, capture_path("out"), capture_path("err")};
    std::vector<std::string> argv_text{ZEBTOOL_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Built before the fork, because allocating memory in the child could deadlock on a lock
    // another thread held.
    std::vector<char*> argv = argv_of(&argv_text);
    const std::string& out_path = setup.stdout_path.empty() ? run.out_path : setup.stdout_path;
    int ends[2] = {-1, -1};
    if (setup.stdout_pipe && pipe(ends) != 0)
        return run;
    run.pid = fork();
    if (run.pid == 0) {
        if (ends[0] >= 0)
            close(ends[0]);
        exec_child(argv.data(), setup, out_path.c_str(), ends[1], run.err_path.c_str());
    }
    // The parent must drop its writing end, or the read loop in wait_zebtool would never see end
    // of file.
    if (ends[1] >= 0)
        close(ends[1]);
    run.out_pipe = ends[0];
    return run;
}

RunResult wait_zebtool(const StartedRun& run)
{
    // Status stays -1 when the run never started or a signal ended it.
    RunResult result{-1, "", "", 0};
    // A pipe is drained first: the run may wait for room in it.
    std::string piped;
    if (run.out_pipe >= 0) {
        char buffer[65536];
        ssize_t got;
        while ((got = read(run.out_pipe, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
            if (got > 0)
                piped.append(buffer, static_cast<size_t>(got));
        close(run.out_pipe);
    }
    int wstatus = 0;
    if (run.pid > 0 && waitpid(run.pid, &wstatus, 0) == run.pid) {
        if (WIFEXITED(wstatus))
            result.status = WEXITSTATUS(wstatus);
        if (WIFSIGNALED(wstatus))
            result.signal = WTERMSIG(wstatus);
    }
    result.out = run.out_pipe >= 0 ? piped : read_file(run.out_path);
    result.err = read_file(run.err_path);
    unlink(run.out_path.c_str());
    unlink(run.err_path.c_str());
    return result;
}

RunResult run_zebtool(const std::vector<std::string>& args, const ChildSetup& setup)
{
    return wait_zebtool(start_zebtool(args, setup));
}

bool write_wav(const std::string& path, const std::vector<int16_t>& pcm, int channels, int rate)
{
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    // Samples are interleaved, so 88200 samples in 2 channels make 44100 frames. channels must not
    // be zero.
    const sf_count_t frames = static_cast<sf_count_t>(pcm.size()) / channels;
    const bool ok = sf_writef_short(file, pcm.data(), frames) == frames;
    // sf_close comes first in the condition so that the file is closed even after a short write.
    return sf_close(file) == 0 && ok;
}

bool read_wav(const std::string& path, Wav* wav)
{
    // libsndfile wants the format field zero when opening a file to read, and fills in the rest.
    wav->info = SF_INFO{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &wav->info);
    if (!file)
        return false;
    wav->pcm.assign(static_cast<size_t>(wav->info.frames * wav->info.channels), 0);
    const bool ok = sf_readf_short(file, wav->pcm.data(), wav->info.frames) == wav->info.frames;
    sf_close(file);
    return ok;
}

int open_fifo_writer(const std::string& path, pid_t reader)
{
    for (int i = 0; i < 2000; ++i) {
        // A non-blocking open for writing fails while the FIFO has no reader. 2000 tries with 5 ms
        // between them give about ten seconds.
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            // Only the open had to be non-blocking; later writes should wait for room.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        usleep(5000);
    }
    kill(reader, SIGKILL);
    // The reader is already reaped when -1 comes back, so the caller must not wait for it again.
    waitpid(reader, nullptr, 0);
    return -1;
}

std::vector<int16_t> make_wave(Wave wave, uint32_t frames, uint32_t channels, uint32_t rate)
{
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
    // A fixed seed makes the noise identical on every call, so results can be compared between
    // runs.
    uint32_t seed = 12345;
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) {
            double value = 0;
            if (wave == Wave::Tone) {
                value = 16384.0 * std::sin(2.0 * M_PI * 440.0 * i / rate + 0.7 * c);
            } else {
                seed = seed * 1664525u + 1013904223u;
                // The top 24 bits scale to 0 up to just under 1, then to -1 up to 1, then to
                // ±24000. A shifted seed of 2^23 gives 0.5, hence a sample of 0.
                value = (static_cast<double>(seed >> 8) / (1u << 24) * 2.0 - 1.0) * 24000.0;
            }
            pcm[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(std::lround(value));
        }
    return pcm;
}

bool start_on_terminal(const std::vector<std::string>& args, int columns, TerminalRun* run)
{
    std::vector<std::string> argv_text{ZEBTOOL_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    return start_program_on_terminal(argv_text, columns, run);
}

bool start_program_on_terminal(std::vector<std::string> argv_text, int columns, TerminalRun* run)
{
    std::vector<char*> argv = argv_of(&argv_text);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    run->pid = forkpty(&run->master, nullptr, nullptr, &size);
    if (run->pid == 0) {
        // forkpty has already made the terminal the child's standard input, output and error.
        execv(argv[0], argv.data());
        _exit(127);
    }
    return run->pid > 0;
}

namespace
{

// One read of what the terminal shows; false at its end (EIO once the
// program has exited and closed it) or after a minute of silence.
bool read_terminal(TerminalRun* run)
{
    pollfd ready{run->master, POLLIN, 0};
    if (poll(&ready, 1, 60000) <= 0)
        return false;
    char buffer[4096];
    const ssize_t got = read(run->master, buffer, sizeof buffer);
    if (got <= 0)
        return false;
    run->seen.append(buffer, static_cast<size_t>(got));
    return true;
}

} // namespace

bool read_terminal_until(TerminalRun* run, const std::string& text)
{
    // The whole of seen is searched before each read, so text split across two reads is found, and
    // text shown earlier matches at once.
    while (run->seen.find(text) == std::string::npos)
        if (!read_terminal(run))
            return false;
    return true;
}

void resize_terminal(const TerminalRun& run, int columns)
{
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    ioctl(run.master, TIOCSWINSZ, &size);
}

RunResult finish_on_terminal(TerminalRun* run)
{
    // Drained before waiting, since a program blocked on a full terminal would never exit.
    while (read_terminal(run)) {
    }
    // Standard error shares the terminal, so its text is mixed into out and err stays empty.
    RunResult result{-1, run->seen, "", 0};
    int wstatus = 0;
    if (run->pid > 0 && waitpid(run->pid, &wstatus, 0) == run->pid) {
        if (WIFEXITED(wstatus))
            result.status = WEXITSTATUS(wstatus);
        if (WIFSIGNALED(wstatus))
            result.signal = WTERMSIG(wstatus);
    }
    close(run->master);
    run->master = -1;
    return result;
}
