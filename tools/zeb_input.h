// zebtool's way into a ZEB stream: the library's stream over the file named
// ("-" is standard input), read through callbacks of zebtool's own so that
// a failed read keeps the system's reason. A regular file is held to the
// size it had when it was opened, so whatever is appended while it is being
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
    zeb_info info;
    // The source behind the stream's callbacks.
    int fd;
    bool seekable;                  // a regular file, read from its start
    int64_t size;                   // its size at open, -1 for anything else
    uint64_t pos;                   // bytes read from the descriptor
    int read_errno;                 // why the last read or seek failed
    uint8_t probe[ZEB_PROBE_BYTES]; // the first bytes, read to probe them
    size_t probe_size;              // those a pipe still owes the stream
    size_t probe_served;
};

// Opens and probes the input. On failure sets `why` to the one-line reason
// zebtool prints and returns false, holding nothing. A FIFO waits here for
// its writer, like any program reading one. The record must stay where it
// is until zeb_input_close: the stream's callbacks point to it.
bool zeb_input_open(const std::string& path, ZebInput* input, std::string* why);
void zeb_input_close(ZebInput* input);

// Where the input ends: for a regular file, the size it had when opened;
// otherwise what is left is read, so the bytes after the pass can be
// counted. False when the source fails (read_errno says why).
bool zeb_input_find_end(ZebInput* input, uint64_t* end);

// Whether the regular file under the input is now shorter than when it was
// opened: what was decided from its size no longer holds, and the pass
// ended where the file was cut rather than where the stream does.
bool zeb_input_shrunk(const ZebInput& input);

// Whether a pass of `played` samples per channel falls short of the
// header's count; a header that announces no length never does.
bool pass_is_short(uint64_t played, uint32_t announced);

// The warning for a pass that ended at `frame` with `played` of the
// header's samples per channel; `what` says where they went ("written",
// "play").
std::string short_pass_text(uint32_t frame, uint64_t played, uint32_t announced, const char* what);
