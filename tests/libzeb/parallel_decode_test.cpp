// Bulk decoding on threads, one-off or in a pool: every slot decodes
// exactly as on its own, and the result is the same for any number of
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

#include "libzeb/yardsticks/frame_decoder_reference.h"
#include "libzeb/decode/parallel_decode.h"
#include "tests/support/stream_builder.h"

namespace
{

struct SlotResult {
    std::vector<int16_t> pcm;
    std::vector<uint32_t> frame_samples;
};

constexpr int16_t SENTINEL = 0x2bad;

// Room for `count` slots, every sample and count marked as not written.
SlotResult unwritten_slots(const StreamInfo& info, uint32_t count)
{
    SlotResult result;
    result.pcm.assign(static_cast<size_t>(count) * FRAME_SAMPLES * info.channels, SENTINEL);
    result.frame_samples.assign(count, 777);
    return result;
}

SlotResult decode_with(const StreamInfo& info, const Bytes& data, uint32_t count, uint32_t threads)
{
    SlotResult result = unwritten_slots(info, count);
    decode_slots(&info, data.data(), data.size(), count, threads, result.pcm.data(),
                 result.frame_samples.data());
    return result;
}

// What a player gets for each slot: up to a full frame from its offset.
SlotResult decode_by_reference(const StreamInfo& info, const Bytes& data, uint32_t count)
{
    SlotResult result;
    const size_t slot_samples = static_cast<size_t>(FRAME_SAMPLES) * info.channels;
    result.pcm.assign(count * slot_samples, SENTINEL);
    result.frame_samples.assign(count, 0);
    for (uint32_t k = 0; k < count; ++k) {
        const size_t at = static_cast<size_t>(k) * max_frame_size(info.channels);
        const size_t left = at < data.size() ? data.size() - at : 0;
        const Bytes slot(data.begin() + std::min(at, data.size()),
                         data.begin() + std::min(at, data.size()) +
                             std::min<size_t>(left, max_frame_size(info.channels)));
        StreamInfo scratch = info;
        decode_frame_reference(slot.data(), static_cast<uint32_t>(slot.size()), &scratch,
                               result.pcm.data() + k * slot_samples, &result.frame_samples[k]);
    }
    return result;
}

struct Case {
    const char* name;
    uint32_t channels;
    uint32_t frames; // sample frames encoded
    int damaged;     // slot whose channel byte is spoilt, or -1
    uint32_t extra;  // slots asked for beyond the data
};

// Test names show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class ParallelDecode : public testing::TestWithParam<Case>
{
};

TEST_P(ParallelDecode, SameForAnyThreadCountAndEqualToReference)
{
    const Case& c = GetParam();
    const Bytes stream =
        encode_pcm(make_signal(Signal::Chirp, c.frames, c.channels, 5), c.channels, 44100);
    Bytes data(stream.begin() + STREAM_HEADER_BYTES, stream.end());
    if (c.damaged >= 0)
        data[static_cast<size_t>(c.damaged) * max_frame_size(c.channels)] ^= 0x40;
    const uint32_t slots = static_cast<uint32_t>((data.size() + max_frame_size(c.channels) - 1) /
                                                 max_frame_size(c.channels)) +
                           c.extra;
    const StreamInfo info = stream_info(c.channels);

    const SlotResult expected = decode_by_reference(info, data, slots);
    for (uint32_t threads : {1u, 2u, 3u, 4u, 15u, 200u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const SlotResult got = decode_with(info, data, slots, threads);
        EXPECT_TRUE(got.frame_samples == expected.frame_samples);
        EXPECT_TRUE(got.pcm == expected.pcm);
    }
    // A pool that lives across blocks: every block alike, and a block of
    // a different length in between.
    for (uint32_t threads : {1u, 2u, 5u, 15u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads in a pool");
        DecodePool* pool = decode_pool_create(threads);
        for (uint32_t count : {slots, slots / 2 + 1, slots}) {
            SlotResult got = unwritten_slots(info, count);
            decode_pool_start(pool, &info, data.data(), data.size(), count, got.pcm.data(),
                              got.frame_samples.data());
            decode_pool_wait(pool);
            EXPECT_TRUE(std::equal(got.frame_samples.begin(), got.frame_samples.end(),
                                   expected.frame_samples.begin()));
            EXPECT_TRUE(std::equal(got.pcm.begin(), got.pcm.end(), expected.pcm.begin()));
        }
        decode_pool_destroy(pool);
    }
    if (c.damaged >= 0) {
        EXPECT_EQ(expected.frame_samples[static_cast<size_t>(c.damaged)], 0u);
    }
    for (uint32_t k = slots - c.extra; k < slots; ++k) {
        EXPECT_EQ(expected.frame_samples[k], 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ParallelDecode,
    testing::Values(Case{"StereoWithPartialLast", 2, 37 * FRAME_SAMPLES + 999, -1, 0},
                    Case{"StereoDamagedInTheMiddle", 2, 41 * FRAME_SAMPLES, 17, 0},
                    Case{"MonoSlotsBeyondTheData", 1, 23 * FRAME_SAMPLES + 1, -1, 3},
                    Case{"FiveChannels", 5, 19 * FRAME_SAMPLES + 20, 4, 1},
                    Case{"OneFrame", 2, 300, -1, 0}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace

namespace
{

// Blocks of a long stereo stream through a pool of `threads`, the caller
// doing `between` before each wait (the first block is waited for at
// once); the workers the pool has taken on after `blocks` blocks.
template <typename Between> uint32_t workers_after(uint32_t threads, int blocks, Between between)
{
    const uint32_t count = 64;
    const Bytes stream =
        encode_pcm(make_signal(Signal::Music, count * FRAME_SAMPLES, 2, 9), 2, 44100);
    const Bytes data(stream.begin() + STREAM_HEADER_BYTES, stream.end());
    const StreamInfo info = stream_info(2);
    SlotResult got = unwritten_slots(info, count);
    DecodePool* pool = decode_pool_create(threads);
    for (int block = 0; block < blocks; ++block) {
        decode_pool_start(pool, &info, data.data(), data.size(), count, got.pcm.data(),
                          got.frame_samples.data());
        if (block > 0)
            between();
        decode_pool_wait(pool);
    }
    const uint32_t workers = decode_pool_threads(pool);
    decode_pool_destroy(pool);
    return workers;
}

// A caller that takes the blocks at once (samples gathered in memory) has
// every allowed worker after its second block, or nearly (how many the
// timing brings in depends on how the machine shares its cores out: one
// fewer was seen under emulation on a loaded machine); one adding a thread
// per block would have four by then.
TEST(DecodePoolGrowth, AQuickCallerBringsEveryThreadInAtOnce)
{
#if !defined(ZEB_HAVE_THREADS)
    GTEST_SKIP() << "built without threads";
#endif
    const uint32_t workers = workers_after(8, 3, [] {});
    EXPECT_GT(workers, 4u);
    EXPECT_LE(workers, 7u);
}

// A caller whose own work per block (writing the samples out) takes longer
// than the decoding never asks for more threads than it waited for.
TEST(DecodePoolGrowth, ASlowCallerAddsAThreadOnlyWhenItWaited)
{
    EXPECT_LE(
        workers_after(8, 4, [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }),
        2u);
}

} // namespace
