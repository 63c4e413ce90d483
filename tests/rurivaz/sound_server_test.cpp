// rurivaz through a real sound server: a private PulseAudio daemon with a
// null sink, SDL's PulseAudio driver in the program, and parec recording
// the sink's monitor. What reaches the monitor must be the stream's
// decoded samples, in order and looping.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/rurivaz/rurivaz_child.h"
#include "tests/rurivaz/sound_server.h"
#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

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
    const std::string why = server.start(c.channels, c.rate, channel_map(c.channels));
    if (!why.empty()) {
        std::printf("skipped: no sound server: %s\n", why.c_str());
        GTEST_SKIP() << "no sound server: " << why;
    }

    expect_monitor_hears_stream_looping(
        server, c.channels, c.rate, channel_map(c.channels), c.name, [&](const std::string& path) {
            return child_spawn(RURIVAZ_BINARY, {{path}, player_env(server)});
        });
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
    const std::string why = server.start(2, 44100, channel_map(2));
    if (!why.empty()) {
        std::printf("skipped: no sound server: %s\n", why.c_str());
        GTEST_SKIP() << "no sound server: " << why;
    }
    expect_unplayable_rates_stay_silent(server, channel_map(2), [&](const std::string& path) {
        return child_spawn(RURIVAZ_BINARY, {{path}, player_env(server)});
    });
}

} // namespace
