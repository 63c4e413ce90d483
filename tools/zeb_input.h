// zebtool's way into a ZEB file: the library's stream, held to the length
// the file had when it was opened, so the frames decoded are exactly the
// ones counted up front (a WAV header written before them stays true).
#pragma once

#include <string>

#include "format/stream.h"

// Opens and probes the file. On failure sets `why` to the one-line reason
// zebtool prints and returns null.
zeb_stream* zeb_input_open(const std::string& path, std::string* why);
