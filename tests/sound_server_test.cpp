// rurivaz through a real sound server: a private PulseAudio daemon with a
// null sink, SDL's PulseAudio driver in the program, and parec recording
// the sink's monitor. What reaches the monitor must be the stream's
// decoded samples, in order and looping.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "format/stream_layout.h"
#include "tests/rurivaz_child.h"
#include "tests/support/stream_builder.h"

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t BLOCK_FRAMES = 2048;
// Frames at the stream's start that must agree for the recording to be
// aligned with it.
constexpr uint32_t ALIGN_FRAMES = 64;

std::string find_program(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

bool can_connect(const std::string& socket_path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// The channel order SDL hands PulseAudio for each channel count.
std::string channel_map(uint32_t channels)
{
    switch (channels) {
    case 1: return "mono";
    case 2: return "front-left,front-right";
    case 6: return "front-left,front-right,front-center,lfe,rear-left,rear-right";
    case 8:
        return "front-left,front-right,front-center,lfe,rear-left,rear-right,"
               "front-left-of-center,front-right-of-center";
    default: return {};
    }
}

// A PulseAudio daemon of the test's own: private runtime, state and home
// directories, no default configuration, a null sink in the stream's
// exact format and a socket nobody else uses. Stopped by the destructor,
// whatever the test's outcome.
struct SoundServer {
    std::string dir;
    std::string socket;
    std::string log;
    pid_t pid = -1;

    Env client_env() const
    {
        return {{"PULSE_SERVER", "unix:" + socket},
                {"PULSE_CLIENTCONFIG", dir + "/client.conf"},
                {"PULSE_RUNTIME_PATH", dir + "/runtime"},
                {"HOME", dir + "/home"}};
    }

    // Empty on success, else why no server could be had.
    std::string start(uint32_t channels, uint32_t rate)
    {
        const std::string daemon = find_program("pulseaudio");
        if (daemon.empty())
            return "pulseaudio is not installed";
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeb-pulse-XXXXXX";
        if (!mkdtemp(templ.data()))
            return "no temporary directory";
        dir = templ;
        for (const char* sub : {"/runtime", "/state", "/home"})
            std::filesystem::create_directory(dir + sub);
        // Clients must never start a daemon of their own.
        std::ofstream(dir + "/client.conf") << "autospawn = no\n";
        socket = dir + "/native";
        log = dir + "/daemon.log";

        // norewinds: with rewinds the sink holds new streams back by more
        // than a second. Float samples at the stream's rate and channel
        // order leave the server nothing to convert.
        const std::string sink =
            "module-null-sink sink_name=zeb_sink format=float32le rate=" + std::to_string(rate) +
            " channels=" + std::to_string(channels) + " channel_map=" + channel_map(channels) +
            " norewinds=1";
        const std::string protocol =
            "module-native-protocol-unix socket=" + socket + " auth-anonymous=1";
        std::vector<std::string> args = {daemon,
                                         "-n",
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--use-pid-file=no",
                                         "--log-target=stderr",
                                         "--load=" + sink,
                                         "--load=" + protocol};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        pid = fork();
        if (pid == 0) {
            // A test that dies must not leave a daemon behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, STDIN_FILENO);
            setenv("PULSE_RUNTIME_PATH", (dir + "/runtime").c_str(), 1);
            setenv("PULSE_STATE_PATH", (dir + "/state").c_str(), 1);
            setenv("HOME", (dir + "/home").c_str(), 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid < 0)
            return "fork failed";
        const auto deadline = Clock::now() + milliseconds(15000);
        while (Clock::now() < deadline) {
            if (can_connect(socket))
                return {};
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return "the daemon ended at start-up:\n" + read_file(log);
            }
            usleep(20000);
        }
        return "the daemon did not open its socket in time:\n" + read_file(log);
    }

    ~SoundServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            const auto deadline = Clock::now() + milliseconds(5000);
            int status = 0;
            while (waitpid(pid, &status, WNOHANG) != pid) {
                if (Clock::now() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    break;
                }
                usleep(10000);
            }
        }
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
};

// The program's environment: SDL's PulseAudio driver, on this server.
Env player_env(const SoundServer& server)
{
    Env env = server.client_env();
    env.push_back({"SDL_AUDIODRIVER", "pulseaudio"});
    // SDL's PulseAudio driver drops an operation of its device watch
    // (pa_context_get_sink_info_by_index) without releasing it; in
    // sanitizer builds that is the program's only leak, and not ours to
    // fix. The library has no frame pointers, so its name is all the
    // leak's stack shows.
    const std::string suppressions = server.dir + "/lsan.supp";
    std::ofstream(suppressions) << "leak:libpulse.so\n";
    const char* lsan = std::getenv("LSAN_OPTIONS");
    env.push_back({"LSAN_OPTIONS", std::string(lsan && *lsan ? lsan : "") +
                                       (lsan && *lsan ? ":" : "") +
                                       "print_suppressions=0:suppressions=" + suppressions});
    return env;
}

// parec on the sink's monitor, in the sink's own format, to its stdout, in
// this process's byte order: under emulation parec may be of another.
Child start_recorder(const SoundServer& server, const std::string& parec, uint32_t channels,
                     uint32_t rate)
{
    const char* format =
        std::endian::native == std::endian::big ? "--format=float32be" : "--format=float32le";
    return child_spawn(parec.c_str(),
                       {{"--device=zeb_sink.monitor", format, "--rate=" + std::to_string(rate),
                         "--channels=" + std::to_string(channels),
                         "--channel-map=" + channel_map(channels), "--raw", "--latency-msec=20"},
                        server.client_env()});
}

// The first sample frame of `recording` from which the stream's first
// ALIGN_FRAMES frames follow exactly, or -1.
long find_start(const std::vector<float>& recording, const TestStream& s)
{
    const size_t width = ALIGN_FRAMES * s.channels;
    for (size_t at = 0; at + width <= recording.size(); at += s.channels)
        if (std::equal(s.decoded.begin(), s.decoded.begin() + width, recording.begin() + at))
            return static_cast<long>(at / s.channels);
    return -1;
}

bool silent(const float* frame, uint32_t channels)
{
    return std::all_of(frame, frame + channels, [](float v) { return v == 0.0f; });
}

struct ServerCase {
    const char* name;
    uint32_t channels;
    uint32_t rate;
};

class SoundServerPlayback : public testing::TestWithParam<ServerCase>
{
};

TEST_P(SoundServerPlayback, MonitorHearsTheStreamLooping)
{
    const ServerCase& c = GetParam();
    SoundServer server;
    const std::string why = server.start(c.channels, c.rate);
    if (!why.empty()) {
        std::printf("skipped: no sound server: %s\n", why.c_str());
        GTEST_SKIP() << "no sound server: " << why;
    }
    const std::string parec = find_program("parec");
    ASSERT_FALSE(parec.empty()) << "parec is missing beside the daemon";

    // Noise, so the alignment search cannot lock onto the wrong place;
    // about a second, and a short last frame.
    const uint32_t frames = c.rate / FRAME_SAMPLES * FRAME_SAMPLES + 777;
    const TestStream s = make_noise_stream(c.channels, c.rate, frames, 80 + c.channels);

    Child recorder = start_recorder(server, parec, c.channels, c.rate);
    ASSERT_TRUE(child_wait_for(&recorder, [&] { return !recorder.out.empty(); }))
        << "parec recorded nothing: " << recorder.err;

    const Env env = player_env(server);
    const size_t frame_bytes = c.channels * sizeof(float);
    const auto started = Clock::now();
    Child player = child_spawn(RURIVAZ_BINARY, {{s.path}, env});

    // Until a whole pass and the step into the next are in the recording.
    long start = -1;
    auto heard = started;
    const auto deadline = Clock::now() + CHILD_TIMEOUT;
    bool enough = false;
    while (!enough && Clock::now() < deadline && !player.exited) {
        child_pump(&player, 0);
        child_pump(&recorder, start < 0 ? 2 : 20);
        if (start < 0) {
            start = find_start(as_floats(recorder.out), s);
            heard = Clock::now();
        }
        enough = start >= 0 && recorder.out.size() / frame_bytes >=
                                   static_cast<size_t>(start) + frames + 2 * BLOCK_FRAMES;
    }
    EXPECT_TRUE(enough) << "recorded " << recorder.out.size() / frame_bytes << " frames, stream "
                        << (start < 0 ? "not found" : "found at " + std::to_string(start));
    ASSERT_TRUE(child_send(&player, "q"));
    EXPECT_EQ(child_finish(&player), 0);
    EXPECT_EQ(player.err, "");
    child_pump(&recorder, 200);
    if (recorder.pid > 0)
        kill(recorder.pid, SIGTERM);
    child_finish(&recorder);
    ASSERT_GE(start, 0) << "the stream never reached the sink";

    std::printf(
        "%s: first sample on the monitor %lld ms after the program started\n", c.name,
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(heard - started).count()));

    // Before the stream: silence only. From it on: the stream sample for
    // sample, looping, where the server may have played silence while the
    // program was late (counted, not failed), and silence once it ended.
    const std::vector<float> recording = as_floats(recorder.out);
    const size_t total = recording.size() / c.channels;
    for (size_t f = 0; f < static_cast<size_t>(start); ++f)
        ASSERT_TRUE(silent(&recording[f * c.channels], c.channels))
            << "sound before the stream at frame " << f;
    uint64_t played = 0;
    size_t gaps = 0;
    bool in_gap = false;
    for (size_t f = static_cast<size_t>(start); f < total; ++f) {
        const float* got = &recording[f * c.channels];
        const float* want = &s.decoded[(played % frames) * c.channels];
        if (std::equal(got, got + c.channels, want)) {
            ++played;
            in_gap = false;
            continue;
        }
        ASSERT_TRUE(silent(got, c.channels))
            << "frame " << f << " of the recording (" << played << " into the stream) differs";
        gaps += !in_gap;
        in_gap = true;
    }
    EXPECT_GE(played, static_cast<uint64_t>(frames) + BLOCK_FRAMES);
    std::printf("%s: %llu frames played bit for bit, %zu pauses (the last is the end)\n", c.name,
                static_cast<unsigned long long>(played), gaps);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SoundServerPlayback,
                         testing::Values(ServerCase{"Stereo44100", 2, 44100},
                                         ServerCase{"FivePointOne48000", 6, 48000},
                                         ServerCase{"SevenPointOne32000", 8, 32000}),
                         [](const testing::TestParamInfo<ServerCase>& info) {
                             return std::string(info.param.name);
                         });

