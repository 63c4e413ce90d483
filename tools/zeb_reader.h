// Reads a ZEB stream file a frame or a block of frame slots at a time, the
// way a player plays one pass: frame k is the max_frame_size(channels) bytes (fewer at the end of
// the file) from offset 8 + k * max_frame_size(channels), and the pass
// ends at the first frame that yields no samples.
//
// A regular file is read within the size it had when it was opened, so
// whatever is appended while it is being decoded cannot make the output
// longer than what was decided from that size. Anything else (standard
// input as "-", a pipe, a FIFO, a device) is read front to back, once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "format/stream_layout.h"

struct ZebReader {
    FILE* reader_file;
    bool reader_seekable;              // a regular file, read within reader_file_size
    uint64_t reader_file_size;         // size at open; 0 when not seekable
    StreamInfo reader_info;            // from the probe; lms is the decoder's scratch
    std::vector<uint8_t> reader_frame; // what zeb_reader_next read last
    uint32_t reader_frame_index;       // index of the next frame to read
    uint64_t reader_offset;            // file offset of the next frame
    uint64_t reader_read_end;          // offset the input has been read up to
    std::vector<uint8_t> reader_carry; // read by the probe, not handed out yet
};

// Opens and probes the file ("-" is standard input). Refuses files that
// are not ZEB streams and streams of more than MAX_CHANNELS channels. On
// failure sets `why` and leaves nothing open. A FIFO waits here for its
// writer, like any program reading one.
bool zeb_reader_open(ZebReader* reader, const std::string& path, std::string* why);

// Reads and decodes the next frame into `pcm` (room for FRAME_SAMPLES *
// channels samples). Returns the samples per channel decoded, 0 at the end
// of the pass (end of the file, or a frame that does not decode or holds
// no samples). `read_error` is set when the file itself could not be read.
uint32_t zeb_reader_next(ZebReader* reader, int16_t* pcm, bool* read_error);

// Reads the next `count` frame slots from the reader's position into
// `bytes`, slot k at k * max_frame_size(channels), exactly what
// zeb_reader_next would read for each (the last ones short or empty at the
// end of the file); `bytes` is resized to what was read. Returns false
// when the file cannot be read. Does not move the reader.
bool zeb_reader_read_slots(ZebReader* reader, uint32_t count, std::vector<uint8_t>* bytes);

// Moves the reader past the frames of a decoded block that continue the
// pass (those before the first that yields no samples) and returns their
// number.
uint32_t zeb_reader_skip_decoded(ZebReader* reader, const uint32_t* frame_samples, uint32_t count);

// Frame slots the file's size makes room for, the last possibly short; 0
// when the size is not known in advance (the reader cannot seek).
uint64_t zeb_reader_frame_slots(const ZebReader* reader);

// The length of one pass, from the frame headers alone, without decoding
// or moving the reader: the frames it plays and their samples per channel.
// Only for a reader that can seek; false when the file cannot be read.
bool zeb_reader_measure_pass(ZebReader* reader, uint32_t* frames, uint64_t* samples);

// Reads what is left of a reader that cannot seek and returns the offset
// its input ended at, so the bytes after the pass can be counted; for a
// seekable one, the size at open. Returns false on a read error.
bool zeb_reader_find_end(ZebReader* reader, uint64_t* end);

void zeb_reader_close(ZebReader* reader);
