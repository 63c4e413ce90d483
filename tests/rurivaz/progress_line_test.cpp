// The progress line as a terminal shows it: the real rurivaz on a
// pseudo-terminal of a given size, playing through SDL's disk driver. The
// line keeps to the terminal's width (read again when it changes) by
// cutting, never wrapping, and a shorter line blanks what a longer one
// before it left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <vector>

#include "tests/rurivaz/rurivaz_child.h"
#include "tests/support/stream_builder.h"

namespace
{

constexpr uint32_t RATE = 8000;

// A stream of `samples` built from frames with nothing in them: cheap to
// make however long it plays.
std::string long_stream(uint32_t samples)
{
    FrameSpec frame;
    frame.channels = 1;
    frame.sample_rate = RATE;
    Bytes bytes = stream_header(samples);
    for (uint32_t at = 0; at < samples; at += FRAME_SAMPLES) {
        frame.samples = std::min<uint32_t>(FRAME_SAMPLES, samples - at);
        const Bytes one = build_frame(frame);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return write_temp_file(bytes);
}

void set_width(int fd, int columns)
{
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    ioctl(fd, TIOCSWINSZ, &size);
}

std::string trimmed(const std::string& text)
{
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// The progress lines written after the controls line: what follows each
// carriage return, up to the next one or the final newline.
std::vector<std::string> progress_lines(const std::string& out)
{
    const std::string controls = "Controls: [x] rewind / [c] skip / [q] quit\r\n";
    std::vector<std::string> lines;
    size_t at = out.find(controls);
    if (at == std::string::npos)
        return lines;
    at += controls.size();
    while (at < out.size() && out[at] == '\r' && out.compare(at, 2, "\r\n") != 0) {
        const size_t end = out.find_first_of("\r\n", at + 1);
        if (end == std::string::npos)
            break; // still being written
        lines.push_back(out.substr(at + 1, end - at - 1));
        at = end;
    }
    return lines;
}

// The row the line is drawn on, cell by cell: a carriage return goes back
// to the first column, every other character overwrites one cell.
struct Row {
    std::string cells;

    void draw(const std::string& line)
    {
        if (cells.size() < line.size())
            cells.resize(line.size(), ' ');
        cells.replace(0, line.size(), line);
    }
    // A terminal made narrower cuts the row or moves the rest to the next
    // one; either way the line's reach ends one short of the last column
    // (writing there could wrap), so only the cells before it count.
    void cut(int columns)
    {
        if (cells.size() > static_cast<size_t>(columns))
            cells.resize(static_cast<size_t>(columns));
    }
};

struct WidthCase {
    const char* name;
    uint32_t seconds; // the stream's length
    int width;        // 0: a terminal that does not know its size
    int resized_to;   // 0: not resized while playing
    int skips;        // `c` presses, to get near the end and watch the line wrap to 0.00
};

void PrintTo(const WidthCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProgressLine : public testing::TestWithParam<WidthCase>
{
};

TEST_P(ProgressLine, FitsTheTerminalAndLeavesNothingBehind)
{
    const WidthCase& c = GetParam();
    const uint32_t samples = c.seconds * RATE;
    const std::string path = long_stream(samples);
    const std::string capture = write_temp_file({}, ".raw");
    ChildOptions options{{path}, disk_env(capture), Stdout::Pipe, Stdin::Pty};
    if (c.width > 0)
        options.before_exec = [&] { set_width(STDOUT_FILENO, c.width); };
    Child child = child_spawn(RURIVAZ_BINARY, options);
    ASSERT_GT(child.pid, 0);

    auto count = [&] { return progress_lines(child.out).size(); };
    ASSERT_TRUE(child_wait_for(&child, [&] { return count() >= 20; }));
    size_t resized_at = 0;
    if (c.resized_to > 0) {
        resized_at = count();
        set_width(child.output, c.resized_to);
        // SIGWINCH alone must bring the new width in; no key is pressed.
        ASSERT_TRUE(child_wait_for(&child, [&] {
            const std::vector<std::string> lines = progress_lines(child.out);
            return lines.size() > resized_at + 20 &&
                   lines.back().size() < static_cast<size_t>(c.resized_to);
        }));
    }
    bool wrapped = false;
    if (c.skips > 0) {
        ASSERT_TRUE(child_send(&child, std::string(static_cast<size_t>(c.skips), 'c')));
        ASSERT_TRUE(child_wait_for(&child, [&] {
            const std::vector<std::string> lines = progress_lines(child.out);
            for (size_t i = 1; i < lines.size(); ++i)
                if (std::atof(lines[i - 1].c_str()) >= 1000 && std::atof(lines[i].c_str()) < 1000)
                    return true;
            return false;
        })) << "never wrapped from past 1000 s";
        wrapped = true;
    }
    ASSERT_TRUE(child_send(&child, "q"));
    EXPECT_EQ(child_finish(&child), 0);
    EXPECT_EQ(child.err, "");
    ASSERT_EQ(child.out.substr(child.out.size() - 2), "\r\n");

    const std::vector<std::string> lines = progress_lines(child.out);
    int width = c.width;
    Row row;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (c.resized_to > 0 && width != c.resized_to && i > resized_at &&
            line.size() < static_cast<size_t>(c.resized_to)) {
            width = c.resized_to;
            row.cut(width - 1);
        }
        const std::string where = "line " + std::to_string(i) + " \"" + line + "\"";
        if (width > 0) {
            // Up to the last column but one: writing there would begin to wrap.
            ASSERT_LT(line.size(), static_cast<size_t>(width)) << where;
        }
        char full[64];
        std::snprintf(full, sizeof full, " %6.2f / %.2f sec", std::atof(line.c_str()),
                      samples / double(RATE));
        const std::string expected =
            width > 0 ? std::string(full).substr(0, static_cast<size_t>(width - 1)) : full;
        // The text as it is, cut at the end; anything after it only blanks.
        ASSERT_EQ(trimmed(line), trimmed(expected)) << where;
        row.draw(line);
        ASSERT_EQ(trimmed(row.cells), trimmed(line)) << where << " left a stale character";
    }
    EXPECT_GE(lines.size(), 20u);
    if (c.skips > 0) {
        EXPECT_TRUE(wrapped);
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, ProgressLine,
                         testing::Values(
                             // " 123.45 / 224.00 sec" takes 20 columns.
                             WidthCase{"UnknownWidthDrawsTheWholeLine", 224, 0, 0, 0},
                             WidthCase{"JustWideEnough", 224, 21, 0, 0},
                             WidthCase{"CutInANarrowTerminal", 224, 19, 0, 0},
                             WidthCase{"NothingInOneColumn", 224, 1, 0, 0},
                             WidthCase{"CutWhenTheTerminalNarrows", 224, 80, 12, 0},
                             WidthCase{"BlanksWhatALongerLineLeft", 1001, 0, 0, 32},
                             WidthCase{"BlanksWithinTheWidth", 1001, 30, 0, 32}),
                         [](const testing::TestParamInfo<WidthCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
