/*
 * Runs a private PulseAudio daemon as a child process and compares what its null sink plays with
 * the samples a player was given. SoundServer::start creates the folder, client settings and
 * socket path that client_env then hands to recorder and player alike, so it has to succeed before
 * either is spawned. Both expect_ functions start the recorder first and wait for its first bytes,
 * so that the player's first sample is not missed. In the looping test find_start fixes where the
 * stream begins in the recording, and check_loop judges every frame before and after that point.
 */
#include "tests/rurivaz/sound_server.h"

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

#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Frames at the stream's start that must agree for the recording to be
// aligned with it.
constexpr uint32_t ALIGN_FRAMES = 64;

// What the audio output asks the program for at a time.
constexpr uint32_t AUDIO_BLOCK_FRAMES = 2048;

bool can_connect(const std::string& socket_path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array; snprintf bounds the copy and keeps the terminating zero.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

} // namespace

std::string find_program(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // With <= the last entry is visited too. For "/a:/b" (size 5) the first turn ends at 2 and
    // tries /a, start becomes 3, the second ends at 5 and tries /b, and start 6 stops the loop.
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// The values are built from dir and socket, which are empty until start has filled them. HOME is
// moved as well, so a client does not pick up the user's own PulseAudio settings.
Env SoundServer::client_env() const
{
    return {{"PULSE_SERVER", "unix:" + socket},
            {"PULSE_CLIENTCONFIG", dir + "/client.conf"},
            {"PULSE_RUNTIME_PATH", dir + "/runtime"},
            {"HOME", dir + "/home"}};
}

std::string SoundServer::start(uint32_t channels, uint32_t rate, const std::string& channel_map)
{
    const std::string daemon = find_program("pulseaudio");
    if (daemon.empty())
        return "pulseaudio is not installed";
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeb-pulse-XXXXXX";
    // mkdtemp replaces the X's in place. dir is set only after it succeeds, so the destructor
    // removes nothing but a folder made here.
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
        " channels=" + std::to_string(channels) + " channel_map=" + channel_map + " norewinds=1";
    const std::string protocol =
        "module-native-protocol-unix socket=" + socket + " auth-anonymous=1";
    // With -n only the two modules named here are loaded, and the idle time of -1 keeps the daemon
    // up while no client is connected. Staying in the foreground makes the forked pid the daemon's
    // own, which waitpid and kill rely on.
    std::vector<std::string> args = {daemon,
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--log-target=stderr",
                                     "--load=" + sink,
                                     "--load=" + protocol};
    // The pointers refer to the strings in args, which must therefore stay unchanged until execv.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid = fork();
    if (pid == 0) {
        // A test that dies must not leave a daemon behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The daemon's messages go to the log, which start quotes when the daemon fails to come
        // up.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        setenv("PULSE_RUNTIME_PATH", (dir + "/runtime").c_str(), 1);
        setenv("PULSE_STATE_PATH", (dir + "/state").c_str(), 1);
        setenv("HOME", (dir + "/home").c_str(), 1);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process; the parent notices the end through waitpid.
        _exit(127);
    }
    if (pid < 0)
        return "fork failed";
    const auto deadline = Clock::now() + milliseconds(15000);
    // Being able to connect is the sign of readiness; each turn also looks for an early end, so a
    // daemon that rejects its arguments is reported without waiting out the 15 seconds.
    while (Clock::now() < deadline) {
        if (can_connect(socket))
            return {};
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The process has been reaped and its number may be reused, so the destructor must not
            // signal it.
            pid = -1;
            return "the daemon ended at start-up:\n" + read_file(log);
        }
        usleep(20000);
    }
    // pid stays set here, which leaves stopping the slow daemon to the destructor.
    return "the daemon did not open its socket in time:\n" + read_file(log);
}

