#include "tools/progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "tools/signals.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int MOST_BAR = 40;
constexpr int LEAST_BAR = 10;
// About ten lines a second: more is only flicker, and a terminal that
// cannot keep up scrolls them all into its history.
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);
// Before this, a speed is mostly the start-up.
constexpr double SPEED_AFTER_SECONDS = 0.25;
constexpr int DEFAULT_COLUMNS = 80;
// "100.0%  999x  0:00 left"
constexpr size_t TAIL_ROOM = 23;

int terminal_columns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return DEFAULT_COLUMNS;
}

// Where a batch's conversion reports to, or -1; set once, before any
// thread starts.
int report_fd = -1;
uint32_t report_item = 0;

// A terminal that says nothing of itself, or says it is dumb, may not know
// ESC [ K, and would show it.
bool terminal_erases()
{
    const char* term = std::getenv("TERM");
    return term && *term && std::strcmp(term, "dumb") != 0;
}

std::string head_of(const Progress& progress)
{
    std::string head = progress.label;
    if (!progress.counter.empty())
        head += " " + progress.counter;
    return head;
}

// A background job drawing its bar would write over whatever the user
// types at the shell's prompt.
bool in_foreground()
{
    const pid_t group = tcgetpgrp(STDERR_FILENO);
    return group < 0 || group == getpgrp();
}

std::string clock_text(double seconds)
{
    const long whole = static_cast<long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

struct Fields {
    std::string percent; // "42.0%", or the audio done when the total is unknown
    std::string speed;   // "312x", "" before it is known
    std::string left;    // "0:05 left", "" when unknown
};

Fields fields_of(const Progress& progress, uint64_t done, double elapsed)
{
    Fields fields;
    char text[64];
    if (progress.total > 0) {
        std::snprintf(text, sizeof text, "%5.1f%%",
                      static_cast<double>(done) * 100.0 / static_cast<double>(progress.total));
        fields.percent = text;
    } else if (progress.unit_seconds > 0) {
        std::snprintf(text, sizeof text, "%.1f s",
                      static_cast<double>(done) * progress.unit_seconds);
        fields.percent = text;
    }
    if (elapsed < SPEED_AFTER_SECONDS || done == 0)
        return fields;
    const double audio = progress.unit_seconds > 0
                             ? static_cast<double>(done) * progress.unit_seconds
                             : progress.audio_done;
    if (audio > 0) {
        const double speed = audio / elapsed;
        std::snprintf(text, sizeof text, speed < 10 ? "%.1fx" : "%.0fx", speed);
        fields.speed = text;
    }
    if (progress.total > done)
        fields.left = clock_text(static_cast<double>(progress.total - done) * elapsed /
                                 static_cast<double>(done)) +
                      " left";
    return fields;
}

std::string joined(const std::string& head, std::initializer_list<const std::string*> parts)
{
    std::string line = head;
    for (const std::string* part : parts)
        if (!part->empty())
            line += (line.empty() ? "" : "  ") + *part;
    return line;
}

// The fullest line that fits in `width` columns: the bar shrinks first,
// then goes, then the time left and the speed go.
std::string layout(const Progress& progress, uint64_t done, const Fields& f, int width)
{
    const std::string tail = joined("", {&f.percent, &f.speed, &f.left});
    // The bar keeps its length when the speed and the time left join it.
    const size_t tail_room = tail.size() > TAIL_ROOM ? tail.size() : TAIL_ROOM;
    const std::string label = head_of(progress);
    const int room = width - static_cast<int>(label.size() + 4 + tail_room);
    if (progress.total > 0 && room >= LEAST_BAR) {
        const int bar = room < MOST_BAR ? room : MOST_BAR;
        const int filled = static_cast<int>(done * static_cast<uint64_t>(bar) / progress.total);
        return label + " [" + std::string(filled, '#') + std::string(bar - filled, '.') + "] " +
               tail;
    }
    for (const std::string& line :
         {joined(label, {&f.percent, &f.speed, &f.left}), joined(label, {&f.percent, &f.speed}),
          joined(label, {&f.percent}), f.percent})
        if (static_cast<int>(line.size()) <= width)
            return line;
    const size_t start = f.percent.find_first_not_of(' ');
    const std::string percent = start == std::string::npos ? "" : f.percent.substr(start);
    return percent.substr(0, width > 0 ? static_cast<size_t>(width) : 0);
}

void draw(Progress* progress, uint64_t done, Clock::time_point now)
{
    if (signals_take_resize())
        progress->columns = terminal_columns();
    // The last column is left free: a terminal that wraps on writing
    // there would move the next redraw down a line.
    const int width = progress->columns - 1;
    const double elapsed = std::chrono::duration<double>(now - progress->started).count();
    std::string line = layout(*progress, done, fields_of(*progress, done, elapsed), width);
    const size_t length = line.size();
    // What a longer line before left must go, even the part a narrower
    // terminal hides and a wider one shows again: all of it where the
    // terminal erases, else whatever the widest line drawn reaches within
    // the width.
    if (progress->erases) {
        line += "\x1b[K";
    } else {
        const size_t blank = std::min(progress->widest, static_cast<size_t>(std::max(width, 0)));
        if (blank > length)
            line.append(blank - length, ' ');
    }
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    progress->drawn_length = length;
    progress->widest = std::max(progress->widest, length);
    progress->last_drawn = now;
    signals_progress_line_open(true);
}

} // namespace

