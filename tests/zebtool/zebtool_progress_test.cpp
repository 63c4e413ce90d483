// zebtool's progress bar on a terminal of its own: it fits the width (and
// a new width after a resize), is redrawn at most about ten times a second,
// and tells the speed and the time left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libzeb/common/stream_layout.h"
#include "tests/zebtool/zebtool_child.h"

namespace
{

// The lines drawn, one per carriage return or newline.
std::vector<std::string> drawn_lines(const std::string& seen)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : seen) {
        if (c == '\r' || c == '\n') {
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// Trailing blanks only clear what a longer line left; what counts is the
// text, and it must stay clear of the last column.
size_t text_length(const std::string& line)
{
    const size_t end = line.find_last_not_of(' ');
    return end == std::string::npos ? 0 : end + 1;
}

class ZebtoolProgressWidth : public testing::TestWithParam<int>
{
};

// Over a thousand frames, one update each: a bar redrawn on every change
// of a tenth of a percent would draw a thousand lines.
TEST_P(ZebtoolProgressWidth, FitsAndIsNotRedrawnTooOften)
{
    const int columns = GetParam();
    TempDir dir;
    ASSERT_TRUE(
        write_wav(dir / "in.wav", make_wave(Wave::Tone, 1100 * FRAME_SAMPLES, 1, 8000), 1, 8000));
    const auto started = std::chrono::steady_clock::now();
    TerminalRun terminal;
    ASSERT_TRUE(start_on_terminal({"encode", "--fast", dir / "in.wav", dir / "out.zeb"}, columns,
                                  &terminal));
    const RunResult run = finish_on_terminal(&terminal);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(run.status, 0) << run.out;
    const std::vector<std::string> lines = drawn_lines(run.out);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)
        EXPECT_LT(line.size(), static_cast<size_t>(columns)) << "'" << line << "'";
    // The run's own clock runs within ours: a bound that load only widens.
    EXPECT_LE(static_cast<double>(lines.size()), 10.0 * seconds + 3.0)
        << lines.size() << " lines in " << seconds << " s";
    EXPECT_NE(lines.back().find("100.0%"), std::string::npos) << lines.back();
    EXPECT_EQ(run.out.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Columns, ZebtoolProgressWidth, testing::Values(80, 50, 30, 12),
                         [](const auto& info) { return std::to_string(info.param); });

// An encode fed through a pipe in parts, so the test decides when it moves.
struct FedEncode {
    TempDir dir;
    std::string whole;
    TerminalRun terminal;
    int feed = -1;
    size_t fed = 0;

    bool start(int columns)
    {
        TempDir elsewhere;
        if (!write_wav(elsewhere / "w.wav", make_wave(Wave::Noise, 60 * FRAME_SAMPLES, 2, 44100), 2,
                       44100) ||
            mkfifo((dir / "in.wav").c_str(), 0600) != 0)
            return false;
        whole = read_file(elsewhere / "w.wav");
        if (!start_on_terminal({"encode", "--fast", dir / "in.wav", dir / "out.zeb"}, columns,
                               &terminal))
            return false;
        feed = open_fifo_writer(dir / "in.wav", terminal.pid);
        return feed >= 0;
    }
    bool give(size_t bytes)
    {
        bytes = std::min(bytes, whole.size() - fed);
        const bool ok = write(feed, whole.data() + fed, bytes) == static_cast<ssize_t>(bytes);
        fed += bytes;
        return ok;
    }
    RunResult finish()
    {
        give(whole.size());
        close(feed);
        feed = -1;
        return finish_on_terminal(&terminal);
    }
    ~FedEncode()
    {
        if (feed >= 0)
            close(feed);
    }
};

TEST(ZebtoolProgress, ShowsTheSpeedAndTheTimeLeft)
{
    FedEncode encode;
    ASSERT_TRUE(encode.start(80));
    ASSERT_TRUE(encode.give(encode.whole.size() / 3));
    ASSERT_TRUE(read_terminal_until(&encode.terminal, "encoding"));
    // Long enough for a speed to be worth showing; not a speed check.
    usleep(400000);
    ASSERT_TRUE(encode.give(encode.whole.size() / 3));
    EXPECT_TRUE(read_terminal_until(&encode.terminal, " left"));
    const RunResult run = encode.finish();
    ASSERT_EQ(run.status, 0) << run.out;
    const std::vector<std::string> lines = drawn_lines(run.out);
    ASSERT_FALSE(lines.empty());
    const std::regex middle(R"(encoding \[#*\.*\] +[0-9.]+%  [0-9.]+x  [0-9]+:[0-9]{2} left *)");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return std::regex_match(line, middle);
    })) << run.out;
    EXPECT_TRUE(
        std::regex_match(lines.back(), std::regex(R"(encoding \[#{40}\] 100\.0%  [0-9.]+x *)")))
        << "'" << lines.back() << "'";
}

TEST(ZebtoolProgress, FollowsAResize)
{
    FedEncode encode;
    ASSERT_TRUE(encode.start(80));
    ASSERT_TRUE(encode.give(encode.whole.size() / 2));
    ASSERT_TRUE(read_terminal_until(&encode.terminal, "%"));
    const std::vector<std::string> before = drawn_lines(encode.terminal.seen);
    ASSERT_FALSE(before.empty());
    EXPECT_GT(text_length(before.front()), 30u) << "a line that the resize has to shorten";
    resize_terminal(encode.terminal, 30);
    const RunResult run = encode.finish();
    ASSERT_EQ(run.status, 0) << run.out;
    // The last line is drawn after all the input came, so after the resize.
    const std::string last = drawn_lines(run.out).back();
    EXPECT_LT(last.size(), 30u) << "'" << last << "'";
    EXPECT_NE(last.find("100.0%"), std::string::npos) << last;
}

} // namespace
