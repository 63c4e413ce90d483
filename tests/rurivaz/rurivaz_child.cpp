#include "tests/rurivaz/rurivaz_child.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <utmp.h>

#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Reads what is there without blocking; on a pty master a read after the
// slave side is gone fails with EIO, which just means nothing more.
void drain(int fd, std::string* into)
{
    if (fd < 0)
        return;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return;
        into->append(buffer, static_cast<size_t>(got));
    }
}

} // namespace

// Every pipe is made close-on-exec: the program must hold only its own
// ends, or it would never see its input end nor its reader go away.
Child child_spawn(const char* binary, const ChildOptions& options)
{
    // A key sent to a child that has already ended must fail, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    Child child;
    const bool pty = options.in == Stdin::Pty;
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int master = -1;
    int slave = -1;
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        return child;
    if (pty) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            return child;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        tcgetattr(master, &child.mode_at_start);
    } else {
        if (options.in == Stdin::Pipe && pipe2(in_pipe, O_CLOEXEC) != 0)
            return child;
        if (options.out == Stdout::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0)
            return child;
    }

    std::vector<std::string> strings = options.args;
    strings.insert(strings.begin(), binary);
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // A test that dies must not leave a player writing its capture forever.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The program must cope with SIGPIPE by itself, whatever it inherits.
        std::signal(SIGPIPE, SIG_DFL);
        if (pty) {
            // A session of its own with the pty as controlling terminal,
            // in the foreground, as a shell would start it.
            if (login_tty(slave) != 0)
                _exit(120);
        } else {
            dup2(options.in == Stdin::Pipe ? in_pipe[0] : open("/dev/null", O_RDONLY),
                 STDIN_FILENO);
            if (options.out == Stdout::Pipe)
                dup2(out_pipe[1], STDOUT_FILENO);
            else
                close(STDOUT_FILENO);
        }
        dup2(err_pipe[1], STDERR_FILENO);
        if (options.before_exec)
            options.before_exec();
        for (const auto& [name, value] : options.env)
            setenv(name.c_str(), value.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(121);
    }
    child.pid = pid;
    close(err_pipe[1]);
    child.error = err_pipe[0];
    fcntl(child.error, F_SETFL, O_NONBLOCK);
    if (pty) {
        close(slave);
        child.input = child.output = master;
        child.pty = true;
    } else {
        if (options.in == Stdin::Pipe) {
            close(in_pipe[0]);
            child.input = in_pipe[1];
        }
        if (options.out == Stdout::Pipe) {
            close(out_pipe[1]);
            child.output = out_pipe[0];
        }
    }
    if (child.output >= 0)
        fcntl(child.output, F_SETFL, O_NONBLOCK);
    return child;
}

void child_pump(Child* child, int wait_ms)
{
    const int out = child->read_output ? child->output : -1;
    pollfd fds[2] = {{out, POLLIN, 0}, {child->error, POLLIN, 0}};
    poll(fds, 2, wait_ms);
    if (child->read_output)
        drain(child->output, &child->out);
    drain(child->error, &child->err);
    if (!child->exited && waitpid(child->pid, &child->status, WNOHANG) == child->pid)
        child->exited = true;
}

bool child_wait_for(Child* child, const std::function<bool()>& done,
                    std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        child_pump(child, 5);
        if (done())
            return true;
        if (child->exited)
            return false;
    }
    return false;
}

