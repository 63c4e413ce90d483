// Plays a ZEB stream as an endless run of interleaved float samples,
// decoding one frame at a time and starting over at the first frame
// whenever the pass ends. Fills come from the audio thread, seeks from the
// main thread; `lock` keeps each whole fill and seek apart.
#pragma once

#include <mutex>

#include "zeb/zeb.h"

struct Player {
    zeb_info info;      // channels, rate and length
    zeb_stream* stream; // between fills: where the next sample lies
    uint32_t position;  // next sample frame to deliver, from the stream's start
    std::mutex lock;
};

// Opens and probes the file; reads nothing beyond its first 16 bytes (and,
// for a stream whose header announces no length, its last frame's header).
// Sets *player, or null with the library's status: the file cannot be
// opened or read (ZEB_ERROR_OPEN, ZEB_ERROR_READ; errno says why), cannot
// seek (ZEB_ERROR_SEEK: a pipe or a FIFO, and looping needs to go back),
// is no playable stream, has more than ZEB_MAX_CHANNELS channels, or
// memory cannot be had. Released by player_close.
zeb_status player_open(const char* path, Player** player);
// The same over any source of bytes that can seek.
zeb_status player_open_callbacks(const zeb_callbacks* callbacks, void* user, Player** player);
void player_close(Player* player);

// Writes frames * channels samples and returns frames; a count of 0 or
// less writes nothing. Allocates nothing. A frame that cannot be read or
// decoded ends the stream: playback goes on from frame 0. When not even
// frame 0 decodes, the rest of the buffer is silence, which does not count
// as played (position stays 0), and the next fill tries frame 0 again.
// `played_to`, when given, gets the play position this fill left, taken
// under the same lock: a seek that comes in before the caller could ask
// would show a position nothing has played yet.
int32_t player_fill(Player* player, float* out, int32_t frames, uint32_t* played_to = nullptr);

// Moves to the start of `frame`, bounded to 0 .. samples_per_channel / ZEB_FRAME_SAMPLES.
void player_seek(Player* player, int32_t frame);

// The play position, safe to read while another thread fills.
uint32_t player_position(Player* player);
