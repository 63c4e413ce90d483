// The player over any file contents: open, then a run of fills and seeks
// the input chooses. Every fill must write exactly frames * channels
// samples, each one a 16-bit value / 32768 (so within [-1, 1)), and touch
// nothing around them; every seek must land on a frame start.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sanitizer/asan_interface.h>

#include "fuzz/fuzz_input.h"
#include "player/player.h"
#include "tests/support/byte_source.h"

namespace
{

constexpr size_t CANARY = 16;
constexpr float UNWRITTEN = 4.0f;

bool is_sample(float value)
{
    if (!(value >= -1.0f && value < 1.0f))
        return false;
    const float scaled = value * 32768.0f;
    return scaled == static_cast<float>(static_cast<int32_t>(scaled));
}

void check_fill(Player* player, int32_t frames)
{
    const uint32_t channels = player->info.channels;
    const size_t count = frames > 0 ? static_cast<size_t>(frames) * channels : 0;
    float* block = static_cast<float*>(std::malloc((count + 2 * CANARY) * sizeof(float)));
    for (size_t i = 0; i < count + 2 * CANARY; ++i)
        block[i] = UNWRITTEN;
    float* out = block + CANARY;
    // The canaries are poisoned too, so a stray write is reported where it
    // happens; the value check below still catches it without ASan.
    ASAN_POISON_MEMORY_REGION(block, CANARY * sizeof(float));
    ASAN_POISON_MEMORY_REGION(out + count, CANARY * sizeof(float));

    const uint32_t before = player_position(player);
    const int32_t result = player_fill(player, out, frames);
    const uint32_t after = player_position(player);

    ASAN_UNPOISON_MEMORY_REGION(block, CANARY * sizeof(float));
    ASAN_UNPOISON_MEMORY_REGION(out + count, CANARY * sizeof(float));
    if (result != frames)
        std::abort();
    for (size_t i = 0; i < CANARY; ++i)
        if (block[i] != UNWRITTEN || out[count + i] != UNWRITTEN)
            std::abort();
    for (size_t i = 0; i < count; ++i)
        if (!is_sample(out[i]))
            std::abort();
    // Either the fill went straight on, or it started over at frame 0
    // somewhere within it (or found nothing to play and stayed there).
    if (frames > 0 && after != before + static_cast<uint32_t>(frames) &&
        after > static_cast<uint32_t>(frames))
        std::abort();
    if (frames <= 0 && after != before)
        std::abort();
    std::free(block);
}

void check_seek(Player* player, int32_t frame)
{
    player_seek(player, frame);
    const int64_t last = player->info.samples_per_channel / FRAME_SAMPLES;
    const int64_t bounded = frame < 0 ? 0 : frame > last ? last : frame;
    if (player_position(player) != bounded * FRAME_SAMPLES)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t ops[PLAYER_PREFIX_BYTES] = {};
    const size_t op_bytes = size < PLAYER_PREFIX_BYTES ? size : PLAYER_PREFIX_BYTES;
    for (size_t i = 0; i < op_bytes; ++i)
        ops[i] = data[i];
    ByteSource source{std::vector<uint8_t>(data + op_bytes, data + size)};
    const zeb_callbacks io = source.callbacks();
    Player* player = nullptr;
    const zeb_status status = player_open_callbacks(&io, &source, &player);
    if ((status == ZEB_OK) != (player != nullptr))
        std::abort();
    if (!player)
        return 0;
    if (player->info.channels == 0 || player->info.channels > MAX_CHANNELS ||
        player_position(player) != 0)
        std::abort();

    // A stream of one-sample frames costs two reads per sample; a budget of
    // frames per input keeps such inputs from starving the rest.
    int32_t budget = PLAYER_FRAME_BUDGET;
    auto fill = [&](int32_t frames) {
        frames = std::min(frames, budget);
        budget -= std::max(frames, 0);
        check_fill(player, frames);
    };
    for (size_t i = 0; i < PLAYER_OPS; ++i) {
        const uint8_t b0 = ops[2 * i];
        const uint8_t b1 = ops[2 * i + 1];
        if (b0 < 0x40)
            fill(b1);
        else if (b0 < 0x7f)
            fill(((b0 & 0x1f) << 8) | b1);
        else if (b0 == 0x7f)
            fill(-static_cast<int32_t>(b1));
        else if (b0 == 0xfe)
            check_seek(player, INT32_MIN);
        else if (b0 == 0xff)
            check_seek(player, INT32_MAX);
        else
            check_seek(player, (((b0 & 0x7f) << 8) | b1) - 0x4000);
    }
    player_close(player);
    return 0;
}
