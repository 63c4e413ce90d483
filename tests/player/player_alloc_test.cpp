// Counts every heap allocation of the process while the player fills, as
// the audio thread does; calls from inside the C library, such as stdio's,
// are seen too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/player/player_test_util.h"
#include "tests/support/alloc_counter.h"

namespace
{

void* volatile keep; // keeps the allocations below from being optimised away

} // namespace

// Without this the test below would pass with a counter that sees nothing.
TEST(PlayerAllocations, TheCounterSeesAllocations)
{
    const long before = allocations.load();
    char* copy = strdup("from inside the C library");
    keep = copy;
    std::free(copy);
    EXPECT_GT(allocations.load(), before);
    int* numbers = new int[64];
    keep = numbers;
    const long after_strdup = allocations.load();
    delete[] numbers;
    EXPECT_GT(after_strdup, before + 1);
}

TEST(PlayerAllocations, FillingAllocatesNothing)
{
    constexpr uint32_t CHANNELS = 2;
    const TestStream stream = make_test_stream(3 * FRAME_SAMPLES + 700, CHANNELS);
    const PlayerPtr player = open_bytes(stream.bytes);
    ASSERT_NE(player, nullptr);
    const PlayerPtr header_only =
        open_bytes(Bytes(stream.bytes.begin(), stream.bytes.begin() + PROBE_BYTES));
    ASSERT_NE(header_only, nullptr);

    // Three passes in callback-sized fills cross every frame boundary and
    // wrap twice; then seeks with fills after them, and the silence of a
    // stream without a single frame.
    constexpr size_t FILLS = 3 * (3 * FRAME_SAMPLES + 700) / 2048 + 1;
    constexpr size_t RUN = 2048 * CHANNELS;
    std::vector<float> out(FILLS * RUN);
    std::vector<float> after_seek(RUN);
    std::vector<float> silence(RUN, 1.0f);

    const long before = allocations.load();
    for (size_t f = 0; f < FILLS; ++f)
        player_fill(player.get(), out.data() + f * RUN, 2048);
    player_seek(player.get(), -1);
    player_seek(player.get(), 2);
    player_fill(player.get(), after_seek.data(), 2048);
    player_fill(player.get(), after_seek.data(), 2048);
    player_fill(header_only.get(), silence.data(), 2048);
    const long during = allocations.load() - before;

    EXPECT_EQ(during, 0);
    // The fills really played: the counting window covered real work.
    const std::vector<float> want = looped(stream.recon, CHANNELS, 0, FILLS * 2048);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin()));
    EXPECT_TRUE(std::equal(after_seek.begin(), after_seek.end(),
                           looped(stream.recon, CHANNELS, 2 * FRAME_SAMPLES + 2048, 2048).begin()));
    EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](float s) { return s == 0.0f; }));
}

// The record, the encoded frame and the decoded samples are one block,
// taken at open and given back at close.
TEST(PlayerAllocations, OpeningTakesOneBlock)
{
    const TestStream stream = make_test_stream(2 * FRAME_SAMPLES + 70, 3);
    const std::string path = write_temp_file(stream.bytes);
    const long before = allocations.load();
    Player* player = nullptr;
    ASSERT_EQ(player_open(path.c_str(), &player), ZEB_OK);
    const long taken = allocations.load() - before;
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(taken, 1);

    // Everything the player holds lies in that block, the record too.
    std::vector<float> out(2048 * 3);
    player_fill(player, out.data(), 2048);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), looped(stream.recon, 3, 0, 2048).begin()));
    player_close(player);
}
