#include "player/player.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <sys/types.h>

#include "format/frame_decoder.h"
#include "format/probe.h"

namespace
{

// Block layout: Player | frame_buf | pcm, with pcm aligned for int16_t.
size_t frame_buf_offset()
{
    return sizeof(Player);
}

size_t pcm_offset(uint32_t channels)
{
    const size_t end = frame_buf_offset() + max_frame_size(channels);
    return (end + alignof(int16_t) - 1) / alignof(int16_t) * alignof(int16_t);
}

size_t block_size(uint32_t channels)
{
    return pcm_offset(channels) + sizeof(int16_t) * FRAME_SAMPLES * channels;
}

bool seek_file(std::FILE* file, uint64_t offset)
{
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

void player_restart(Player* player)
{
    clearerr(player->file);
    seek_file(player->file, player->data_start);
    player->position = 0;
    player->pcm_cursor = 0;
    player->pcm_frames = 0;
}

// Reads a whole frame's worth whatever the frame states, so the file stays
// on frame boundaries: every frame but the last is exactly that long.
void read_and_decode(Player* player)
{
    const uint32_t want = max_frame_size(player->info.channels);
    player->frame_buf_len =
        static_cast<uint32_t>(std::fread(player->frame_buf, 1, want, player->file));
    uint32_t decoded = 0;
    decode_frame(player->frame_buf, player->frame_buf_len, &player->info, player->pcm, &decoded);
    player->pcm_cursor = 0;
    player->pcm_frames = decoded;
}

// A short read, a read error and a refused frame all end the stream.
bool load_frame(Player* player)
{
    read_and_decode(player);
    if (player->pcm_frames == 0) {
        player_restart(player);
        read_and_decode(player);
    }
    return player->pcm_frames != 0;
}

void convert(const int16_t* in, float* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
}

} // namespace

Player* player_open(const char* path)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file)
        return nullptr;
    // Frames are read whole; stdio's buffer would only add a copy.
    std::setvbuf(file, nullptr, _IONBF, 0);

    uint8_t probe[PROBE_BYTES];
    StreamInfo info{};
    const bool playable = std::fread(probe, 1, PROBE_BYTES, file) == PROBE_BYTES &&
                          probe_stream(probe, &info) != 0 && info.channels <= MAX_CHANNELS &&
                          seek_file(file, STREAM_HEADER_BYTES);
    void* block = playable ? std::malloc(block_size(info.channels)) : nullptr;
    if (!block) {
        std::fclose(file);
        return nullptr;
    }

    Player* player = new (block) Player{};
    player->info = info;
    player->file = file;
    player->data_start = STREAM_HEADER_BYTES;
    auto* bytes = static_cast<uint8_t*>(block);
    player->frame_buf = bytes + frame_buf_offset();
    player->pcm = reinterpret_cast<int16_t*>(bytes + pcm_offset(info.channels));
    return player;
}

void player_close(Player* player)
{
    if (!player)
        return;
    std::fclose(player->file);
    player->~Player();
    std::free(player);
}

int32_t player_fill(Player* player, float* out, int32_t frames)
{
    if (frames <= 0)
        return frames;
    std::lock_guard<std::mutex> guard(player->lock);
    const uint32_t channels = player->info.channels;
    uint32_t left = static_cast<uint32_t>(frames);
    while (left > 0) {
        if (player->pcm_cursor == player->pcm_frames && !load_frame(player)) {
            // Nothing in the stream decodes: deliver silence, try again next fill.
            std::fill(out, out + static_cast<size_t>(left) * channels, 0.0f);
            break;
        }
        uint32_t take = player->pcm_frames - player->pcm_cursor;
        if (take > left)
            take = left;
        convert(player->pcm + static_cast<size_t>(player->pcm_cursor) * channels, out,
                static_cast<size_t>(take) * channels);
        out += static_cast<size_t>(take) * channels;
        player->pcm_cursor += take;
        player->position += take;
        left -= take;
    }
    return frames;
}

void player_seek(Player* player, int32_t frame)
{
    std::lock_guard<std::mutex> guard(player->lock);
    const uint32_t last = player->info.samples_per_channel / FRAME_SAMPLES;
    const uint32_t index = frame < 0 ? 0 : static_cast<uint32_t>(frame) > last ? last : frame;
    player->pcm_cursor = 0;
    player->pcm_frames = 0;
    player->position = index * FRAME_SAMPLES;
    // A read error left behind must not outlive the move.
    clearerr(player->file);
    seek_file(player->file, player->data_start + static_cast<uint64_t>(index) *
                                                     max_frame_size(player->info.channels));
}

uint32_t player_position(Player* player)
{
    std::lock_guard<std::mutex> guard(player->lock);
    return player->position;
}
