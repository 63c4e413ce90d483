// The progress line as a terminal shows it: the real rurivaz on a
// pseudo-terminal of a given size, playing through SDL's disk driver. The
// line keeps to the terminal's width (read again when it changes) by
// cutting, never wrapping. On a terminal that takes ESC [ K it clears to
// the end of the row, so nothing survives a narrowing and widening; on a
// dumb one a shorter line blanks what a longer one before it left.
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

const std::string CLEAR_TO_END = "\x1b[K";

struct Drawn {
    std::string text;
    bool clears = false; // ended by ESC [ K
    std::string raw;     // as written, escapes and all
};

// For failure messages: the bytes with escapes shown.
std::string shown(const std::string& bytes)
{
    std::string out;
    for (const char c : bytes) {
        if (c == '\x1b')
            out += "\\e";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// The progress lines written after the controls line: what follows each
// carriage return, up to the next one or the final newline.
std::vector<Drawn> drawn_lines(const std::string& out)
{
    const std::string controls = "Controls: [x] rewind / [c] skip / [q] quit\r\n";
    std::vector<Drawn> lines;
    size_t at = out.find(controls);
    if (at == std::string::npos)
        return lines;
    at += controls.size();
    while (at < out.size() && out[at] == '\r' && out.compare(at, 2, "\r\n") != 0) {
        const size_t end = out.find_first_of("\r\n", at + 1);
        if (end == std::string::npos)
            break; // still being written
        Drawn line{out.substr(at + 1, end - at - 1), false, ""};
        line.raw = line.text;
        const size_t clear = line.text.find(CLEAR_TO_END);
        if (clear != std::string::npos) {
            // Only once, and only last.
            line.clears = clear + CLEAR_TO_END.size() == line.text.size();
            line.text.erase(clear);
        }
        lines.push_back(line);
        at = end;
    }
    return lines;
}

std::vector<std::string> progress_lines(const std::string& out)
{
    std::vector<std::string> texts;
    for (const Drawn& line : drawn_lines(out))
        texts.push_back(line.text);
    return texts;
}

// The row the line is drawn on, cell by cell: a carriage return goes back
// to the first column, every other character overwrites one cell, and
// ESC [ K blanks the rest of the row.
struct Row {
    std::string cells;
    std::string wrapped; // what a narrowing moved out of sight

    void draw(const Drawn& line)
    {
        if (cells.size() < line.text.size())
            cells.resize(line.text.size(), ' ');
        cells.replace(0, line.text.size(), line.text);
        if (line.clears)
            cells.resize(line.text.size());
    }
    // A terminal made narrower moves the rest of the row out of sight (the
    // line's reach ends one short of the last column: writing there could
    // wrap); made wider, it brings that text back, as terminals that
    // rewrap do. Only clearing to the end of the row removes it.
    void cut(int columns)
    {
        if (cells.size() > static_cast<size_t>(columns)) {
            wrapped = cells.substr(static_cast<size_t>(columns));
            cells.resize(static_cast<size_t>(columns));
        }
    }
    void widen()
    {
        cells += wrapped;
        wrapped.clear();
    }
};

struct WidthCase {
    const char* name;
    uint32_t seconds;           // the stream's length
    int width;                  // 0: a terminal that does not know its size
    int resized_to;             // 0: not resized while playing
    int skips;                  // `c` presses, to get near the end and watch the line wrap to 0.00
    const char* term = "xterm"; // TERM: "dumb" takes no escapes
    int widened_to = 0;         // 0: not widened again after resized_to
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
    options.env.push_back({"TERM", c.term});
    const bool clears = std::string(c.term) != "dumb";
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
    if (c.widened_to > 0) {
        const size_t widened_at = count();
        set_width(child.output, c.widened_to);
        ASSERT_TRUE(child_wait_for(&child, [&] {
            const std::vector<std::string> lines = progress_lines(child.out);
            return lines.size() > widened_at + 20 &&
                   lines.back().size() >= static_cast<size_t>(c.resized_to);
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
    // The keys leave echo before the first progress line and until the
    // end, so no key sent here (the skips above, the q below) can be
    // echoed onto the line; the check keeps that promise in view.
    termios mode = {};
    ASSERT_TRUE(child_wait_for(&child, [&] {
        return tcgetattr(child.output, &mode) == 0 && !(mode.c_lflag & (ECHO | ICANON));
    }));
    ASSERT_TRUE(child_send(&child, "q"));
    EXPECT_EQ(child_finish(&child), 0);
    EXPECT_EQ(child.err, "");
    ASSERT_EQ(child.out.substr(child.out.size() - 2), "\r\n");

    const std::vector<Drawn> drawn = drawn_lines(child.out);
    int width = c.width;
    bool narrowed = false;
    Row row;
    for (size_t i = 0; i < drawn.size(); ++i) {
        const std::string& line = drawn[i].text;
        if (c.resized_to > 0 && !narrowed && i > resized_at &&
            line.size() < static_cast<size_t>(c.resized_to)) {
            width = c.resized_to;
            narrowed = true;
            row.cut(width - 1);
        } else if (c.widened_to > 0 && narrowed && width != c.widened_to &&
                   line.size() >= static_cast<size_t>(c.resized_to)) {
            width = c.widened_to;
            row.widen();
        }
        const std::string where = "line " + std::to_string(i) + " \"" + shown(drawn[i].raw) +
                                  "\" after \"" + (i > 0 ? shown(drawn[i - 1].raw) : "") + "\"";
        ASSERT_EQ(drawn[i].clears, clears)
            << where << (clears ? " does not end" : " ends") << " by clearing the row";
        ASSERT_EQ(line.find('\x1b'), std::string::npos) << where;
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
        row.draw(drawn[i]);
        ASSERT_EQ(trimmed(row.cells), trimmed(line)) << where << " left a stale character";
    }
    EXPECT_GE(drawn.size(), 20u);
    if (c.skips > 0) {
        EXPECT_TRUE(wrapped);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, ProgressLine,
    testing::Values(
        // " 123.45 / 224.00 sec" takes 20 columns.
        WidthCase{"UnknownWidthDrawsTheWholeLine", 224, 0, 0, 0},
        WidthCase{"JustWideEnough", 224, 21, 0, 0},
        WidthCase{"CutInANarrowTerminal", 224, 19, 0, 0},
        WidthCase{"NothingInOneColumn", 224, 1, 0, 0},
        WidthCase{"CutWhenTheTerminalNarrows", 224, 80, 12, 0},
        WidthCase{"BlanksWhatALongerLineLeft", 1001, 0, 0, 32},
        WidthCase{"BlanksWithinTheWidth", 1001, 30, 0, 32},
        // A terminal that rewraps brings back, on
        // widening, the text a narrowing hid.
        WidthCase{"NothingStaysAfterNarrowingAndWidening", 1001, 80, 12, 32, "xterm", 80},
        WidthCase{"DumbTerminalBlanksWhatALongerLineLeft", 1001, 0, 0, 32, "dumb"},
        WidthCase{"DumbTerminalCutsWhenItNarrows", 224, 80, 12, 0, "dumb"}),
    [](const testing::TestParamInfo<WidthCase>& info) { return std::string(info.param.name); });

} // namespace
