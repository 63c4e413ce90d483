// rurivaz.exe under Wine, driven from outside as a user would drive it:
// its messages and statuses, keys through a pipe and through a console
// (a pseudo-terminal, which Wine turns into a Windows console), and sound
// through Wine's PulseAudio driver into a private daemon, recorded from
// the sink's monitor and compared with the decoded stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "tests/rurivaz/rurivaz_child.h"
#include "tests/rurivaz/sound_server.h"
#include "tests/support/stream_builder.h"

namespace
{

// Wine's audio drivers, all of them: without them Windows has no output
// device, which is how a machine without sound looks to the program.
const char* const WITHOUT_SOUND = "winepulse.drv,winealsa.drv,wineoss.drv=d";
// Only the PulseAudio one, so a sound server elsewhere cannot step in.
const char* const THROUGH_PULSE = "winealsa.drv,wineoss.drv=d";

Child spawn_exe(std::vector<std::string> args, Env env, Stdin in = Stdin::Pipe)
{
    args.insert(args.begin(), ZEB_WINDOWS_RURIVAZ);
    ChildOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.in = in;
    return child_spawn(ZEB_WINE_RUN, options);
}

Env without_sound()
{
    return {{"WINEDLLOVERRIDES", WITHOUT_SOUND}};
}

// Processor time the process has used, in clock ticks, or -1.
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = -1, stime = -1;
    // After the name: state is field 3; utime and stime are 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            utime = std::stol(field);
        if (n == 15)
            stime = std::stol(field);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Text a console shows, without the escape sequences Wine's console
// writes to the terminal around it.
std::string shown_text(const std::string& raw)
{
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\x1b') {
            text += raw[i];
            continue;
        }
        if (i + 1 < raw.size() && raw[i + 1] == '[') {
            i += 2;
            while (i < raw.size() && !(raw[i] >= '@' && raw[i] <= '~'))
                ++i;
        } else {
            ++i;
        }
    }
    return text;
}

// Takes what the child writes for the whole time given, or until it ends.
void pump_for(Child* child, std::chrono::milliseconds time)
{
    const auto until = std::chrono::steady_clock::now() + time;
    while (!child->exited && std::chrono::steady_clock::now() < until)
        child_pump(child, 50);
}

// Pumps until the child has used no processor time for a while: started
// up and waiting, for a key say. Bounded by CHILD_TIMEOUT.
void pump_until_idle(Child* child)
{
    const auto deadline = std::chrono::steady_clock::now() + CHILD_TIMEOUT;
    long ticks = cpu_ticks(child->pid);
    int quiet_turns = 0;
    while (!child->exited && quiet_turns < 8 && std::chrono::steady_clock::now() < deadline) {
        pump_for(child, std::chrono::milliseconds(100));
        const long now = cpu_ticks(child->pid);
        quiet_turns = now == ticks ? quiet_turns + 1 : 0;
        ticks = now;
    }
}

struct MessageCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string err = ""; // the reason beside the program's own line
};

class WindowsMessages : public testing::TestWithParam<MessageCase>
{
};

TEST_P(WindowsMessages, SameTextAndStatusAsElsewhere)
{
    const MessageCase& c = GetParam();
    Child child = spawn_exe(c.args, without_sound());
    EXPECT_EQ(child_finish(&child), c.status);
    EXPECT_EQ(child.out, c.out);
    EXPECT_EQ(child.err, c.err);
}

