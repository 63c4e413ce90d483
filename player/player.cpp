#include "player/player.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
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

// The record and the stream's block share one allocation: the record
// first, the stream's frames and samples after it, aligned as the library
// asks. The block fits a stream of any channel count, so the file is read
// once, by the open itself.
size_t stream_block_at()
{
    constexpr size_t align = alignof(std::max_align_t);
    return (sizeof(Player) + align - 1) / align * align;
}

// Looping goes back to frame 0, so only a stream that can seek is played.
template <typename Open> zeb_status open_player(Player** out, Open open)
{
    if (!out)
        return ZEB_ERROR_ARGUMENT;
    *out = nullptr;
    const size_t block_bytes = zeb_stream_block_bytes(0);
    void* memory = std::malloc(stream_block_at() + block_bytes);
    if (!memory)
        return ZEB_ERROR_MEMORY;
    zeb_open_options options{};
    options.struct_size = sizeof options;
    options.flags = ZEB_OPEN_SEEKABLE;
    options.block = static_cast<uint8_t*>(memory) + stream_block_at();
    options.block_bytes = block_bytes;
    zeb_stream* stream = nullptr;
    const zeb_status status = open(&options, &stream);
    if (status != ZEB_OK) {
        const int saved = errno;
        std::free(memory);
        errno = saved;
        return status;
    }
    Player* player = new (memory) Player{};
    player->info = zeb_stream_info(stream);
    player->stream = stream;
    *out = player;
    return ZEB_OK;
}

} // namespace

zeb_status player_open(const char* path, Player** player)
{
    return open_player(player, [&](const zeb_open_options* options, zeb_stream** stream) {
        return zeb_stream_open_path(path, options, stream);
    });
}

zeb_status player_open_callbacks(const zeb_callbacks* callbacks, void* user, Player** player)
{
    return open_player(player, [&](const zeb_open_options* options, zeb_stream** stream) {
        return zeb_stream_open_callbacks(callbacks, user, options, stream);
    });
}

void player_close(Player* player)
{
    if (!player)
        return;
    zeb_stream_close(player->stream);
    player->~Player();
    std::free(player);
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
