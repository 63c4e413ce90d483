// Shared by the player's test binaries: encoded test streams with the
// samples a decoder yields for them, and the looping sample run a player
// must deliver from any position.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "player/player.h"
#include "tests/support/stream_builder.h"

inline constexpr uint32_t TEST_RATE = 44100;

struct TestStream {
    uint32_t channels = 0;
    uint32_t frames = 0;        // sample frames in one pass
    Bytes bytes;                // the whole file
    std::vector<int16_t> recon; // one pass as the decoder yields it, interleaved
};

inline TestStream make_test_stream(uint32_t frames, uint32_t channels,
                                   Signal signal = Signal::WhiteNoise, uint32_t seed = 1)
{
    TestStream stream;
    stream.channels = channels;
    stream.frames = frames;
    stream.bytes =
        encode_pcm(make_signal(signal, frames, channels, seed), channels, TEST_RATE, &stream.recon);
    return stream;
}

// `count` sample frames of `pass` played in a loop from sample frame `from`,
// as floats.
inline std::vector<float> looped(const std::vector<int16_t>& pass, uint32_t channels, size_t from,
                                 size_t count)
{
    const size_t frames = pass.size() / channels;
    std::vector<float> out;
    out.reserve(count * channels);
    for (size_t i = 0; i < count; ++i) {
        const size_t frame = (from + i) % frames;
        for (uint32_t c = 0; c < channels; ++c)
            out.push_back(static_cast<float>(pass[frame * channels + c]) / 32768.0f);
    }
    return out;
}

struct PlayerCloser {
    void operator()(Player* player) const { player_close(player); }
};
using PlayerPtr = std::unique_ptr<Player, PlayerCloser>;

// The player, or null; the status goes to `status` when asked for.
inline PlayerPtr open_player(const std::string& path, zeb_status* status = nullptr)
{
    Player* player = nullptr;
    const zeb_status opened = player_open(path.c_str(), &player);
    if (status)
        *status = opened;
    return PlayerPtr(player);
}

inline PlayerPtr open_player_callbacks(const zeb_callbacks* callbacks, void* user,
                                       zeb_status* status = nullptr)
{
    Player* player = nullptr;
    const zeb_status opened = player_open_callbacks(callbacks, user, &player);
    if (status)
        *status = opened;
    return PlayerPtr(player);
}

inline PlayerPtr open_bytes(const Bytes& bytes, std::string* path = nullptr)
{
    const std::string file = write_temp_file(bytes);
    if (path)
        *path = file;
    return open_player(file);
}
