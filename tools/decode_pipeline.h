// The frames of a pass decoded on worker threads while the calling thread
// writes them out, in order. Writing a decoded file costs about as much as
// decoding it, most of it in the kernel, which allocates and fills the
// output's pages: with the two side by side the whole run takes little more
// than the write alone.
//
// Frames go through a few blocks of consecutive frame slots: while one is
// being written the next ones are read and decoded. A block is shared out
// among the threads in groups of frames, and the writer writes each group
// as soon as it and every group before it are decoded. The output is the
// same for any number of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "libzeb/common/stream_layout.h"

// Where the pass comes from: the stream's frame slots from some frame on.
struct PassInput {
    const StreamInfo* info; // the stream's; only read
    // Reads the next `count` frame slots, slot k at k * max_frame_size(
    // channels) of `bytes`, resized to what was read (the last slots short
    // or missing at the end of the file). Does not move on. False, with
    // errno set, when the file cannot be read.
    bool (*read)(void* context, uint32_t count, std::vector<uint8_t>* bytes);
    // Moves past the frames of the slots last read that continue the pass:
    // those before the first of the `count` that yields no samples.
    void (*skip)(void* context, const uint32_t* frame_samples, uint32_t count);
    void* context;
};

struct PassOutput {
    // Appends `frames` sample frames of interleaved 16-bit samples; false
    // when they could not be written.
    bool (*write)(void* context, const int16_t* pcm, uint64_t frames);
    // Tells how many frames of the pass are written so far; may be null.
    void (*written)(void* context, uint64_t frames);
    void* context;
    // The output's byte offset at which the next sample lands. The kernel
    // copies a write into the file's pages fastest when the source sits at
    // the same offset within a page, so blocks are decoded at that offset.
    uint64_t position;
};

enum class PassResult { DONE, READ_FAILED, WRITE_FAILED };

// Decodes and writes the pass: every frame from the input's position up
// to the first that yields no samples (or the end of the file), nothing
// read beyond the block where it ends. `workers` threads at most decode
// besides the caller, which writes and, when it would otherwise wait,
// decodes too; with 0 workers the caller does everything in turn. The
// input's callbacks run on any of the threads, one call at a time, while
// the output's run only on the caller. On READ_FAILED errno holds the
// read's error.
PassResult decode_pass(const PassInput& input, const PassOutput& output, uint32_t workers);

// Cores this process may run on: those of its affinity mask where the
// system tells, else every core of the machine. At least 1.
uint32_t cores_available();
