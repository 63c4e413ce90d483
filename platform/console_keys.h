// Single key presses from standard input, without echo and without Enter,
// and the signals that may end or suspend the wait for one.
#pragma once

// What console_keys_read returns when a signal ended the wait.
inline constexpr int CONSOLE_KEY_SIGNAL = -1;

// Catches SIGINT, SIGTERM, SIGHUP, SIGTSTP and SIGCONT (those not ignored
// at start) so they reach console_keys_read instead of killing the process
// with the terminal in the wrong mode. A read from the background returns
// an error instead of stopping the process. Returns false when the signal
// channel cannot be made; keys still work then, signals act as before.
bool console_keys_open();

// Waits for one key and returns its byte, or CONSOLE_KEY_SIGNAL with the
// signal in *signo for SIGINT, SIGTERM and SIGHUP. The terminal leaves its
// normal mode only while a read waits and is back in it when this returns.
// SIGTSTP suspends the process in the normal mode and the wait goes on
// after SIGCONT. While the process is in the background the terminal is
// left alone and the wait goes on until it is brought to the foreground.
// Input that is not a terminal is read byte by byte; once it ends or
// fails, only a signal ends the wait, which costs no processor time.
int console_keys_read(int* signo);

// Puts the terminal's normal mode back if a read has it changed. Callable
// from any thread, for a process that ends without returning here.
void console_keys_restore();

// Gives the caught signals back their earlier handling.
void console_keys_close();
