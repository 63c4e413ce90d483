// The plugin as a user meets it: GStreamer's own programs (gst-inspect-1.0,
// gst-launch-1.0, gst-discoverer-1.0, gst-play-1.0) on real files, against
// zebtool's decodes and encodes of the same material.
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zeb/zeb.h>

#include "gst_test_support.h"

namespace
{

// Whether `text` holds `part`, or a match of `pattern`; the text goes into
// the failure message.
testing::AssertionResult holds(const std::string& text, const std::string& part)
{
    if (text.find(part) != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << part << "\" is not in:\n" << text;
}

testing::AssertionResult matches(const std::string& text, const std::string& pattern)
{
    if (std::regex_search(text, std::regex(pattern)))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "nothing matches " << pattern << " in:\n" << text;
}

std::string launch_line(const std::string& pipeline)
{
    return "gst-launch-1.0 -q " + pipeline;
}

// Runs a gst-launch-1.0 pipeline; its words as the shell splits them.
RunResult launch(const std::string& pipeline)
{
    return run_shell(launch_line(pipeline));
}

TEST(Inspect, ListsTheElementsAndTheTypefinder)
{
    const RunResult inspect = run_program({"gst-inspect-1.0", "zeb"});
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    for (const char* line :
         {"zebparse: ZEB stream parser", "zebdec: ZEB audio decoder", "zebenc: ZEB audio encoder",
          "audio/x-zeb: zeb", "3 elements", "1 typefinders"})
        EXPECT_TRUE(holds(inspect.out, line));
    EXPECT_TRUE(matches(inspect.out, "Version +" ZEB_TEST_VERSION "\n"));
    // The project's licence in GStreamer's words, and no program's name
    // for an origin.
    EXPECT_TRUE(matches(inspect.out, "License +BSD\n"));
    EXPECT_TRUE(matches(inspect.out, "Origin URL +Unknown package origin\n"));

    const RunResult encoder = run_program({"gst-inspect-1.0", "zebenc"});
    ASSERT_EQ(encoder.status, 0) << encoder.err;
    for (const char* level : {"(0): fast", "(1): default", "(2): best"})
        EXPECT_TRUE(holds(encoder.out, level));
    EXPECT_TRUE(holds(encoder.out, "Default: 1, \"default\""));
}

struct DecodeCase {
    const char* name;
    uint32_t channels;
    uint32_t rate;
    double seconds; // 0: the demo stream
    // Damage done to the encoded stream: cut to this many bytes (0: not),
    // and one byte changed at this offset (0: none).
    uint64_t cut_to;
    uint64_t flip_at;
};

std::string decode_case_stream(const DecodeCase& c)
{
    std::string path = DEMO_STREAM;
    if (c.seconds > 0)
        path = zebtool_encode(make_wav(c.name, c.channels, c.rate, c.seconds), c.name);
    if (c.cut_to == 0 && c.flip_at == 0)
        return path;
    std::string bytes = read_file(path);
    if (c.cut_to > 0)
        bytes.resize(c.cut_to);
    if (c.flip_at > 0)
        bytes[c.flip_at] = static_cast<char>(bytes[c.flip_at] ^ 0x5a);
    const std::string damaged = scratch_dir() + "/" + c.name + "-damaged.zeb";
    write_file(damaged, bytes);
    return damaged;
}

class Decode : public testing::TestWithParam<DecodeCase>
{
};

// What decodebin and playbin write is what zebtool decode writes: one
// pass, as far as the frames decode.
TEST_P(Decode, EqualsZebtoolDecode)
{
    const std::string stream = decode_case_stream(GetParam());
    const std::string expected = zebtool_decode_raw(stream);
    ASSERT_FALSE(expected.empty());
    const std::string out = scratch_dir() + "/" + GetParam().name + ".gst.raw";
    const std::string to_file =
        "audioconvert ! audio/x-raw,format=S16LE ! filesink location=" + shell_quote(out);

    const RunResult decodebin =
        launch("filesrc location=" + shell_quote(stream) + " ! decodebin ! " + to_file);
    ASSERT_EQ(decodebin.status, 0) << decodebin.out << decodebin.err;
    EXPECT_EQ(decodebin.err, "");
    EXPECT_TRUE(read_file(out) == expected)
        << "decodebin wrote " << read_file(out).size() << " bytes of " << expected.size();

    unlink(out.c_str());
    const RunResult playbin =
        launch("playbin uri=file://" + shell_quote(stream) + " video-sink=fakesink audio-sink=" +
               shell_quote("audioconvert ! audio/x-raw,format=S16LE ! "
                           "filesink location=" +
                           out));
    ASSERT_EQ(playbin.status, 0) << playbin.out << playbin.err;
    EXPECT_TRUE(read_file(out) == expected)
        << "playbin wrote " << read_file(out).size() << " bytes of " << expected.size();
}

constexpr uint64_t SLOT2 = ZEB_MAX_FRAME_BYTES(2);
constexpr uint64_t SLOT3 = ZEB_MAX_FRAME_BYTES(3);

const DecodeCase DECODE_CASES[] = {
    {"demo", 2, 44100, 0, 0, 0},
    {"mono", 1, 8000, 1.3, 0, 0},
    {"stereo", 2, 11025, 1.1, 0, 0},
    {"three", 3, 22050, 0.9, 0, 0},
    {"four", 4, 16000, 0.7, 0, 0},
    {"five", 5, 32000, 0.5, 0, 0},
    {"six", 6, 48000, 0.4, 0, 0},
    {"seven", 7, 24000, 0.6, 0, 0},
    {"eight", 8, 96000, 0.2, 0, 0},
    // A frame cut in the middle ends the pass before it.
    {"cut_in_a_frame", 2, 44100, 0, ZEB_HEADER_BYTES + 3 * SLOT2 + 700, 0},
    // A stream that ends where a frame ends.
    {"cut_at_a_frame", 2, 44100, 0, ZEB_HEADER_BYTES + 5 * SLOT2, 0},
    // Frame 4 names another channel count: the pass ends there, though
    // the frames after it are whole.
    {"wrong_channels", 3, 22050, 1.9, 0, ZEB_HEADER_BYTES + 4 * SLOT3},
    // A sample count no frame can hold, in frame 2.
    {"wrong_count", 2, 44100, 0, 0, ZEB_HEADER_BYTES + 2 * SLOT2 + 4},
    // Damage inside the slices decodes, to other samples.
    {"damaged_slices", 2, 44100, 0, 0, ZEB_HEADER_BYTES + 3 * SLOT2 + 1000},
    // The parser hands frames in runs of 16 slots: the pass ends within
    // the second run, and one cut short ends it at the run's last slot.
    {"wrong_channels_in_the_second_run", 2, 44100, 2.9, 0, ZEB_HEADER_BYTES + 19 * SLOT2},
    {"cut_in_a_runs_last_frame", 1, 44100, 2.9, ZEB_HEADER_BYTES + 31 * ZEB_MAX_FRAME_BYTES(1) + 90,
     0},
};

INSTANTIATE_TEST_SUITE_P(Streams, Decode, testing::ValuesIn(DECODE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The bit rate the format fixes, worked out here from the layout: a full
// frame is 8 + 2064 bytes per channel for 5120 samples per channel, so
// bits per second are that times 8 times the rate over 5120, rounded.
std::string bitrate_of(uint32_t channels, uint32_t rate)
{
    const uint64_t bits = (8 + 2064 * uint64_t{channels}) * 8 * rate;
    return std::to_string((bits + 2560) / 5120);
}

TEST(Discoverer, ShowsTheDurationThatTheStreamSeeksAndItsCodec)
{
    struct Case {
        std::string path;
        const char* duration;
        std::string bitrate;
    };
    const std::string three = zebtool_encode(make_wav("discover", 3, 22050, 1.7), "discover");
    // The count a writer that could not seek back leaves: the frames tell.
    std::string bytes = read_file(three);
    bytes.replace(4, 4, "\xff\xff\xff\xff");
    const std::string unknown = scratch_dir() + "/unknown-count.zeb";
    write_file(unknown, bytes);
    // Cut inside the fourth frame: three frames play, but the length is the
    // header's, as zebtool, the player and every binding give it (the
    // decoder warns that the pass ends short).
    const std::string cut = scratch_dir() + "/cut.zeb";
    write_file(cut, read_file(DEMO_STREAM).substr(0, ZEB_HEADER_BYTES + 3 * SLOT2 + 700));
    const Case cases[] = {
        {DEMO_STREAM, "Duration: 0:00:16.000000000", bitrate_of(2, 44100)},
        {three, "Duration: 0:00:01.700000000", bitrate_of(3, 22050)},
        {unknown, "Duration: 0:00:01.700000000", bitrate_of(3, 22050)},
        {cut, "Duration: 0:00:16.000000000", bitrate_of(2, 44100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const RunResult found = run_program({"gst-discoverer-1.0", "-v", c.path});
        ASSERT_EQ(found.status, 0) << found.err;
        EXPECT_TRUE(holds(found.out, c.duration));
        EXPECT_TRUE(holds(found.out, "Seekable: yes"));
        EXPECT_TRUE(holds(found.out, "audio/x-zeb"));
        EXPECT_TRUE(holds(found.out, "audio codec: ZEB\n"));
        EXPECT_TRUE(holds(found.out, "nominal bitrate: " + c.bitrate + "\n"));
        EXPECT_TRUE(holds(found.out, "Bitrate: " + c.bitrate + "\n"));
    }
}

struct EncodeInput {
    const char* name;
    uint32_t channels;
    uint32_t rate;
    double seconds;
};

class Encode : public testing::TestWithParam<std::tuple<EncodeInput, const char*>>
{
};

std::string encode_pipeline(const std::string& wav, const char* level, const std::string& sink)
{
    return "filesrc location=" + shell_quote(wav) +
           " ! wavparse ! audioconvert ! zebenc level=" + level + " ! " + sink;
}

// Into a file, the header's count written at the end: zebtool's bytes.
// Into a pipe the count stays unknown, and the frames are the same.
TEST_P(Encode, WritesZebtoolsBytes)
{
    const auto& [input, level] = GetParam();
    const std::string name = std::string(input.name) + "-" + level;
    const std::string wav = make_wav(name, input.channels, input.rate, input.seconds);
    const std::string expected = read_file(zebtool_encode(wav, name, level));
    ASSERT_GT(expected.size(), ZEB_HEADER_BYTES);

    const std::string file = scratch_dir() + "/" + name + ".gst.zeb";
    const RunResult to_file =
        launch(encode_pipeline(wav, level, "filesink location=" + shell_quote(file)));
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_TRUE(read_file(file) == expected)
        << read_file(file).size() << " bytes against zebtool's " << expected.size();

    const std::string piped = scratch_dir() + "/" + name + ".piped.zeb";
    const RunResult to_pipe = run_shell(launch_line(encode_pipeline(wav, level, "fdsink fd=1")) +
                                        " | cat > " + shell_quote(piped));
    ASSERT_EQ(to_pipe.status, 0) << to_pipe.err;
    const std::string stream = read_file(piped);
    ASSERT_EQ(stream.size(), expected.size());
    EXPECT_EQ(stream.substr(0, 8), std::string("zebf\xff\xff\xff\xff", 8));
    EXPECT_TRUE(stream.substr(8) == expected.substr(8));
    // And it plays, to the same samples, through zebtool and GStreamer.
    const std::string samples = zebtool_decode_raw(file);
    EXPECT_TRUE(zebtool_decode_raw(piped) == samples);
    const std::string out = piped + ".raw";
    const RunResult played =
        run_shell("cat " + shell_quote(piped) + " | " +
                  launch_line("fdsrc fd=0 ! decodebin ! filesink location=" + shell_quote(out)));
    ASSERT_EQ(played.status, 0) << played.err;
    EXPECT_TRUE(read_file(out) == samples);
}

const EncodeInput ENCODE_INPUTS[] = {
    {"stereo", 2, 44100, 2.3},
    {"mono", 1, 8000, 0.4},
    {"six", 6, 48000, 0.5},
};
const char* const LEVELS[] = {"fast", "default", "best"};

INSTANTIATE_TEST_SUITE_P(
    Levels, Encode, testing::Combine(testing::ValuesIn(ENCODE_INPUTS), testing::ValuesIn(LEVELS)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
    });

// The positions gst-play-1.0 has shown of the demo stream, in tenths of a
// second, in the order shown.
std::vector<int> shown_positions(const std::string& screen)
{
    std::vector<int> tenths;
    const std::string tail = " / 0:00:16.0";
    for (size_t at = screen.find(tail); at != std::string::npos; at = screen.find(tail, at + 1)) {
        // H:MM:SS.T before it.
        if (at < 9 || screen[at - 2] != '.' || screen[at - 5] != ':')
            continue;
        const int seconds = std::stoi(screen.substr(at - 4, 2));
        const int minutes = std::stoi(screen.substr(at - 7, 2));
        tenths.push_back((minutes * 60 + seconds) * 10 + (screen[at - 1] - '0'));
    }
    return tenths;
}

// gst-play-1.0 on a terminal of its own, its sound into a fake sink that
// keeps to the clock: it shows the stream's length, plays in real time,
// seeks back on the left arrow and quits on q.
TEST(Play, PlaysInRealTimeSeeksAndQuitsOnItsKey)
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execlp("gst-play-1.0", "gst-play-1.0", "--audiosink=fakesink sync=true", DEMO_STREAM,
               static_cast<char*>(nullptr));
        _exit(127);
    }
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    std::string screen;
    // Reads until `pattern` shows up on the screen (from `from`) or time is
    // up; at least once, for up to a tenth of a second.
    auto wait_for = [&](const std::string& pattern, size_t from, int seconds) {
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            pollfd fd{master, POLLIN, 0};
            if (poll(&fd, 1, 100) > 0) {
                char chunk[512];
                const ssize_t got = read(master, chunk, sizeof chunk);
                if (got <= 0)
                    return std::string::npos;
                screen.append(chunk, static_cast<size_t>(got));
            }
            const size_t at = screen.find(pattern, from);
            if (at != std::string::npos || Clock::now() >= until)
                return at;
        }
    };
    // Shown every tenth of a second, or less often on a loaded machine.
    auto played_tenths = [&] {
        const std::vector<int> shown = shown_positions(screen);
        return shown.empty() ? -1 : *std::max_element(shown.begin(), shown.end());
    };
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (played_tenths() < 15 && Clock::now() < give_up)
        wait_for("\n\n\n\n", screen.size(), 0);
    ASSERT_GE(played_tenths(), 15) << screen;
    // A second and a half of playing took at least that long: the clock is real.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1500));
    const size_t before_key = screen.size();
    ASSERT_EQ(write(master, "\033[D", 3), 3);
    // Playing never goes back by itself: a position before the one the key
    // came at is the seek's.
    const int at_key = shown_positions(screen).back();
    bool went_back = false;
    for (int tries = 0; tries < 100 && !went_back; ++tries) {
        wait_for("\n\n\n\n", screen.size(), 0);
        for (int position : shown_positions(screen.substr(before_key)))
            went_back = went_back || position < at_key;
    }
    EXPECT_TRUE(went_back) << screen.substr(before_key);
    ASSERT_EQ(write(master, "q", 1), 1);
    int status = -1;
    const auto until = Clock::now() + std::chrono::seconds(20);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < until)
        wait_for("\n\n\n\n", screen.size(), 0);
    if (done != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "gst-play-1.0 did not quit on q:\n" << screen;
    }
    ASSERT_TRUE(WIFEXITED(status)) << screen;
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    // It quit on the key, long before the stream's 16 s were played.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(screen.find("ERROR"), std::string::npos) << screen;
    close(master);
}

// cmake --install puts the plugin in ${libdir}/gstreamer-1.0, and from
// there it loads with nothing of the build tree beside it (linked with the
// shared libzeb, with the one installed in ${libdir}).
TEST(Install, PutsThePluginWhereGStreamerLooks)
{
    const std::string prefix = scratch_dir() + "/prefix";
    const RunResult installed =
        run_program({ZEB_TEST_CMAKE, "--install", ZEB_TEST_BINARY_DIR, "--prefix", prefix}, 300);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const std::string folder = prefix + "/" ZEB_TEST_LIBDIR "/gstreamer-1.0";
    const std::string plugin = folder + "/libgstzeb.so";
    ASSERT_EQ(access(plugin.c_str(), R_OK), 0) << installed.out;

#ifdef ZEB_TEST_LINK_SHARED
    const std::string library_path = "LD_LIBRARY_PATH=" + prefix + "/" ZEB_TEST_LIBDIR;
#else
    const std::string library_path = "LD_LIBRARY_PATH=";
#endif
    const RunResult inspect = run_program({"env", "GST_PLUGIN_PATH=" + folder,
                                           "GST_REGISTRY=" + scratch_dir() + "/installed.bin",
                                           library_path, "gst-inspect-1.0", "zeb"});
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    EXPECT_TRUE(matches(inspect.out, "Filename +" + plugin + "\n"));
    EXPECT_TRUE(holds(inspect.out, "3 elements"));
}

} // namespace

int main(int argc, char** argv)
{
    gst_test_environment();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
