// Fills on one thread, seeks on another, as the audio thread and the key
// loop do. A seek must land between two fills, never inside one.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <sstream>
#include <thread>

#include "tests/player_test_util.h"

namespace
{

constexpr uint32_t CHANNELS = 2;
constexpr uint32_t STREAM_FRAMES = 6 * FRAME_SAMPLES + 1000;
constexpr int32_t FILL_FRAMES = 2048;
constexpr int FILLS = 6000;
constexpr int MAX_SEEKS = 8000;

// Where playback goes after player_seek(index) on this stream.
uint32_t seek_start(int32_t index)
{
    const int32_t last = static_cast<int32_t>(STREAM_FRAMES / FRAME_SAMPLES);
    const int32_t bounded = index < 0 ? 0 : index > last ? last : index;
    const uint32_t position = static_cast<uint32_t>(bounded) * FRAME_SAMPLES;
    return position >= STREAM_FRAMES ? 0 : position;
}

} // namespace

TEST(PlayerConcurrency, SeeksLandBetweenWholeFills)
{
    // White noise: any 2048 sample frames identify where they came from.
    const TestStream stream = make_test_stream(STREAM_FRAMES, CHANNELS, Signal::WhiteNoise, 11);
    const PlayerPtr player = open_bytes(stream.bytes);
    ASSERT_NE(player, nullptr);
    const std::vector<float> two_passes = looped(stream.recon, CHANNELS, 0, 2 * STREAM_FRAMES);

    // Seek i is announced (its target written, then `seeks_started` > i)
    // before player_seek, and `seeks_done` > i after it returns.
    std::vector<int32_t> targets(MAX_SEEKS);
    std::atomic<int> seeks_started{0};
    std::atomic<int> seeks_done{0};
    std::atomic<int> fills_done{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> position_in_range{true};

    std::thread seeker([&] {
        std::mt19937 random(5);
        std::uniform_int_distribution<int32_t> index(-2, STREAM_FRAMES / FRAME_SAMPLES + 2);
        std::uniform_int_distribution<int> gap(0, 3); // fills between seeks; 0: back to back
        for (int i = 0; i < MAX_SEEKS && !stop.load(); ++i) {
            const int wait_for = fills_done.load() + gap(random);
            while (fills_done.load() < wait_for && !stop.load())
                std::this_thread::yield();
            targets[i] = index(random);
            seeks_started.store(i + 1, std::memory_order_release);
            player_seek(player.get(), targets[i]);
            seeks_done.store(i + 1, std::memory_order_release);
            if (player_position(player.get()) > STREAM_FRAMES)
                position_in_range.store(false);
        }
    });

    // Checked on the filling thread; reported after the join.
    int mismatches = 0;
    int after_seek = 0;
    int continued = 0;
    std::ostringstream first_mismatch;
    std::vector<float> out(static_cast<size_t>(FILL_FRAMES) * CHANNELS);
    uint32_t next = 0; // where the previous fill left playback
    int prev_done = 0, prev_started = 0;
    for (int f = 0; f < FILLS; ++f) {
        const int done = seeks_done.load(std::memory_order_acquire);
        player_fill(player.get(), out.data(), FILL_FRAMES);
        const int started = seeks_started.load(std::memory_order_acquire);
        fills_done.store(f + 1);

        // Seeks below prev_done took effect before the previous fill and
        // seeks from `started` on after this one. The last seek before this
        // fill, if any came after the previous one, is among the rest, and
        // no older than seek done - 1. Without a seek that surely came
        // between, playback may also have gone straight on.
        std::vector<uint32_t> starts;
        if (done <= prev_started)
            starts.push_back(next);
        for (int i = std::max(prev_done, done - 1); i < started; ++i)
            starts.push_back(seek_start(targets[i]));
        bool matched = false;
        for (const uint32_t start : starts) {
            if (std::equal(out.begin(), out.end(), two_passes.begin() + start * CHANNELS)) {
                (start == next && done <= prev_started ? continued : after_seek) += 1;
                next = (start + FILL_FRAMES) % STREAM_FRAMES;
                matched = true;
                break;
            }
        }
        if (!matched && mismatches++ == 0) {
            first_mismatch << "fill " << f << " matches none of " << starts.size()
                           << " possible starts (seeks " << prev_done << ".." << started << ")";
        }
        prev_done = done;
        prev_started = started;
    }
    stop.store(true);
    seeker.join();

    EXPECT_EQ(mismatches, 0) << first_mismatch.str();
    EXPECT_TRUE(position_in_range.load());
    // Both kinds of start must have been exercised for the check to mean much.
    EXPECT_GT(seeks_done.load(), 100);
    EXPECT_GT(continued, 50);
    EXPECT_GT(after_seek, 50);
}
