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

// Creates a temporary file from the mkstemp pattern `name` (completed in
// place) and registers it for removal by a terminating signal; no such
// signal can come between the two. Returns the open descriptor, or -1 with
// errno set. `slot` is for signals_forget_temp, or -1 when the file could
// not be registered (it is then written all the same). Safe to call from
// several threads.
int signals_make_temp(char* name, int* slot);

// Holds back every terminating signal on the calling thread, for work
// that must not stop halfway (a file rewritten in place); `before` keeps
// the mask to restore. A signal that comes meanwhile waits, and takes
// effect at signals_release. The other threads of the process must have
// ended, or hold them back too.
void signals_hold(sigset_t* before);
void signals_release(const sigset_t* before);

// Ends the registration of `slot`; -1 is ignored. Call once the file is
// renamed or removed.
void signals_forget_temp(int slot);

// Whether the progress bar's line is unfinished on standard error, so a
// terminating signal ends it before the shell prints its prompt.
void signals_progress_line_open(bool open);

// True once after each change of the terminal's size (SIGWINCH).
bool signals_take_resize();