// The help says how this system's program ends, not SDL's variables.
TEST(WindowsMessages, HelpTellsKeysAndStatuses)
{
    Child child = spawn_exe({"--help"}, without_sound());
    EXPECT_EQ(child_finish(&child), 0);
    EXPECT_EQ(child.out.rfind("Usage: rurivaz <file.zeb>\n\n", 0), 0u) << child.out;
    EXPECT_NE(child.out.find("  q    quit\n"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("130  Ctrl+C or Ctrl+Break"), std::string::npos) << child.out;
    EXPECT_EQ(child.out.find("SDL_"), std::string::npos) << child.out;
    EXPECT_EQ(child.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsMessages,
    testing::Values(MessageCase{"NoArgument", {}, "Usage: rurivaz <file.zeb>\n", 1},
                    MessageCase{"Version", {"--version"}, "rurivaz " RURIVAZ_VERSION "\n", 0},
                    MessageCase{"MissingFile",
                                {"/nonexistent/none.zeb"},
                                "Failed to load /nonexistent/none.zeb\n",
                                1,
                                "rurivaz: /nonexistent/none.zeb: No such file or directory\n"}),
    [](const testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// No sound device: nothing is said about it, no progress line is drawn,
// keys from the pipe still work and q ends the program with status 0.
TEST(WindowsKeys, PipedKeysWithoutDeviceStaySilentAndQuit)
{
    const TestStream s = make_noise_stream(2, 44100, 3 * FRAME_SAMPLES, 7);
    Child child = spawn_exe({s.path}, without_sound());
    ASSERT_TRUE(child_wait_for(&child, [&] {
        return child.out.find("Controls:") != std::string::npos;
    })) << child.err;
    // Keys that do nothing here, upper case among them, and no Enter.
    ASSERT_TRUE(child_send(&child, "xcQX"));
    pump_for(&child, std::chrono::milliseconds(500));
    EXPECT_FALSE(child.exited) << "ended before q";
    ASSERT_TRUE(child_send(&child, "q"));
    EXPECT_EQ(child_finish(&child), 0);
    EXPECT_EQ(child.out, summary_line(s.path, 2, 44100, s.frames, 0) + controls_line() + "\n");
    EXPECT_EQ(child.err, "");
}

// A file name outside any one code page (Cyrillic and CJK) opens, and
// the summary prints it unchanged, as its UTF-8 bytes.
TEST(WindowsFiles, NamesOutsideTheCodePageOpenAndPrintUnchanged)
{
    const TestStream s = make_noise_stream(1, 8000, FRAME_SAMPLES, 13);
    const std::string path = s.path + "-жук-音.zeb";
    ASSERT_EQ(std::rename(s.path.c_str(), path.c_str()), 0);
    Child child = spawn_exe({path}, without_sound());
    ASSERT_TRUE(child_wait_for(&child, [&] {
        return child.out.find("Controls:") != std::string::npos;
    })) << child.out;
    ASSERT_TRUE(child_send(&child, "q"));
    EXPECT_EQ(child_finish(&child), 0);
    EXPECT_EQ(child.out, summary_line(path, 1, 8000, s.frames, 0) + controls_line() + "\n");
    std::remove(path.c_str());
}

// Input that ends is no q: the program waits on, costing no processor
// time, until something else ends it.
TEST(WindowsKeys, EndedInputKeepsWaitingIdle)
{
    const TestStream s = make_noise_stream(1, 8000, FRAME_SAMPLES, 8);
    Child child = spawn_exe({s.path}, without_sound(), Stdin::DevNull);
    ASSERT_TRUE(child_wait_for(&child, [&] {
        return child.out.find("Controls:") != std::string::npos;
    })) << child.err;
    pump_until_idle(&child);
    const long before = cpu_ticks(child.pid);
    const auto since = std::chrono::steady_clock::now();
    pump_for(&child, std::chrono::milliseconds(2000));
    const long after = cpu_ticks(child.pid);
    const double wall_ticks =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count() *
        static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_FALSE(child.exited) << "ended when its input did";
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    // A loop that spun on the ended input would use the whole wall time.
    EXPECT_LT(static_cast<double>(after - before), 0.25 * wall_ticks);
    kill(child.pid, SIGKILL);
    EXPECT_EQ(child_finish(&child), 1000 + SIGKILL);
}

// Wine turns an interrupt from outside into the console's Ctrl+C event,
// which ends the program as SIGINT does elsewhere.
TEST(WindowsKeys, InterruptEndsWithStatus130)
{
    const TestStream s = make_noise_stream(2, 44100, FRAME_SAMPLES, 9);
    Child child = spawn_exe({s.path}, without_sound());
    ASSERT_TRUE(child_wait_for(&child, [&] {
        return child.out.find("Controls:") != std::string::npos;
    })) << child.err;
    // Before its handler is in place, Wine's default one would end it.
    pump_until_idle(&child);
    kill(child.pid, SIGINT);
    EXPECT_EQ(child_finish(&child), 130);
    EXPECT_EQ(child.out, summary_line(s.path, 2, 44100, s.frames, 0) + controls_line() + "\n");
    EXPECT_EQ(child.err, "");
}

// The speaker positions the Windows output gives each channel count, as
// Wine's PulseAudio driver names them.
std::string windows_channel_map(uint32_t channels)
{
    switch (channels) {
    case 2: return "front-left,front-right";
    case 6: return "front-left,front-right,front-center,lfe,rear-left,rear-right";
    case 8:
        return "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right";
    default: return {};
    }
}

Env through_pulse(const SoundServer& server)
{
    Env env = server.client_env();
    env.push_back({"WINEDLLOVERRIDES", THROUGH_PULSE});
    return env;
}

struct ConsoleCase {
    const char* name;
    std::string keys; // sent after a key the program must ignore and not echo
    int status;
};

class WindowsConsole : public testing::TestWithParam<ConsoleCase>
{
};

// Keys typed into the console act one at a time, with no Enter and no
// echo; Ctrl+C typed there ends the program as SIGINT does elsewhere.
TEST_P(WindowsConsole, SingleKeysWithoutEchoOrEnter)
{
    const ConsoleCase& c = GetParam();
    // Playing, so that the first progress line tells that the key read is
    // reached: the audio output's start under Wine may take seconds, and a
    // key typed before the read is echoed, Ctrl+C before it ends the
    // program the system's way, as a terminal does elsewhere.
    SoundServer server;
    const std::string why = server.start(2, 44100, windows_channel_map(2));
    if (!why.empty()) {
        std::printf("skipped: no sound server: %s\n", why.c_str());
        GTEST_SKIP() << "no sound server: " << why;
    }
    const TestStream s = make_noise_stream(2, 44100, 4 * FRAME_SAMPLES, 10);
    Child child = spawn_exe({s.path}, through_pulse(server), Stdin::Pty);
    ASSERT_TRUE(child_wait_for(&child, [&] {
        const std::string shown = shown_text(child.out);
        const size_t controls = shown.find("quit");
        return controls != std::string::npos && shown.find("sec", controls) != std::string::npos;
    })) << child.out;
    pump_for(&child, std::chrono::milliseconds(300));
    // Found nowhere else in what the console shows.
    ASSERT_TRUE(child_send(&child, "#"));
    pump_for(&child, std::chrono::milliseconds(500));
    EXPECT_FALSE(child.exited) << "ended on an unknown key";
    ASSERT_TRUE(child_send(&child, c.keys));
    EXPECT_EQ(child_finish(&child), c.status);
    EXPECT_EQ(shown_text(child.out).find('#'), std::string::npos) << "echoed: " << child.out;
}

INSTANTIATE_TEST_SUITE_P(Keys, WindowsConsole,
                         testing::Values(ConsoleCase{"Quit", "q", 0},
                                         ConsoleCase{"CtrlC", "\x03", 130}),
                         [](const testing::TestParamInfo<ConsoleCase>& info) {
                             return std::string(info.param.name);
                         });

struct ServerCase {
    const char* name;
    uint32_t channels;
    uint32_t rate;
};

class WindowsSoundServer : public testing::TestWithParam<ServerCase>
{
};

TEST_P(WindowsSoundServer, MonitorHearsTheStreamLooping)
{
    const ServerCase& c = GetParam();
    const std::string map = windows_channel_map(c.channels);
    SoundServer server;
    const std::string why = server.start(c.channels, c.rate, map);
    if (!why.empty()) {
        std::printf("skipped: no sound server: %s\n", why.c_str());
        GTEST_SKIP() << "no sound server: " << why;
    }
    expect_monitor_hears_stream_looping(
        server, c.channels, c.rate, map, c.name,
        [&](const std::string& path) { return spawn_exe({path}, through_pulse(server)); });
}

INSTANTIATE_TEST_SUITE_P(Layouts, WindowsSoundServer,
                         testing::Values(ServerCase{"Stereo44100", 2, 44100},
                                         ServerCase{"FivePointOne48000", 6, 48000},
                                         ServerCase{"SevenPointOne32000", 8, 32000}),
                         [](const testing::TestParamInfo<ServerCase>& info) {
                             return std::string(info.param.name);
                         });

// Each callback fills AUDIO_OUTPUT_FRAMES (2048) frames and draws one
// progress line: the k-th line shows k blocks of 2048 frames played.
TEST(WindowsSoundServerBlocks, EveryCallbackIsForBlocksOf2048Frames)
{
    constexpr uint32_t RATE = 44100;
    constexpr double BLOCK_SECONDS = 2048.0 / RATE;
    const std::string map = windows_channel_map(2);
    SoundServer server;
    const std::string why = server.start(2, RATE, map);
    if (!why.empty()) {
        std::printf("skipped: no sound server: %s\n", why.c_str());
        GTEST_SKIP() << "no sound server: " << why;
    }
    // Longer than the lines looked at, so that none comes from a new pass.
    const TestStream s = make_noise_stream(2, RATE, 60 * FRAME_SAMPLES, 12);
    Child child = spawn_exe({s.path}, through_pulse(server));
    constexpr size_t LINES = 30;
    const auto lines = [&] {
        return static_cast<size_t>(std::count(child.out.begin(), child.out.end(), '\r'));
    };
    ASSERT_TRUE(child_wait_for(&child, [&] { return lines() > LINES; })) << child.out;
    ASSERT_TRUE(child_send(&child, "q"));
    EXPECT_EQ(child_finish(&child), 0);
    size_t at = child.out.find('\r');
    for (size_t k = 1; k <= LINES && at != std::string::npos; ++k) {
        const double shown = std::atof(child.out.c_str() + at + 1);
        EXPECT_NEAR(shown, k * BLOCK_SECONDS, 0.0051) << "progress line " << k;
        at = child.out.find('\r', at + 1);
    }
}

// The last position the progress lines show, or -1 before the first.
double last_shown(const std::string& out)
{
    const size_t at = out.rfind('\r');
    return at == std::string::npos || out.find('/', at) == std::string::npos
               ? -1.0
               : std::atof(out.c_str() + at + 1);
}

// Keys from a pipe move the play position while it plays: c forward by 48
// frames (5.57 s at 44100 Hz), x back to the start.
TEST(WindowsSoundServerBlocks, PipedKeysSeekWhilePlaying)
{
    constexpr uint32_t RATE = 44100;
    const std::string map = windows_channel_map(2);
    SoundServer server;
    const std::string why = server.start(2, RATE, map);
    if (!why.empty()) {
        std::printf("skipped: no sound server: %s\n", why.c_str());
        GTEST_SKIP() << "no sound server: " << why;
    }
    const TestStream s = make_noise_stream(2, RATE, 80 * FRAME_SAMPLES, 14);
    Child child = spawn_exe({s.path}, through_pulse(server));
    ASSERT_TRUE(child_wait_for(&child, [&] { return last_shown(child.out) > 0; })) << child.out;
    ASSERT_TRUE(child_send(&child, "c"));
    ASSERT_TRUE(child_wait_for(&child, [&] { return last_shown(child.out) >= 5.5; }))
        << child.out.substr(child.out.size() > 200 ? child.out.size() - 200 : 0);
    EXPECT_LT(last_shown(child.out), 8.0);
    ASSERT_TRUE(child_send(&child, "x"));
    ASSERT_TRUE(child_wait_for(&child, [&] { return last_shown(child.out) < 1.0; }));
    ASSERT_TRUE(child_send(&child, "q"));
    EXPECT_EQ(child_finish(&child), 0);
    EXPECT_EQ(child.err, "");
}

TEST(WindowsSoundServerRates, UnplayableRatesStaySilentAndQuit)
{
    SoundServer server;
    const std::string map = windows_channel_map(2);
    const std::string why = server.start(2, 44100, map);
    if (!why.empty()) {
        std::printf("skipped: no sound server: %s\n", why.c_str());
        GTEST_SKIP() << "no sound server: " << why;
    }
    expect_unplayable_rates_stay_silent(server, map, [&](const std::string& path) {
        return spawn_exe({path}, through_pulse(server));
    });
}

} // namespace

namespace
{

// Starts of the sound bursts in a recording: runs of sound after at least
// `min_gap` frames of near silence (a resampler rings a little around
// each edge; a late program leaves shorter gaps, which do not count).
std::vector<size_t> burst_starts(const std::vector<float>& recording, uint32_t channels,
                                 size_t min_gap)
{
    std::vector<size_t> starts;
    size_t quiet = min_gap;
    for (size_t f = 0; f < recording.size() / channels; ++f) {
        bool loud = false;
        for (uint32_t c = 0; c < channels; ++c)
            loud = loud || std::fabs(recording[f * channels + c]) > 1e-3f;
        if (loud && quiet >= min_gap)
            starts.push_back(f);
        quiet = loud ? 0 : quiet + 1;
    }
    return starts;
}

// A stream at half the device's rate: the system converts it, and what the
// device plays lasts as long as the stream says. Half a second of noise and
// half a second of silence at 22050 Hz must come back every 44100 frames of
// the 44100 Hz sink.
TEST(WindowsSoundServerRates, OtherRatesAreConvertedAndKeepTheirDuration)
{
    constexpr uint32_t STREAM_RATE = 22050;
    constexpr uint32_t SINK_RATE = 44100;
    constexpr uint32_t HALF = STREAM_RATE / 2;
    const std::string map = windows_channel_map(2);
    SoundServer server;
    const std::string why = server.start(2, SINK_RATE, map);
    if (!why.empty()) {
        std::printf("skipped: no sound server: %s\n", why.c_str());
        GTEST_SKIP() << "no sound server: " << why;
    }
    const std::string parec = find_program("parec");
    ASSERT_FALSE(parec.empty()) << "parec is missing beside the daemon";
    std::vector<int16_t> pcm = make_signal(Signal::WhiteNoise, HALF, 2, 11);
    pcm.resize(2 * 2 * HALF, 0);
    const std::string path = write_temp_file(encode_pcm(pcm, 2, STREAM_RATE));

    Child recorder = start_recorder(server, parec, 2, SINK_RATE, map);
    ASSERT_TRUE(child_wait_for(&recorder, [&] { return !recorder.out.empty(); }))
        << "parec recorded nothing: " << recorder.err;
    Child player = spawn_exe({path}, through_pulse(server));
    // Three bursts: two whole periods between their starts.
    std::vector<size_t> starts;
    const auto deadline = std::chrono::steady_clock::now() + CHILD_TIMEOUT;
    while (starts.size() < 3 && std::chrono::steady_clock::now() < deadline && !player.exited) {
        child_pump(&player, 0);
        child_pump(&recorder, 50);
        starts = burst_starts(as_floats(recorder.out), 2, SINK_RATE / 8);
    }
    ASSERT_TRUE(child_send(&player, "q"));
    EXPECT_EQ(child_finish(&player), 0);
    EXPECT_EQ(player.err, "");
    if (recorder.pid > 0)
        kill(recorder.pid, SIGTERM);
    child_finish(&recorder);
    ASSERT_GE(starts.size(), 3u) << "bursts heard: " << starts.size();
    for (size_t i = 1; i < 3; ++i) {
        const double period = static_cast<double>(starts[i] - starts[i - 1]);
        EXPECT_NEAR(period, SINK_RATE, SINK_RATE / 100.0) << "period " << i;
        std::printf("period %zu: %.0f frames of the sink\n", i, period);
    }
}

} // namespace
