// What rurivaz says on standard error beside its own lines on standard
// output: the reasons and hints a user needs, never instead of those lines.
#pragma once

#include <string>

// `text` safe to show on one line of a terminal: control characters (C0,
// DEL, and C1 as UTF-8) become \n, \t, \r or \xHH, and a backslash is
// doubled, so a hostile name can neither move the cursor nor read two ways.
std::string shown_name(const std::string& text);

// Why `path` does not play, found by looking again through the library's
// public face: "No such file or directory", "not a ZEB stream", "cannot
// seek" (a pipe or a FIFO: looping needs to go back), ...
std::string load_failure_reason(const char* path);

// The standard error lines for a run on `argv[1]` with argc - 2 further
// operands. `loaded` says whether the stream opened. An unknown option is
// a file that does not exist, and gets a hint that names --help.
void report_arguments(int argc, char** argv, bool loaded);
