// zebtool's progress bar on a terminal of its own: it fits the width (and
// a new width after a resize), is redrawn at most about ten times a second,
// and tells the speed and the time left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/zebtool/zebtool_child.h"
#include "zeb/zeb.h"

namespace
{

const std::string ERASE = "\x1b[K";

// The lines drawn, one per carriage return or newline, without the erase
// that may end each.
std::vector<std::string> drawn_lines(std::string seen)
{
    for (size_t at; (at = seen.find(ERASE)) != std::string::npos;)
        seen.erase(at, ERASE.size());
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
    ASSERT_TRUE(write_wav(dir / "in.wav", make_wave(Wave::Tone, 1100 * ZEB_FRAME_SAMPLES, 1, 8000),
                          1, 8000));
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
        if (!write_wav(elsewhere / "w.wav",
                       make_wave(Wave::Noise, 60 * ZEB_FRAME_SAMPLES, 2, 44100), 2, 44100) ||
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

// A terminal that keeps what a narrowing hides, and shows it again once
// wider, as many do: what stays on its last row. Only what the bar draws
// is understood: text, carriage returns, newlines and ESC [ K.
std::string last_row(const std::string& seen)
{
    std::string row, last;
    size_t cursor = 0;
    for (size_t at = 0; at < seen.size(); ++at) {
        const char c = seen[at];
        if (seen.compare(at, ERASE.size(), ERASE) == 0) {
            row.resize(std::min(row.size(), cursor));
            at += ERASE.size() - 1;
        } else if (c == '\r') {
            cursor = 0;
        } else if (c == '\n') {
            last = row;
            row.clear();
            cursor = 0;
        } else {
            if (cursor >= row.size())
                row.resize(cursor + 1, ' ');
            row[cursor++] = c;
        }
    }
    return row.empty() ? last : row;
}

// Narrowed and widened again, the terminal shows the last line and nothing
// of the longer ones before: with ESC [ K where the terminal takes it, and
// blanks as wide as the widest line where it may not.
TEST(ZebtoolProgress, NothingOldStaysAfterNarrowingAndWidening)
{
    const char* before = std::getenv("TERM");
    const std::string saved = before ? before : "";
    for (const char* term : {"xterm", "dumb"}) {
        SCOPED_TRACE(term);
        setenv("TERM", term, 1);
        FedEncode encode;
        ASSERT_TRUE(encode.start(80));
        ASSERT_TRUE(encode.give(encode.whole.size() / 3));
        ASSERT_TRUE(read_terminal_until(&encode.terminal, "%"));
        // Long enough for the time left to join the line, which makes it
        // longer than the last one.
        usleep(400000);
        ASSERT_TRUE(encode.give(encode.whole.size() / 6));
        ASSERT_TRUE(read_terminal_until(&encode.terminal, " left"));
        resize_terminal(encode.terminal, 30);
        // The run takes the new width at its next redraw after the signal.
        usleep(200000);
        ASSERT_TRUE(encode.give(encode.whole.size() / 6));
        // Only a line too narrow for the bar has two blanks after the label.
        ASSERT_TRUE(read_terminal_until(&encode.terminal, "encoding  "));
        resize_terminal(encode.terminal, 80);
        const RunResult run = encode.finish();
        ASSERT_EQ(run.status, 0) << run.out;
        const std::vector<std::string> lines = drawn_lines(run.out);
        ASSERT_FALSE(lines.empty());
        const std::string shown = last_row(run.out);
        EXPECT_EQ(shown.substr(0, text_length(shown)),
                  lines.back().substr(0, text_length(lines.back())))
            << "'" << shown << "'";
        EXPECT_EQ(run.out.find(ERASE) != std::string::npos, std::string(term) != "dumb");
    }
    if (before)
        setenv("TERM", saved.c_str(), 1);
    else
        unsetenv("TERM");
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

// A batch on a terminal: one line for all of it, headed by the files done
// of all, fitting the width and redrawn at most about ten times a second;
// a conversion's message comes on a line of its own, and the summary
// after the line is ended. -q draws no line at all.
TEST(ZebtoolBatchProgress, OneLineForTheWholeBatch)
{
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "-q" : "with the line");
        TempDir dir;
        std::vector<std::string> args{"encode", "-j", "2", "--output-dir", dir / "out"};
        if (quiet)
            args.push_back("-q");
        for (const char* name : {"a", "b", "missing", "c"}) {
            const std::string path = dir / (std::string(name) + ".wav");
            if (std::string(name) != "missing") {
                ASSERT_TRUE(
                    write_wav(path, make_wave(Wave::Noise, 100 * FRAME_SAMPLES, 1, 8000), 1, 8000));
            }
            args.push_back(path);
        }
        const auto started = std::chrono::steady_clock::now();
        TerminalRun terminal;
        ASSERT_TRUE(start_on_terminal(args, 60, &terminal));
        const RunResult run = finish_on_terminal(&terminal);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(run.status, 1) << run.out;
        const std::vector<std::string> lines = drawn_lines(run.out);
        ASSERT_GE(lines.size(), 2u) << run.out;
        EXPECT_EQ(lines.back(), "zebtool: encoded 3 of 4 files, 1 failed");
        const std::string message =
            "zebtool: " + dir / "missing.wav" + ": cannot open: No such file or directory";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), message), 1) << run.out;

        const std::regex bar(R"(encoding ([0-4])/4 \[[#.]+\] +[0-9.]+%.*)");
        std::vector<std::string> bars;
        int last_done = 0;
        for (const std::string& line : lines) {
            std::smatch match;
            if (line.rfind("encoding", 0) != 0)
                continue;
            bars.push_back(line);
            EXPECT_LT(line.size(), 60u) << "'" << line << "'";
            ASSERT_TRUE(std::regex_match(line, match, bar)) << "'" << line << "'";
            const int done = std::stoi(match[1]);
            EXPECT_GE(done, last_done) << "'" << line << "'";
            last_done = done;
        }
        if (quiet) {
            EXPECT_TRUE(bars.empty()) << run.out;
            continue;
        }
        ASSERT_FALSE(bars.empty()) << run.out;
        EXPECT_TRUE(std::regex_match(bars.back(), std::regex(R"(encoding 4/4 \[#+\] 100\.0%.*)")))
            << bars.back();
        EXPECT_LE(static_cast<double>(bars.size()), 10.0 * seconds + 3.0)
            << bars.size() << " lines in " << seconds << " s";
        // The summary starts a line of its own, after the bar's is ended.
        EXPECT_NE(run.out.find("\nzebtool: encoded 3 of 4 files"), std::string::npos);
    }
}

} // namespace
