// What rurivaz says on standard error beside its own lines on standard
// output: the reasons and hints a user needs, never instead of those lines.
#pragma once

#include <string>

#include "zeb/zeb.h"

// `text` safe to show on one line of a terminal: control characters (C0,
// DEL, and C1 as UTF-8) become \n, \t, \r or \xHH, and a backslash is
// doubled, so a hostile name can neither move the cursor nor read two ways.
std::string shown_name(const std::string& text);

// `path` as rurivaz's own lines on standard output show it: escaped as
// shown_name does when standard output is a terminal (a hostile name
// could otherwise retitle the window or clear the screen), its bytes as
// they are into a pipe or a file, which a script reads.
std::string name_on_stdout(const char* path);

// Why a stream does not play, from the status its open gave and errno as
// the open left it: "No such file or directory", "not a ZEB stream",
// "cannot seek (playing in a loop needs a file)" (a pipe or a FIFO), ...
std::string load_failure_reason(zeb_status status, int err);

// The line on standard error for operands after the first: only the
// first stream is played. Nothing when there are none.
void report_ignored_operands(int argc, char** argv);

// The reason `path` does not load, on standard error. An unknown option is
// a file that does not exist, and also gets a hint that names --help.
void report_load_failure(const char* path, zeb_status status, int err);