// Rates no output plays stay silent on a real server too. Were 1 Hz let
// through, SDL would open the stream, and closing it would wait for
// buffers of 2048 seconds to drain: `q` would hang.
TEST(SoundServerRates, UnplayableRatesStaySilentAndQuit)
{
    SoundServer server;
    const std::string why = server.start(2, 44100);
    if (!why.empty()) {
        std::printf("skipped: no sound server: %s\n", why.c_str());
        GTEST_SKIP() << "no sound server: " << why;
    }
    const std::string parec = find_program("parec");
    ASSERT_FALSE(parec.empty()) << "parec is missing beside the daemon";
    Child recorder = start_recorder(server, parec, 2, 44100);
    ASSERT_TRUE(child_wait_for(&recorder, [&] { return !recorder.out.empty(); }))
        << "parec recorded nothing: " << recorder.err;
    for (uint32_t rate : {1u, MAX_SAMPLE_RATE}) {
        const TestStream s = make_noise_stream(2, rate, 2 * FRAME_SAMPLES, 90);
        Child player = child_spawn(RURIVAZ_BINARY, {{s.path}, player_env(server)});
        EXPECT_TRUE(child_wait_for(&player, [&] {
            return player.out.find("Controls:") != std::string::npos;
        })) << rate;
        child_pump(&player, 300);
        ASSERT_TRUE(child_send(&player, "q"));
        EXPECT_EQ(child_finish(&player), 0) << rate;
        EXPECT_EQ(player.out.find('\r'), std::string::npos) << "progress at " << rate;
        EXPECT_EQ(player.err, "") << rate;
    }
    child_pump(&recorder, 100);
    if (recorder.pid > 0)
        kill(recorder.pid, SIGTERM);
    child_finish(&recorder);
    const std::vector<float> recording = as_floats(recorder.out);
    EXPECT_TRUE(std::all_of(recording.begin(), recording.end(), [](float v) { return v == 0.0f; }));
}

} // namespace
