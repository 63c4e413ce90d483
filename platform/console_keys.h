// Single key presses from standard input, without echo and without Enter,
// the signals that may end or suspend the wait for one, and what the
// terminal on standard output leaves to a self-overwriting line.
#pragma once

// What console_keys_read returns when a signal ended the wait.
inline constexpr int CONSOLE_KEY_SIGNAL = -1;

// Catches every signal that would end the process from outside (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, the real-time ones,
// ...), and SIGTSTP, SIGCONT and SIGWINCH, all but those ignored at start,
// so they reach console_keys_read instead of killing the process with the
// terminal in the wrong mode. A read from the background returns an error
// instead of stopping the process. Returns false when the signal channel
// cannot be made; keys still work then, signals act as before.
bool console_keys_open();

// Waits for one key and returns its byte, or CONSOLE_KEY_SIGNAL with the
// signal in *signo for a signal that would end the process. The terminal
// leaves its normal mode at console_keys_open (or the first wait in the
// foreground) and stays out of it, so that keys typed between two waits are
// not echoed either, until console_keys_close or console_keys_restore.
// SIGTSTP suspends the process in the normal mode and the wait goes on
// after SIGCONT. While the process is in the background the terminal is
// left alone and the wait goes on until it is brought to the foreground.
// Input that is not a terminal is read byte by byte; once it ends or
// fails, only a signal ends the wait, which costs no processor time.
int console_keys_read(int* signo);

// Puts the terminal's normal mode back if the keys have it changed. Callable
// from any thread, for a process that ends without returning here.
void console_keys_restore();

// Puts the terminal's normal mode back and gives the caught signals back
// their earlier handling.
void console_keys_close();

// Ends the process by `signo` with its default action, so that a shell sees
// a death by that signal (and a loop of runs stops on Ctrl+C). Returns only
// if the signal did not end it.
void console_end_by_signal(int signo);

// For a line that redraws itself from another thread. The terminal's
// width in columns, or 0 when standard output is no terminal or its size
// is unknown. And a draw's bracket: console_output_begin says whether
// drawing is welcome, which it is not while the terminal belongs to
// another process group (started with `&`, or stopped and sent on with
// `bg`); when it says yes, console_output_end must follow the write, so
// that a stop never leaves half a draw to finish in the background. Both
// are read again at console_keys_open and whenever console_keys_read
// wakes, which SIGWINCH and SIGCONT make it do; before console_keys_open
// they say: no width, welcome.
int console_output_columns();
bool console_output_begin();
void console_output_end();
