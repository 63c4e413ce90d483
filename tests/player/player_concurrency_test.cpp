// Fills on one thread, seeks on another, as the audio thread and the key
// loop do. A seek must land between two fills, never inside one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "tests/player/player_test_util.h"

namespace
{

constexpr uint32_t CHANNELS = 2;
constexpr uint32_t STREAM_FRAMES = 6 * FRAME_SAMPLES + 1000;
constexpr int32_t FILL_FRAMES = 2048;
// At least MIN_FILLS fills, and more until MIN_SEEKS seeks are done (a
// loaded machine may give the seeking thread little time), up to MAX_FILLS.
constexpr int MIN_FILLS = 6000;
constexpr int MIN_SEEKS = 500;
constexpr int MAX_FILLS = 60000;
constexpr int MAX_SEEKS = 40000;

constexpr size_t RUN = static_cast<size_t>(FILL_FRAMES) * CHANNELS;

// FNV-1a over the bits of one fill's samples.
uint64_t run_hash(const float* samples)
{
    uint64_t hash = 0xcbf29ce484222325u;
    for (size_t i = 0; i < RUN; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        hash = (hash ^ bits) * 0x100000001b3u;
    }
    return hash;
}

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

    // The filling thread only records, so that fills follow each other as
    // closely as the audio thread's do; the checks come after the join.
    struct FillRecord {
        int done;    // seeks finished before the fill began
        int started; // seeks begun before it ended
        uint64_t hash;
    };
    std::vector<FillRecord> records(MAX_FILLS);
    std::vector<float> out(RUN);
    int fills = 0;
    for (int f = 0; f < MAX_FILLS && (f < MIN_FILLS || seeks_done.load() < MIN_SEEKS); ++f) {
        if (f % 16 == 0)
            std::this_thread::yield(); // lets a seeker on the same core in now and then
        records[f].done = seeks_done.load(std::memory_order_acquire);
        player_fill(player.get(), out.data(), FILL_FRAMES);
        records[f].started = seeks_started.load(std::memory_order_acquire);
        records[f].hash = run_hash(out.data());
        fills_done.store(f + 1);
        fills = f + 1;
    }
    stop.store(true);
    seeker.join();

    int mismatches = 0;
    int after_seek = 0;
    int continued = 0;
    std::ostringstream first_mismatch;
    uint32_t next = 0; // where the previous fill left playback
    int prev_done = 0, prev_started = 0;
    for (int f = 0; f < fills; ++f) {
        const FillRecord& r = records[f];
        // Seeks below prev_done took effect before the previous fill, and
        // seeks from r.started on after this one. The last seek before this
        // fill, if any came after the previous fill, is among the rest, and
        // no older than seek r.done - 1. Without a seek that surely came
        // between, playback may also have gone straight on.
        const bool may_continue = r.done <= prev_started;
        std::vector<uint32_t> starts;
        if (may_continue)
            starts.push_back(next);
        for (int i = std::max(prev_done, r.done - 1); i < r.started; ++i)
            starts.push_back(seek_start(targets[i]));
        bool matched = false;
        for (const uint32_t start : starts) {
            if (run_hash(two_passes.data() + static_cast<size_t>(start) * CHANNELS) == r.hash) {
                (may_continue && start == next ? continued : after_seek) += 1;
                next = (start + FILL_FRAMES) % STREAM_FRAMES;
                matched = true;
                break;
            }
        }
        if (!matched && mismatches++ == 0) {
            first_mismatch << "fill " << f << " matches none of " << starts.size()
                           << " possible starts (seeks " << prev_done << ".." << r.started << ")";
        }
        prev_done = r.done;
        prev_started = r.started;
    }

    EXPECT_EQ(mismatches, 0) << first_mismatch.str();
    EXPECT_TRUE(position_in_range.load());
    // Both kinds of start must have been exercised for the check to mean much.
    EXPECT_GE(seeks_done.load(), MIN_SEEKS);
    EXPECT_GT(continued, 100);
    EXPECT_GT(after_seek, 100);
}
