// zebtool decode on several threads: byte-identical WAV files whatever the
// thread count, holding exactly what decoding the frames one by one gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <ostream>
#include <sndfile.h>
#include <string>
#include <utility>
#include <vector>

#include "libzeb/yardsticks/frame_decoder_reference.h"
#include "tests/support/music_signal.h"
#include "tests/support/stream_builder.h"

namespace
{

// `threads` goes to ZEB_THREADS, `option` (-j N) to the command line, which
// takes precedence. The output file exists already, hence -f; a damaged
// stream plays less than its header says, hence --allow-short, so the
// status is about the threads alone.
int decode_with_threads(const std::string& threads, const std::string& option,
                        const std::string& in, const std::string& out)
{
    const std::string command = (threads.empty() ? "" : "ZEB_THREADS=" + threads + " ") + "'" +
                                ZEBTOOL_PATH + "' decode -f --allow-short " + option + " '" + in +
                                "' '" + out + "' 2>/dev/null";
    return std::system(command.c_str());
}

// The samples of one pass, decoded frame by frame with the plain decoder.
std::vector<int16_t> one_pass_by_reference(const Bytes& stream, uint32_t channels)
{
    StreamInfo info = stream_info(channels);
    std::vector<int16_t> all, pcm(FRAME_SAMPLES * channels);
    for (size_t at = STREAM_HEADER_BYTES; at < stream.size(); at += max_frame_size(channels)) {
        const uint32_t size =
            static_cast<uint32_t>(std::min<size_t>(max_frame_size(channels), stream.size() - at));
        uint32_t n = 0;
        decode_frame_reference(stream.data() + at, size, &info, pcm.data(), &n);
        if (n == 0)
            break;
        all.insert(all.end(), pcm.begin(), pcm.begin() + n * channels);
    }
    return all;
}

std::vector<int16_t> wav_samples(const std::string& path, uint32_t channels)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<int16_t> pcm(static_cast<size_t>(info.frames) * channels);
    const sf_count_t got = sf_readf_short(file, pcm.data(), info.frames);
    sf_close(file);
    if (info.channels != static_cast<int>(channels) || got != info.frames)
        return {};
    return pcm;
}

struct Case {
    const char* name;
    uint32_t channels;
    uint32_t frames; // sample frames of music encoded
    int damaged;     // frame whose channel byte is spoilt (the pass ends there), or -1
};

// Test names show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class ZebtoolThreads : public testing::TestWithParam<Case>
{
};

TEST_P(ZebtoolThreads, SameWavForEveryThreadCount)
{
    const Case& c = GetParam();
    Bytes stream = encode_pcm(make_music(c.frames, c.channels), c.channels, 44100);
    if (c.damaged >= 0)
        stream[STREAM_HEADER_BYTES + static_cast<size_t>(c.damaged) * max_frame_size(c.channels)] ^=
            0x20;
    const std::string in = write_temp_file(stream);
    const std::vector<int16_t> expected = one_pass_by_reference(stream, c.channels);
    ASSERT_FALSE(expected.empty());

    std::string first;
    const std::pair<std::string, std::string> runs[] = {
        {"1", ""},           {"2", ""}, {"3", ""},    {"4", ""},    {"15", ""},
        {"64", ""},          {"", ""},  {"", "-j 3"}, {"1", "-j5"}, {"x", "--threads=2"},
        {"", "--threads 1"},
    };
    for (const auto& [threads, option] : runs) {
        SCOPED_TRACE("ZEB_THREADS=" + threads + " " + option);
        const std::string out = write_temp_file({}, ".wav");
        ASSERT_EQ(decode_with_threads(threads, option, in, out), 0);
        const std::string bytes = read_file(out);
        if (first.empty()) {
            first = bytes;
            EXPECT_TRUE(wav_samples(out, c.channels) == expected);
        } else {
            EXPECT_TRUE(bytes == first) << "output differs from the single-thread one";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ZebtoolThreads,
    testing::Values(Case{"StereoWithPartialLastFrame", 2, 300 * FRAME_SAMPLES + 1234, -1},
                    Case{"StereoPassEndsAtADamagedFrame", 2, 200 * FRAME_SAMPLES, 77},
                    Case{"Mono", 1, 90 * FRAME_SAMPLES + 5, -1},
                    Case{"SixChannels", 6, 40 * FRAME_SAMPLES + 100, -1}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