SoundServer::~SoundServer()
{
    // The guard also matters after a failed fork: kill with -1 would signal every process the user
    // may signal.
    if (pid > 0) {
        kill(pid, SIGTERM);
        const auto deadline = Clock::now() + milliseconds(5000);
        int status = 0;
        // waitpid both asks whether the daemon has ended and reaps it. After five seconds SIGKILL
        // follows, and that wait may block because the signal cannot be ignored.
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
        // The overload with an error code reports a failed removal instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

Child start_recorder(const SoundServer& server, const std::string& parec, uint32_t channels,
                     uint32_t rate, const std::string& channel_map)
{
    // In this process's byte order: under emulation parec may be of another.
    const char* format =
        std::endian::native == std::endian::big ? "--format=float32be" : "--format=float32le";
    return child_spawn(parec.c_str(),
                       {{"--device=zeb_sink.monitor", format, "--rate=" + std::to_string(rate),
                         "--channels=" + std::to_string(channels), "--channel-map=" + channel_map,
                         "--raw", "--latency-msec=20"},
                        server.client_env()});
}

long find_start(const std::vector<float>& recording, const TestStream& s)
{
    const size_t width = ALIGN_FRAMES * s.channels;
    // Steps by whole frames, so a match cannot begin in the middle of one. In stereo 128 floats
    // must agree exactly, and a match at float 600 returns frame 300. A recording shorter than
    // that yields -1.
    for (size_t at = 0; at + width <= recording.size(); at += s.channels)
        if (std::equal(s.decoded.begin(), s.decoded.begin() + width, recording.begin() + at))
            return static_cast<long>(at / s.channels);
    return -1;
}

bool silent(const float* frame, uint32_t channels)
{
    return std::all_of(frame, frame + channels, [](float v) { return v == 0.0f; });
}

// start must not be negative, since it is cast to size_t. played is also the position in the
// stream: silence does not advance it, so after a pause the stream has to resume exactly where it
// stopped. A stream A B C recorded as 0 A B 0 0 C A 0 with start 1 gives played 4 and gaps 2.
LoopCheck check_loop(const std::vector<float>& recording, const TestStream& s, long start)
{
    LoopCheck check;
    const size_t total = recording.size() / s.channels;
    for (size_t f = 0; f < static_cast<size_t>(start); ++f)
        if (!silent(&recording[f * s.channels], s.channels)) {
            check.failure = "sound before the stream at frame " + std::to_string(f);
            return check;
        }
    bool in_gap = false;
    for (size_t f = static_cast<size_t>(start); f < total; ++f) {
        const float* got = &recording[f * s.channels];
        const float* want = &s.decoded[(check.played % s.frames) * s.channels];
        // Compared with the stream before the test for silence, so a silent frame that belongs to
        // the stream counts as played.
        if (std::equal(got, got + s.channels, want)) {
            ++check.played;
            in_gap = false;
            continue;
        }
        if (!silent(got, s.channels)) {
            check.failure = "frame " + std::to_string(f) + " of the recording (" +
                            std::to_string(check.played) + " into the stream) differs";
            return check;
        }
        // Adds one only at the first frame of a silent run.
        check.gaps += !in_gap;
        in_gap = true;
    }
    return check;
}

namespace
{

// The recorder has taken what reached the monitor; it ends.
void stop_recorder(Child* recorder, int drain_ms)
{
    // Pumps before the signal, so that samples still on their way from the monitor are kept.
    child_pump(recorder, drain_ms);
    if (recorder->pid > 0)
        kill(recorder->pid, SIGTERM);
    child_finish(recorder);
}

} // namespace

void expect_monitor_hears_stream_looping(const SoundServer& server, uint32_t channels,
                                         uint32_t rate, const std::string& channel_map,
                                         const char* name, const SpawnPlayer& spawn)
{
    const std::string parec = find_program("parec");
    ASSERT_FALSE(parec.empty()) << "parec is missing beside the daemon";

    // Noise, so the alignment search cannot lock onto the wrong place;
    // about a second, and a short last frame.
    const uint32_t frames = rate / ZEB_FRAME_SAMPLES * ZEB_FRAME_SAMPLES + 777;
    const TestStream s = make_noise_stream(channels, rate, frames, 80 + channels);

    Child recorder = start_recorder(server, parec, channels, rate, channel_map);
    // The monitor delivers silence while nothing plays, so the first bytes show that the recorder
    // is attached.
    ASSERT_TRUE(child_wait_for(&recorder, [&] { return !recorder.out.empty(); }))
        << "parec recorded nothing: " << recorder.err;

    const size_t frame_bytes = channels * sizeof(float);
    const auto started = Clock::now();
    Child player = spawn(s.path);

    // Until a whole pass and the step into the next are in the recording.
    long start = -1;
    auto heard = started;
    const auto deadline = Clock::now() + CHILD_TIMEOUT;
    bool enough = false;
    while (!enough && Clock::now() < deadline && !player.exited) {
        // Emptying the player's pipes as well keeps its progress output from filling them and
        // blocking it.
        child_pump(&player, 0);
        // Short turns while searching keep the measured time of the first sound close; later turns
        // can be longer.
        child_pump(&recorder, start < 0 ? 2 : 20);
        if (start < 0) {
            start = find_start(as_floats(recorder.out), s);
            heard = Clock::now();
        }
        // Counted in frames of the stream, not of the recording: pauses
        // where the program was late on a busy machine do not count.
        enough = start >= 0 &&
                 recorder.out.size() / frame_bytes >=
                     static_cast<size_t>(start) + frames + 2 * AUDIO_BLOCK_FRAMES &&
                 check_loop(as_floats(recorder.out), s, start).played >=
                     static_cast<uint64_t>(frames) + 2 * AUDIO_BLOCK_FRAMES;
    }
    EXPECT_TRUE(enough) << "recorded " << recorder.out.size() / frame_bytes << " frames, stream "
                        << (start < 0 ? "not found" : "found at " + std::to_string(start));
    ASSERT_TRUE(child_send(&player, "q"));
    EXPECT_EQ(child_finish(&player), 0);
    EXPECT_EQ(player.err, "");
    stop_recorder(&recorder, 200);
    // Has to come before check_loop, which cannot take a start of -1.
    ASSERT_GE(start, 0) << "the stream never reached the sink";

    std::printf(
        "%s: first sample on the monitor %lld ms after the program started\n", name,
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(heard - started).count()));

    // Checks the whole recording again, since it now includes the end of playback and the silence
    // after it.
    const LoopCheck check = check_loop(as_floats(recorder.out), s, start);
    ASSERT_EQ(check.failure, "");
    // More matched frames than the stream holds means that it wrapped round to its beginning.
    EXPECT_GE(check.played, static_cast<uint64_t>(frames) + AUDIO_BLOCK_FRAMES);
    std::printf("%s: %llu frames played bit for bit, %zu pauses (the last is the end)\n", name,
                static_cast<unsigned long long>(check.played), check.gaps);
}

void expect_unplayable_rates_stay_silent(const SoundServer& server, const std::string& channel_map,
                                         const SpawnPlayer& spawn)
{
    const std::string parec = find_program("parec");
    ASSERT_FALSE(parec.empty()) << "parec is missing beside the daemon";
    Child recorder = start_recorder(server, parec, 2, 44100, channel_map);
    ASSERT_TRUE(child_wait_for(&recorder, [&] { return !recorder.out.empty(); }))
        << "parec recorded nothing: " << recorder.err;
    // One recorder runs across both rates, so the single check at the end covers both players.
    for (uint32_t rate : {1u, uint32_t{ZEB_MAX_SAMPLE_RATE}}) {
        const TestStream s = make_noise_stream(2, rate, 2 * ZEB_FRAME_SAMPLES, 90);
        Child player = spawn(s.path);
        EXPECT_TRUE(child_wait_for(&player, [&] {
            return player.out.find("Controls:") != std::string::npos;
        })) << rate;
        // Leaves time for any sound or progress line to appear before q is sent.
        child_pump(&player, 300);
        ASSERT_TRUE(child_send(&player, "q"));
        EXPECT_EQ(child_finish(&player), 0) << rate;
        // Progress lines begin with a carriage return, so its absence shows that none was drawn.
        EXPECT_EQ(player.out.find('\r'), std::string::npos) << "progress at " << rate;
        EXPECT_EQ(player.err, "") << rate;
    }
    stop_recorder(&recorder, 100);
    const std::vector<float> recording = as_floats(recorder.out);
    // all_of is true for an empty recording; the wait for the recorder's first bytes above is what
    // gives this check something to examine.
    EXPECT_TRUE(std::all_of(recording.begin(), recording.end(), [](float v) { return v == 0.0f; }));
}
