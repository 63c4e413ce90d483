// zebtool's way into a ZEB stream: the library's stream layer over the
// file named ("-" is standard input). A regular file is held to the size it
// had when it was opened, so whatever is appended while it is being decoded
// cannot make the output longer than what was decided from that size.
// Anything else (a pipe, a FIFO, a device) is read front to back, once.
#pragma once

#include <string>

#include "libzeb/stream/stream.h"

// Opens and probes the input. On failure sets `why` to the one-line reason
// zebtool prints and returns null. A FIFO waits here for its writer, like
// any program reading one.
zeb_stream* zeb_input_open(const std::string& path, std::string* why);
