// How zebtool meets signals. A signal that ends the program removes the
// temporary files of the outputs still being written, ends the progress
// bar's line, and then ends the program by that same signal with its
// default action, so the shell sees a death by signal (and a loop over
// files stops on Ctrl+C). A signal ignored when zebtool starts (nohup, a
// script's `&`) stays ignored. A file-size limit (SIGXFSZ) makes the write
// fail, which the command reports like any other write error.
#pragma once

#include <csignal>

// Installs the handlers; call once, first thing in main.
void signals_install();

// Registers the temporary file at `path` for removal by a terminating
// signal. Returns a slot for signals_forget_temp, or -1 when the path could
// not be registered (the output is then written all the same). Safe to call
// from several threads.
int signals_remember_temp(const char* path);

// Brackets the making of a temporary file and its registration, so that
// no terminating signal comes between the two and leaves the file behind:
// the calling thread holds those signals off, and a handler running on
// another thread waits until the file is registered. Keep the bracket to
// those few calls.
struct SignalHold {
    sigset_t previous;
};
SignalHold signals_hold_for_temp();
void signals_release(const SignalHold& hold);

// Ends the registration of `slot`; -1 is ignored. Call once the file is
// renamed or removed.
void signals_forget_temp(int slot);

// Whether the progress bar's line is unfinished on standard error, so a
// terminating signal ends it before the shell prints its prompt.
void signals_progress_line_open(bool open);

// True once after each change of the terminal's size (SIGWINCH).
bool signals_take_resize();
