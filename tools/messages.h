// The one-line messages zebtool prints and its exit statuses.
#pragma once

#include <string>

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
// Between a decode and its caller only, never an exit status the user
// sees: the output is written, but the pass ended before the samples the
// header announces (1, or 0 with --allow-short; a batch counts it apart).
inline constexpr int EXIT_SHORT = 3;

// "zebtool: <what>: <why>" on standard error, with control characters
// shown escaped (see printable). Returns EXIT_FAILED so a
// command can end with `return tool_error(...)`.
int tool_error(const std::string& what, const std::string& why);

// "zebtool: <what>: warning: <why>" on standard error; the run goes on.
void tool_warning(const std::string& what, const std::string& why);

// A usage problem: the message, then the command's usage line. Returns
// EXIT_USAGE.
int tool_usage_error(const std::string& why, const char* usage);

// Text of errno value `err`, for the <why> part.
std::string errno_text(int err);

// Makes a library's message fit on one line: no newlines, no trailing
// period or blanks.
std::string one_line(const std::string& text);

// `text` safe to print on one line of a terminal: control characters
// (C0, DEL, and C1 as UTF-8) become \n, \t, \r or \xHH, and a backslash
// is doubled so that what is shown reads back one way only.
std::string printable(const std::string& text);

// Flushes and closes standard output. Returns `status`, or EXIT_FAILED
// with a message when something written there was lost (a full disk, a
// closed pipe).
int finish_standard_output(int status);
