#include "player/player.h"

#include <algorithm>
#include <new>

namespace
{

// Samples converted per step of a fill, on the audio thread's stack.
constexpr uint32_t CHUNK_SAMPLES = 4096;

void convert(const int16_t* in, float* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
}

// Looping goes back to frame 0, so only a stream that can seek is played.
// The record lives in the room the stream's block keeps for it: the
// player's memory is one block, the stream's frames and samples included.
Player* player_from(zeb_status status, zeb_stream* stream)
{
    if (status != ZEB_OK)
        return nullptr;
    if (!zeb_stream_can_seek(stream)) {
        zeb_stream_close(stream);
        return nullptr;
    }
    Player* player = new (zeb_stream_room(stream)) Player{};
    player->info = zeb_stream_info(stream);
    player->stream = stream;
    return player;
}

} // namespace

Player* player_open(const char* path)
{
    zeb_stream* stream = nullptr;
    const zeb_status status =
        zeb_stream_open_path_room(path, ZEB_OPEN_SEEKABLE, sizeof(Player), &stream);
    return player_from(status, stream);
}

Player* player_open_callbacks(const zeb_callbacks* callbacks, void* user)
{
    zeb_stream* stream = nullptr;
    const zeb_status status =
        zeb_stream_open_callbacks_room(callbacks, user, 0, sizeof(Player), &stream);
    return player_from(status, stream);
}

void player_close(Player* player)
{
    if (!player)
        return;
    zeb_stream* stream = player->stream;
    player->~Player();
    zeb_stream_close(stream);
}

namespace
{

// player_fill's work; the caller holds the lock.
void fill_locked(Player* player, float* out, uint32_t frames)
{
    const uint32_t channels = player->info.channels;
    const uint32_t chunk = CHUNK_SAMPLES / channels;
    int16_t samples[CHUNK_SAMPLES];
    uint32_t left = frames;
    bool restarted = false;
    while (left > 0) {
        uint32_t got = 0;
        zeb_stream_read(player->stream, samples, std::min(left, chunk), &got);
        convert(samples, out, static_cast<size_t>(got) * channels);
        out += static_cast<size_t>(got) * channels;
        player->position += got;
        left -= got;
        if (got > 0) {
            restarted = false;
            continue;
        }
        if (restarted) {
            // Nothing in the stream decodes: deliver silence, try again next fill.
            std::fill(out, out + static_cast<size_t>(left) * channels, 0.0f);
            break;
        }
        // The pass has ended, for whatever reason: play on from frame 0.
        zeb_stream_seek(player->stream, 0);
        player->position = 0;
        restarted = true;
    }
}

} // namespace

int32_t player_fill(Player* player, float* out, int32_t frames, uint32_t* played_to)
{
    if (frames <= 0)
        return frames;
    std::lock_guard<std::mutex> guard(player->lock);
    fill_locked(player, out, static_cast<uint32_t>(frames));
    if (played_to)
        *played_to = player->position;
    return frames;
}

void player_seek(Player* player, int32_t frame)
{
    std::lock_guard<std::mutex> guard(player->lock);
    const uint32_t last = player->info.samples_per_channel / ZEB_FRAME_SAMPLES;
    const uint32_t index = frame < 0 ? 0 : static_cast<uint32_t>(frame) > last ? last : frame;
    zeb_stream_seek(player->stream, index);
    player->position = index * ZEB_FRAME_SAMPLES;
}

uint32_t player_position(Player* player)
{
    std::lock_guard<std::mutex> guard(player->lock);
    return player->position;
}
