// A stream: one playback pass over a source of bytes. It owns the probe,
// the channel limit, where frame k lies, the short last frame, the
// stream's settled length and the end of a pass. zeb_stream.cpp is its
// public face; inside the library it is three parts:
//   sources.cpp      the sources (a descriptor, memory, the caller's
//                    callbacks) and opening one into a block;
//   pass.cpp         reading the pass frame by frame, seeks, and what the
//                    frame headers alone tell (the length, the pass);
//   bulk_decode.cpp  the rest of a pass decoded on threads, in blocks of
//                    frame slots (stream_read_slots, stream_skip_decoded).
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

    StreamInfo info;       // from the probe, the length settled; lms is the decoder's scratch
    int64_t size;          // the source's length at open, -1 when unknown
    uint64_t limit;        // bytes the stream reads at most
    uint64_t source_pos;   // where the source stands
    uint64_t seen_end;     // the furthest byte the source has shown or said it has
    bool told_size;        // size is the caller's word: no seek goes past seen_end
    bool frames_end_known; // the last frame has been read
    uint64_t frames_end;   // sample frame where the last slot's frame ends
    uint32_t next_frame;   // index of the next frame of the pass
    uint32_t skip;         // sample frames of the next frame a sample seek passes over
    uint64_t position;     // sample frame after the last one decoded (or sought)
    bool ended;            // the pass has ended; a seek starts a new one
    uint8_t held[8];       // bytes 8 to 15 as the probe read them, for a source
    bool holding;          // that cannot seek: the first frame's header

    uint8_t* frame;      // max_frame_size(channels) bytes
    int16_t* pcm;        // FRAME_SAMPLES * channels: the frame zeb_stream_read is in
    bool owns_block;     // the library's own block, freed at close
    uint32_t pcm_cursor; // next sample frame of pcm to hand out
    uint32_t pcm_frames; // sample frames held in pcm
};

// ---- sources.cpp

// An open's options as this library knows them: the members the caller's
// struct_size covers, the others absent.
struct OpenRequest {
    unsigned flags;
    void* block;
    size_t block_bytes;
    zeb_info* probed;
};

// False for options no open takes (a struct_size below the first layout,
// an unknown flag, a block out of alignment); null options are the
// defaults.
bool read_open_options(const zeb_open_options* options, OpenRequest* request);

// The opens behind zeb.h's, their arguments checked. On failure *stream
// stays null; for a descriptor or a path errno says why a read failed.
zeb_status stream_open_path(const char* path, const OpenRequest& request, zeb_stream** stream);
zeb_status stream_open_fd(int fd, const OpenRequest& request, zeb_stream** stream);
zeb_status stream_open_memory(const void* bytes, size_t size, const OpenRequest& request,
                              zeb_stream** stream);
zeb_status stream_open_callbacks(const zeb_callbacks* callbacks, void* user,
                                 const OpenRequest& request, zeb_stream** stream);
void stream_close(zeb_stream* stream);
// Gives back the stream's block (when the library's), leaving any
// descriptor open.
void stream_close_block(zeb_stream* stream);

// Bytes of a block for a stream of `channels` (1 to MAX_CHANNELS).
size_t stream_block_size(uint32_t channels);

// `status` on its way out to the caller: a failed read of a descriptor
// puts back the errno it failed with, whatever ran since.
zeb_status stream_status(const zeb_stream* stream, zeb_status status);

// ---- pass.cpp

// Reads until `size` bytes are in or the source ends; the count, or -1
// when the source fails. Moves the source on.
int64_t stream_read_fully(zeb_stream* stream, uint8_t* into, size_t size);

// At open, for a stream whose header announces no length on a source
// that can seek and has a size: the length from that size and the last
// frame's header. False when the source fails.
bool stream_settle_length(zeb_stream* stream);

// Frame slots the source's length holds, within a fixed size; 0 when
// unknown.
uint64_t stream_frame_slots(const zeb_stream* stream);

// The next frame of the pass into `samples`; *first says where the pass
// goes on in them after a sample seek. ZEB_OK, ZEB_END or ZEB_ERROR_READ.
zeb_status stream_decode_next(zeb_stream* stream, int16_t* samples, uint32_t* frame_samples,
                              uint32_t* first);
// Forgets the samples zeb_stream_read holds of the current frame.
void stream_drop_samples(zeb_stream* stream);

zeb_status stream_next_frame(zeb_stream* stream, int16_t* samples, uint32_t* frame_samples);
zeb_status stream_read(zeb_stream* stream, int16_t* samples, uint32_t count, uint32_t* got);
zeb_status stream_seek(zeb_stream* stream, uint32_t frame);
zeb_status stream_seek_sample(zeb_stream* stream, uint64_t sample_frame);
uint64_t stream_position(const zeb_stream* stream);

// The length of one pass from the frame headers alone, without decoding or
// moving the pass: the frames it plays and their samples per channel. Only
// for a stream that can seek and knows its size; false when the source
// fails.
bool stream_measure_pass(zeb_stream* stream, uint32_t* frames, uint64_t* samples);

// Where the input ends: for a stream of known size, that size (within a
// fixed one); otherwise what is left is read, so the bytes after the pass
// can be counted, and the pass ends. False when the source fails.
bool stream_find_end(zeb_stream* stream, uint64_t* end);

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

// ---- bulk_decode.cpp

// zeb_stream_decode_all, its arguments checked and `threads` resolved.
zeb_status stream_decode_all(zeb_stream* stream, uint32_t threads, zeb_samples_fn write,
                             void* user);
