// A progress bar on standard error, drawn only when standard error is a
// terminal (so logs and pipes never collect carriage returns) and zebtool
// is in its foreground. The line fits the terminal's width, read again
// when it changes, and is redrawn at most about ten times a second; it
// tells the speed as a multiple of real time and the time left.
#pragma once

#include <chrono>
#include <cstdint>

struct Progress {
    bool progress_shown; // standard error is a terminal, and no -q
    const char* label;   // "encoding", "decoding"
    uint64_t total;      // units of work; 0 means unknown
    double unit_seconds; // seconds of audio in a unit, 0 when unknown
    std::chrono::steady_clock::time_point started, last_drawn;
    int last_permille;   // last value drawn, -1 before the first
    int columns;         // the terminal's width
    size_t drawn_length; // characters on the line, 0 when nothing is
};

// `wanted` false (zebtool -q) draws nothing, whatever standard error is.
Progress progress_start(const char* label, uint64_t total, double unit_seconds, bool wanted);
void progress_update(Progress* progress, uint64_t done);
// Ends the bar's line, so whatever is printed next starts on a fresh line.
void progress_finish(Progress* progress);