int child_finish(Child* child, std::chrono::milliseconds timeout)
{
    // kill(-1) would reach every process there is.
    if (child->pid <= 0)
        return -1;
    const auto deadline = Clock::now() + timeout;
    while (!child->exited && Clock::now() < deadline)
        child_pump(child, 5);
    const bool killed = !child->exited;
    if (killed) {
        kill(child->pid, SIGKILL);
        waitpid(child->pid, &child->status, 0);
        child->exited = true;
    }
    child_pump(child, 0);
    if (child->pty)
        child->output = -1; // the master, closed as the input
    for (int* fd : {&child->input, &child->output, &child->error}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (killed)
        return -1;
    return WIFEXITED(child->status) ? WEXITSTATUS(child->status) : 1000 + WTERMSIG(child->status);
}

bool child_send(Child* child, const std::string& keys)
{
    return write(child->input, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

bool child_keys_taken(const Child* child)
{
    // A pipe tells either end what it holds.
    int queued = 0;
    return child->input >= 0 && !child->pty && ioctl(child->input, FIONREAD, &queued) == 0 &&
           queued == 0;
}

void child_close_input(Child* child)
{
    if (child->input >= 0)
        close(child->input);
    child->input = -1;
}

void child_close_output(Child* child)
{
    if (child->output >= 0)
        close(child->output);
    child->output = -1;
    child->read_output = false;
}

std::string controls_line()
{
    return "Controls: [x] rewind / [c] skip / [q] quit\n";
}

std::string summary_line(const std::string& path, uint32_t channels, uint32_t rate,
                         uint32_t samples, uint32_t seconds)
{
    return path + ": channels: " + std::to_string(channels) +
           ", samplerate: " + std::to_string(rate) +
           " hz, samples per channel: " + std::to_string(samples) +
           ", duration: " + std::to_string(seconds) + " sec\n";
}

Env disk_env(const std::string& capture)
{
    return {
        {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", capture}, {"SDL_DISKAUDIODELAY", "0"}};
}

TestStream make_noise_stream(uint32_t channels, uint32_t rate, uint32_t frames, uint32_t seed)
{
    TestStream stream;
    std::vector<int16_t> recon;
    const Bytes bytes =
        encode_pcm(make_signal(Signal::WhiteNoise, frames, channels, seed), channels, rate, &recon);
    stream.path = write_temp_file(bytes);
    stream.channels = channels;
    stream.sample_rate = rate;
    stream.frames = frames;
    stream.bytes = bytes;
    stream.decoded.reserve(recon.size());
    for (int16_t sample : recon)
        stream.decoded.push_back(static_cast<float>(sample) / 32768.0f);
    return stream;
}

off_t file_size(const std::string& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

off_t frames_played(const std::string& capture, uint32_t channels)
{
    const int fd = open(capture.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st = {};
    fstat(fd, &st);
    const off_t frame_bytes = static_cast<off_t>(channels * sizeof(float));
    // The size first: what comes after the first sound needs no reading.
    const off_t size = st.st_size - st.st_size % frame_bytes;
    std::vector<float> block(4096 * channels);
    off_t at = 0;
    off_t sound = -1;
    while (sound < 0 && at < size) {
        const ssize_t got = pread(fd, block.data(),
                                  static_cast<size_t>(std::min<off_t>(
                                      size - at, static_cast<off_t>(block.size() * sizeof(float)))),
                                  at);
        if (got < frame_bytes)
            break;
        const size_t count = static_cast<size_t>(got) / sizeof(float);
        const auto first = std::find_if(block.begin(), block.begin() + static_cast<long>(count),
                                        [](float v) { return v != 0.0f; });
        if (first != block.begin() + static_cast<long>(count))
            sound = at + static_cast<off_t>(first - block.begin()) / channels * frame_bytes;
        at += got - got % frame_bytes;
    }
    close(fd);
    return sound < 0 ? 0 : (size - sound) / frame_bytes;
}

std::vector<float> as_floats(const std::string& bytes)
{
    std::vector<float> floats(bytes.size() / sizeof(float));
    // An empty vector's data() may be null, which memcpy must not get.
    if (!floats.empty())
        std::memcpy(floats.data(), bytes.data(), floats.size() * sizeof(float));
    return floats;
}

std::vector<float> read_floats(const std::string& path)
{
    return as_floats(read_file(path));
}

long proc_status_kib(pid_t pid, const char* field)
{
    // read_file: a stream would throw if the process ended while read.
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    const std::string prefix = std::string(field) + ":";
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

int open_fd_count(pid_t pid)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

uint32_t frame_count(const TestStream& stream)
{
    return (stream.frames + ZEB_FRAME_SAMPLES - 1) / ZEB_FRAME_SAMPLES;
}

namespace
{

constexpr size_t KEY_SAMPLES = 4;
constexpr size_t MIN_CUT = 32; // sample frames

uint64_t key_of(const float* samples)
{
    uint64_t key = 1469598103934665603ull;
    for (size_t i = 0; i < KEY_SAMPLES; ++i) {
        uint32_t bits = 0;
        std::memcpy(&bits, samples + i, sizeof bits);
        key = (key ^ bits) * 1099511628211ull;
    }
    return key;
}

struct Cutter {
    const std::vector<float>& capture;
    const std::vector<const TestStream*>& streams;
    uint32_t channels;
    size_t capture_frames;
    std::unordered_map<uint64_t, std::vector<std::pair<int, uint32_t>>> starts;

    size_t frame_length(int source, uint32_t frame) const
    {
        const uint32_t first = frame * ZEB_FRAME_SAMPLES;
        return std::min<uint32_t>(ZEB_FRAME_SAMPLES, streams[source]->frames - first);
    }

    // Sample frames from `at` that agree with the frame's start.
    size_t match(size_t at, int source, uint32_t frame) const
    {
        const size_t length = std::min(frame_length(source, frame), capture_frames - at);
        const float* want = streams[source]->decoded.data() +
                            static_cast<size_t>(frame) * ZEB_FRAME_SAMPLES * channels;
        const float* got = capture.data() + at * channels;
        const size_t same =
            static_cast<size_t>(std::mismatch(got, got + length * channels, want).first - got);
        return same / channels;
    }
};

} // namespace

std::vector<Piece> cut_capture(const std::vector<float>& capture,
                               const std::vector<const TestStream*>& streams)
{
    Cutter cut{capture, streams, streams[0]->channels, 0, {}};
    const size_t captured = capture.size() / cut.channels;
    // Closing, the driver may write one block of silence after the last
    // frame played (see end_of_play in playback_faults_test.cpp): the frame
    // before it was cut short by the close, as by the capture's end, and
    // is matched so however few of its samples were played.
    size_t silent = 0;
    while (silent < captured &&
           std::all_of(capture.end() - (silent + 1) * cut.channels,
                       capture.end() - silent * cut.channels, [](float v) { return v == 0.0f; }))
        ++silent;
    const bool closing = silent > 0 && silent < captured && silent <= CLOSING_SILENCE_FRAMES;
    cut.capture_frames = closing ? captured - silent : captured;
    for (int s = 0; s < static_cast<int>(streams.size()); ++s)
        for (uint32_t f = 0; f < frame_count(*streams[s]); ++f)
            if (cut.frame_length(s, f) * cut.channels >= KEY_SAMPLES)
                cut.starts[key_of(streams[s]->decoded.data() +
                                  static_cast<size_t>(f) * ZEB_FRAME_SAMPLES * cut.channels)]
                    .push_back({s, f});

    // A frame too short to be keyed is found only by trying it: a pass of
    // a sample frame or two is one such frame, again and again.
    std::vector<std::pair<int, uint32_t>> unkeyed;
    for (int s = 0; s < static_cast<int>(streams.size()); ++s)
        for (uint32_t f = 0; f < frame_count(*streams[s]); ++f)
            if (cut.frame_length(s, f) * cut.channels < KEY_SAMPLES)
                unkeyed.push_back({s, f});

    std::vector<Piece> pieces;
    size_t at = 0;
    while (at < cut.capture_frames) {
        // The likely next frames first: the one after the last, then a restart.
        std::vector<std::pair<int, uint32_t>> tries;
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
            if (it->kind != PieceKind::Frame)
                continue;
            if (it->frame + 1 < frame_count(*streams[it->source]))
                tries.push_back({it->source, it->frame + 1});
            tries.push_back({it->source, 0});
            break;
        }
        tries.insert(tries.end(), unkeyed.begin(), unkeyed.end());
        if ((cut.capture_frames - at) * cut.channels >= KEY_SAMPLES) {
            const auto found = cut.starts.find(key_of(capture.data() + at * cut.channels));
            if (found != cut.starts.end())
                tries.insert(tries.end(), found->second.begin(), found->second.end());
        }
        // The longest agreement wins; a frame may be cut short by a seek or
        // by the capture's end, but a few agreeing samples are no match.
        size_t best = 0;
        std::pair<int, uint32_t> best_frame;
        for (const auto& candidate : tries) {
            const size_t length = cut.match(at, candidate.first, candidate.second);
            if (length > best) {
                best = length;
                best_frame = candidate;
            }
        }
        const bool whole =
            best > 0 && best == cut.frame_length(best_frame.first, best_frame.second);
        if (whole || best >= MIN_CUT || (best > 0 && at + best == cut.capture_frames)) {
            pieces.push_back(
                {PieceKind::Frame, best_frame.first, best_frame.second, best, at, whole});
            at += best;
            continue;
        }
        const float* sample = capture.data() + at * cut.channels;
        const PieceKind kind =
            std::all_of(sample, sample + cut.channels, [](float v) { return v == 0.0f; })
                ? PieceKind::Silence
                : PieceKind::Unknown;
        if (!pieces.empty() && pieces.back().kind == kind)
            ++pieces.back().frames;
        else
            pieces.push_back({kind, -1, 0, 1, at, true});
        ++at;
    }
    if (closing)
        pieces.push_back({PieceKind::Silence, -1, 0, silent, cut.capture_frames, true});
    return pieces;
}

std::string describe(const std::vector<Piece>& pieces, size_t from, size_t count)
{
    std::ostringstream text;
    for (size_t i = from; i < pieces.size() && i < from + count; ++i) {
        const Piece& p = pieces[i];
        if (p.kind == PieceKind::Frame)
            text << static_cast<char>('A' + p.source) << p.frame << (p.whole ? "" : "~") << ' ';
        else
            text << (p.kind == PieceKind::Silence ? "silence(" : "unknown(") << p.frames << ") ";
    }
    return text.str();
}
