// A progress bar on standard error, drawn only when standard error is a
// terminal (so logs and pipes never collect carriage returns) and zebtool
// is in its foreground. The line fits the terminal's width, read again
// when it changes, and is redrawn at most about ten times a second; it
// tells the speed as a multiple of real time and the time left. Each
// redraw clears what is left to the end of the line (ESC [ K) unless TERM
// says the terminal cannot, and then blanks it with spaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct Progress {
    bool progress_shown; // standard error is a terminal, and no -q
    const char* label;   // "encoding", "decoding"
    uint64_t total;      // units of work; 0 means unknown
    double unit_seconds; // seconds of audio in a unit, 0 when unknown
    std::chrono::steady_clock::time_point started, last_drawn;
    int last_permille;   // last value drawn, -1 before the first
    int columns;         // the terminal's width
    size_t drawn_length; // characters on the line, 0 when nothing is
    bool erases;         // the terminal takes ESC [ K
    size_t widest;       // the longest line drawn, blanked where ESC [ K is not known
    std::string counter; // after the label, "3/12" for a batch; "" for none
    double audio_done;   // seconds of audio done, when not done * unit_seconds; < 0 unknown
    bool redraw_now;     // the next update draws, however soon
};

// `wanted` false (zebtool -q) draws nothing, whatever standard error is.
Progress progress_start(const char* label, uint64_t total, double unit_seconds, bool wanted);
void progress_update(Progress* progress, uint64_t done);
// Ends the bar's line, so whatever is printed next starts on a fresh line.
void progress_finish(Progress* progress);
// Empties the bar's line and leaves the cursor at its start, for a message
// to be printed there; the next update draws the bar again at once.
void progress_clear(Progress* progress);

// In the conversions of a batch (each in a process of its own): from here
// on, progress_update also tells the batch, through the pipe `fd`, how far
// conversion `item` is, whether or not a bar is drawn.
struct ProgressReport {
    uint32_t item;
    uint32_t permille; // of the conversion's work
    double seconds;    // of audio in the whole conversion, 0 when unknown
};
void progress_report_to(int fd, uint32_t item);
