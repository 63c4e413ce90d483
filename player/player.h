// Plays a ZEB file as an endless run of interleaved float samples, decoding
// one frame at a time and starting over at the first frame whenever no
// further frame decodes. Fills come from the audio thread, seeks from the
// main thread; `lock` keeps each whole fill and seek apart.
#pragma once

#include <cstdio>
#include <mutex>

#include "format/stream_layout.h"

struct Player {
    StreamInfo info;
    std::FILE* file;        // between reads: at the start of the next frame
    uint32_t data_start;    // offset of the first frame
    uint32_t position;      // next sample frame to deliver, from the stream's start
    uint32_t frame_buf_len; // bytes the last read placed in frame_buf
    uint8_t* frame_buf;     // max_frame_size(channels) bytes
    uint32_t pcm_cursor;    // next sample frame of pcm to deliver
    uint32_t pcm_frames;    // sample frames held in pcm
    int16_t* pcm;           // FRAME_SAMPLES * channels samples, interleaved
    std::mutex lock;
};

// Opens and probes the file; reads nothing beyond its first 16 bytes.
// Returns null when the file cannot be opened, is no playable stream, has
// more than MAX_CHANNELS channels, or memory cannot be had. The record and
// both buffers are one block, released by player_close.
Player* player_open(const char* path);
void player_close(Player* player);

// Writes frames * channels samples and returns frames; a count of 0 or
// less writes nothing. Allocates nothing. A frame that cannot be read or
// decoded ends the stream: playback goes on from frame 0. When not even
// frame 0 decodes, the rest of the buffer is silence, which does not count
// as played (position stays 0), and the next fill tries frame 0 again.
int32_t player_fill(Player* player, float* out, int32_t frames);

// Moves to the start of `frame`, bounded to 0 .. samples_per_channel / FRAME_SAMPLES.
void player_seek(Player* player, int32_t frame);

// The play position, safe to read while another thread fills.
uint32_t player_position(Player* player);