Progress progress_start(const char* label, uint64_t total, double unit_seconds, bool wanted)
{
    Progress progress{};
    progress.progress_shown = wanted && isatty(STDERR_FILENO) == 1;
    progress.label = label;
    progress.total = total;
    progress.unit_seconds = unit_seconds;
    progress.started = Clock::now();
    progress.last_permille = -1;
    progress.columns = progress.progress_shown ? terminal_columns() : DEFAULT_COLUMNS;
    progress.erases = terminal_erases();
    progress.audio_done = -1;
    return progress;
}

void progress_report_to(int fd, uint32_t item)
{
    report_fd = fd;
    report_item = item;
}

namespace
{

// One record a change of a tenth of a percent: a write of a few bytes,
// which a pipe takes whole.
void report(const Progress& progress, uint64_t done)
{
    if (progress.total == 0)
        return;
    const ProgressReport record{
        report_item, static_cast<uint32_t>(std::min(done, progress.total) * 1000 / progress.total),
        static_cast<double>(progress.total) * progress.unit_seconds};
    static uint32_t last = UINT32_MAX;
    if (record.permille == last)
        return;
    last = record.permille;
    (void)!write(report_fd, &record, sizeof record);
}

} // namespace

void progress_update(Progress* progress, uint64_t done)
{
    if (report_fd >= 0)
        report(*progress, done);
    if (!progress->progress_shown)
        return;
    if (progress->total > 0 && done > progress->total)
        done = progress->total;
    const int permille = progress->total > 0 ? static_cast<int>(done * 1000 / progress->total) : 0;
    const Clock::time_point now = Clock::now();
    // The first state and the last are always drawn; those between at
    // most every REDRAW_EVERY.
    const bool first = progress->last_permille < 0 || progress->redraw_now;
    const bool last = progress->total > 0 && permille == 1000 && progress->last_permille != 1000;
    if (!first && !last && now - progress->last_drawn < REDRAW_EVERY)
        return;
    if (!in_foreground())
        return;
    draw(progress, done, now);
    progress->last_permille = permille;
    progress->redraw_now = false;
}

void progress_finish(Progress* progress)
{
    if (progress->drawn_length == 0)
        return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    progress->drawn_length = 0;
    signals_progress_line_open(false);
}

void progress_clear(Progress* progress)
{
    if (progress->drawn_length == 0)
        return;
    if (progress->erases)
        std::fputs("\r\x1b[K", stderr);
    else
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(progress->drawn_length), "");
    std::fflush(stderr);
    progress->drawn_length = 0;
    progress->redraw_now = true;
    signals_progress_line_open(false);
}
