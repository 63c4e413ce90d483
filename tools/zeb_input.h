// zebtool's way into a ZEB stream: the library's stream over the file named
// ("-" is standard input), opened through its descriptor so that a failed
// read keeps the system's reason. A regular file is held to the size it
// had when it was opened, so whatever is appended while it is being
// decoded cannot make the output longer than what was decided from that
// size. Anything else (a pipe, a FIFO, a device) is read front to back,
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zeb/zeb.h"

struct ZebInput {
    zeb_stream* stream;
    zeb_info info;      // its length the library's: the header's, or settled from the file
    uint32_t announced; // the header's own count, ZEB_LENGTH_UNKNOWN when it has none
    int fd;             // the descriptor under the stream, zebtool's to close
};

// Opens and probes the input. On failure sets `why` to the one-line reason
// zebtool prints and returns false, holding nothing. A FIFO waits here for
// its writer, like any program reading one. After a call on the stream
// fails with ZEB_ERROR_READ, errno says why.
bool zeb_input_open(const std::string& path, ZebInput* input, std::string* why);
void zeb_input_close(ZebInput* input);

// Whether the regular file under the input is now shorter than when it was
// opened: what was decided from its size no longer holds, and the pass
// ended where the file was cut rather than where the stream does.
bool zeb_input_shrunk(const ZebInput& input);

// The frames a pass that has played up to sample frame `position` from the
// start has gone through: the index of the frame it stops at.
uint32_t pass_frames(uint64_t position);

// Whether a pass of `played` samples per channel falls short of the
// stream's length; a stream without one never does.
bool pass_is_short(uint64_t played, uint32_t length);

// The warning for a pass that ended at `frame` with `played` of the
// `length` samples per channel of the stream; `what` says where they went
// ("are written", "play"). `settled`: the header announces no length, the
// library found it from the file.
std::string short_pass_text(uint32_t frame, uint64_t played, uint32_t length, bool settled,
                            const char* what);
