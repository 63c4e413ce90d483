// A progress bar on standard error, drawn only when standard error is a
// terminal, so logs and pipes never collect carriage returns.
#pragma once

#include <cstdint>

struct Progress {
    bool progress_shown; // standard error is a terminal
    const char* label;   // "encoding", "decoding"
    uint64_t total;      // units of work; 0 means unknown
    int last_permille;   // last value drawn, to redraw only on change
    bool drawn;          // something is on the line
};

// `wanted` false (zebtool -q) draws nothing, whatever standard error is.
Progress progress_start(const char* label, uint64_t total, bool wanted);
void progress_update(Progress* progress, uint64_t done);
// Ends the bar's line, so whatever is printed next starts on a fresh line.
void progress_finish(Progress* progress);
