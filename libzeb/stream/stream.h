// The stream layer behind zeb_stream: one playback pass over a source of
// bytes. It owns the probe, the channel limit, where frame k lies, the short
// last frame and the end of a pass; the player, the tools and bulk decoding
// read streams only through it. Besides the public functions of zeb.h it
// offers block reads, for callers that decode many frames at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libzeb/common/stream_layout.h"
#include "zeb/zeb.h"

struct zeb_stream {
    zeb_callbacks io;
    void* user;
    int fd;                // a descriptor source's, else -1
    bool owns_fd;          // opened from a path: closed with the stream
    int fd_errno;          // why the descriptor's last read or seek failed
    const uint8_t* memory; // a memory source
    size_t memory_size;
    size_t memory_pos;

    StreamInfo info;     // from the probe; lms is the decoder's scratch
    int64_t size;        // the source's length at open, -1 when unknown
    uint64_t limit;      // bytes the stream reads at most
    uint64_t source_pos; // where the source stands
    uint64_t seen_end;   // the furthest byte the source has shown or said it has
    bool told_size;      // size is the caller's word: no seek goes past seen_end
    uint32_t next_frame; // index of the next frame of the pass
    uint32_t skip;       // sample frames of the next frame a sample seek passes over
    uint64_t position;   // sample frame after the last one decoded (or sought)
    bool ended;          // the pass has ended; a seek starts a new one
    uint8_t held[8];     // bytes 8 to 15 as the probe read them, for a source
    bool holding;        // that cannot seek: the first frame's header

    uint8_t* frame;      // max_frame_size(channels) bytes
    int16_t* pcm;        // FRAME_SAMPLES * channels: the frame zeb_stream_read is in
    bool owns_block;     // the library's own block, freed at close
    uint32_t pcm_cursor; // next sample frame of pcm to hand out
    uint32_t pcm_frames; // sample frames held in pcm
};

// Reads the next `count` frame slots of the pass into `bytes`, slot k at
// k * max_frame_size(channels), exactly what zeb_stream_next_frame would
// read for each (the last ones short or empty at the end of the source);
// `bytes` is resized to what was read. Returns false when the source
// fails, which ends the pass. Does not move the pass: stream_skip_decoded
// does, once the block is decoded.
bool stream_read_slots(zeb_stream* stream, uint32_t count, std::vector<uint8_t>* bytes);

// Moves the pass past the frames of a decoded block that continue it and
// returns their number; when that is fewer than `count` the pass has ended.
uint32_t stream_skip_decoded(zeb_stream* stream, const uint32_t* frame_samples, uint32_t count);

// The length of one pass from the frame headers alone, without decoding or
// moving the pass: the frames it plays and their samples per channel. Only
// for a stream that can seek and knows its size; false when the source
// fails.
bool stream_measure_pass(zeb_stream* stream, uint32_t* frames, uint64_t* samples);

// Where the input ends: for a stream of known size, that size (within a
// fixed one); otherwise what is left is read, so the bytes after the pass
// can be counted. False when the source fails.
bool stream_find_end(zeb_stream* stream, uint64_t* end);
