// zeb_stream_decode_all, the bulk decoder zebtool decode writes through,
// driven over a callback source as zebtool's is after the first frame: it
// hands out exactly the pass, in order, on the calling thread and in blocks
// of at most ZEB_DECODE_BLOCK_FRAMES, for any number of threads; it stops
// where the pass ends, reads nothing far past it and leaves the stream
// right after it; a failed read or write stops it cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "libzeb/yardsticks/frame_decoder_reference.h"
#include "tests/support/music_signal.h"
#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

// Encoded frames to build long streams from: frames restart their
// predictors from their own headers, so any sequence of them is a stream.
struct FrameSet {
    std::vector<Bytes> full; // frames of FRAME_SAMPLES samples per channel
    Bytes short_frame;       // one of fewer samples
};

const FrameSet& frame_set(uint32_t channels)
{
    static FrameSet sets[MAX_CHANNELS + 1];
    FrameSet& set = sets[channels];
    if (set.full.empty()) {
        const uint32_t full_frames = 6;
        const Bytes stream =
            encode_pcm(make_music(full_frames * FRAME_SAMPLES + 777, channels), channels, 44100);
        const size_t slot = max_frame_size(channels);
        for (uint32_t k = 0; k <= full_frames; ++k) {
            const size_t at = STREAM_HEADER_BYTES + k * slot;
            const Bytes frame(stream.begin() + at,
                              stream.begin() + std::min(at + slot, stream.size()));
            if (k < full_frames)
                set.full.push_back(frame);
            else
                set.short_frame = frame;
        }
    }
    return set;
}

// A stream of `slots` frame slots, slot k holding full frame k % 6, except
// `short_at` (a frame of fewer samples, padded to its slot; -1 for none);
// `spoilt` gets a channel count the stream does not have, so the decoder
// refuses it (-1 for none).
Bytes make_stream(uint32_t channels, uint32_t slots, int short_at, int spoilt)
{
    const FrameSet& set = frame_set(channels);
    const size_t slot = max_frame_size(channels);
    Bytes stream = stream_header(slots * FRAME_SAMPLES);
    for (uint32_t k = 0; k < slots; ++k) {
        Bytes frame = static_cast<int>(k) == short_at ? set.short_frame : set.full[k % 6];
        frame.resize(slot, 0);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    if (spoilt >= 0)
        stream[STREAM_HEADER_BYTES + spoilt * slot] ^= 0x20;
    return stream;
}

struct Slot {
    std::vector<int16_t> pcm;
    uint32_t samples;
};

// What the plain decoder makes of every slot, the way a player reads it.
std::vector<Slot> decode_slots_by_reference(const Bytes& stream, uint32_t channels)
{
    std::vector<Slot> slots;
    const size_t slot = max_frame_size(channels);
    for (size_t at = STREAM_HEADER_BYTES; at < stream.size(); at += slot) {
        StreamInfo info = stream_info(channels);
        Slot s{std::vector<int16_t>(FRAME_SAMPLES * channels), 0};
        const uint32_t size = static_cast<uint32_t>(std::min(slot, stream.size() - at));
        decode_frame_reference(stream.data() + at, size, &info, s.pcm.data(), &s.samples);
        s.pcm.resize(s.samples * channels);
        slots.push_back(s);
    }
    return slots;
}

// The pass from slot `first` on: up to the first slot without samples.
std::vector<int16_t> pass_by_reference(const std::vector<Slot>& slots, uint32_t first,
                                       uint64_t* frames)
{
    std::vector<int16_t> pcm;
    *frames = 0;
    for (uint32_t k = first; k < slots.size() && slots[k].samples > 0; ++k, ++*frames)
        pcm.insert(pcm.end(), slots[k].pcm.begin(), slots[k].pcm.end());
    return pcm;
}

// Flags two calls of one side's callbacks that run at once.
struct CallGuard {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    struct Scope {
        CallGuard* guard;
        explicit Scope(CallGuard* g) : guard(g)
        {
            if (guard->inside.fetch_add(1) != 0)
                guard->overlapped = true;
        }
        ~Scope() { guard->inside.fetch_sub(1); }
    };
};

struct PassRun {
    // The input: a stream in memory, read like a file of `size` bytes.
    const Bytes* stream = nullptr;
    size_t size = 0;
    uint32_t channels = 2;
    size_t offset = 0; // where the source stands
    size_t bytes_read = 0;
    int reads = 0;         // counted from the first after the first frame
    int failing_read = -1; // this read fails

    // The output.
    std::vector<int16_t> pcm;
    int writes = 0;
    int failing_write = -1; // this write fails
    bool wrote_after_failure = false;
    size_t largest_write = 0;
    std::thread::id caller;
    bool called_elsewhere = false;

    CallGuard input_calls;
    CallGuard output_calls;
};

void note_thread(PassRun* run)
{
    if (std::this_thread::get_id() != run->caller)
        run->called_elsewhere = true;
}

int64_t read_source(void* user, void* buffer, size_t size)
{
    PassRun* run = static_cast<PassRun*>(user);
    CallGuard::Scope scope(&run->input_calls);
    note_thread(run);
    if (run->reads++ == run->failing_read)
        return -1;
    const size_t at = std::min(run->offset, run->size);
    const size_t got = std::min(size, run->size - at);
    std::copy(run->stream->begin() + at, run->stream->begin() + at + got,
              static_cast<uint8_t*>(buffer));
    run->offset = at + got;
    run->bytes_read += got;
    return static_cast<int64_t>(got);
}

int seek_source(void* user, uint64_t offset)
{
    PassRun* run = static_cast<PassRun*>(user);
    CallGuard::Scope scope(&run->input_calls);
    note_thread(run);
    run->offset = offset;
    return 0;
}

int64_t size_source(void* user)
{
    return static_cast<int64_t>(static_cast<PassRun*>(user)->size);
}

int write_pcm(void* user, const int16_t* pcm, size_t frames)
{
    PassRun* run = static_cast<PassRun*>(user);
    CallGuard::Scope scope(&run->output_calls);
    note_thread(run);
    if (run->failing_write >= 0 && run->writes > run->failing_write)
        run->wrote_after_failure = true;
    if (run->writes++ == run->failing_write)
        return 1;
    run->largest_write = std::max(run->largest_write, frames);
    run->pcm.insert(run->pcm.end(), pcm, pcm + frames * run->channels);
    return 0;
}

// Decodes the pass of the first `size` bytes of `stream` (all when 0)
// after its first frame on `threads` threads, as zebtool decode does.
// `offset` gets the stream's byte offset after the pass.
zeb_status run_pass(PassRun* run, const Bytes& stream, uint32_t channels, uint32_t threads,
                    size_t size = 0, uint64_t* offset = nullptr)
{
    run->stream = &stream;
    run->size = size > 0 ? size : stream.size();
    run->channels = channels;
    run->caller = std::this_thread::get_id();
    const int failing_read = run->failing_read;
    run->failing_read = -1;
    const zeb_callbacks callbacks{sizeof(zeb_callbacks), read_source, seek_source, size_source};
    zeb_stream* s = nullptr;
    EXPECT_EQ(zeb_stream_open_callbacks(&callbacks, run, nullptr, &s), ZEB_OK);
    if (!s)
        return ZEB_ERROR_OPEN;
    std::vector<int16_t> first(size_t{ZEB_FRAME_SAMPLES} * channels);
    uint32_t samples = 0;
    EXPECT_EQ(zeb_stream_next_frame(s, first.data(), &samples), ZEB_OK);
    run->reads = 0;
    run->bytes_read = 0;
    run->failing_read = failing_read;
    const zeb_status status = zeb_stream_decode_all(s, threads, write_pcm, run);
    if (offset)
        *offset = ZEB_HEADER_BYTES + (zeb_stream_position(s) + ZEB_FRAME_SAMPLES - 1) /
                                         ZEB_FRAME_SAMPLES * ZEB_MAX_FRAME_BYTES(channels);
    zeb_stream_close(s);
    return status;
}

constexpr uint32_t THREAD_COUNTS[] = {1, 2, 3, 4, 16};

struct Case {
    const char* name;
    uint32_t channels;
    uint32_t slots;
    int short_at; // slot of a short frame, or -1
    int spoilt;   // slot the decoder refuses, where the pass ends; or -1
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class DecodeAll : public testing::TestWithParam<Case>
{
};

TEST_P(DecodeAll, WritesExactlyThePassForAnyThreadCount)
{
    const Case& c = GetParam();
    const Bytes stream = make_stream(c.channels, c.slots, c.short_at, c.spoilt);
    uint64_t frames = 0;
    const std::vector<int16_t> expected =
        pass_by_reference(decode_slots_by_reference(stream, c.channels), 1, &frames);
    const size_t pass_end = STREAM_HEADER_BYTES + (1 + frames) * size_t{max_frame_size(c.channels)};

    for (uint32_t threads : THREAD_COUNTS) {
        SCOPED_TRACE("threads: " + std::to_string(threads));
        PassRun run;
        uint64_t offset = 0;
        ASSERT_EQ(run_pass(&run, stream, c.channels, threads, 0, &offset), ZEB_OK);
        EXPECT_TRUE(run.pcm == expected)
            << run.pcm.size() << " samples, " << expected.size() << " expected";
        EXPECT_EQ(offset, pass_end) << "the stream must end right after the pass";
        EXPECT_LE(run.largest_write, size_t{ZEB_DECODE_BLOCK_FRAMES});
        EXPECT_FALSE(run.input_calls.overlapped) << "input read on two threads at once";
        EXPECT_FALSE(run.output_calls.overlapped) << "output written on two threads at once";
        EXPECT_FALSE(run.called_elsewhere) << "a callback ran off the caller's thread";
    }
}

// Block sizes are the library's own business; these lengths
// are long enough to take several blocks of any sensible size, for every
// channel count.
INSTANTIATE_TEST_SUITE_P(
    Streams, DecodeAll,
    testing::Values(Case{"Mono", 1, 700, 699, -1}, Case{"Stereo", 2, 500, 499, -1},
                    Case{"SixChannels", 6, 150, -1, -1}, Case{"EightChannels", 8, 130, 129, -1},
                    Case{"StereoFileEndsAfterFullFrames", 2, 333, -1, -1},
                    Case{"StereoShortFramesInTheMiddle", 2, 300, 150, -1},
                    Case{"StereoPassEndsAtTheFirstSlot", 2, 300, -1, 1},
                    Case{"StereoPassEndsLate", 2, 400, -1, 350},
                    Case{"OnlyTheFirstFrame", 2, 1, -1, -1}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The pass ending at every slot of the first few hundred, by a refused
// frame or by the end of the file: whatever the boundaries of groups and
// blocks, the output stops exactly there.
TEST(DecodeAllEnds, AtEverySlot)
{
    const uint32_t channels = 2;
    const uint32_t longest = 260;
    Bytes stream = make_stream(channels, longest + 1, -1, -1);
    uint64_t frames = 0;
    const std::vector<int16_t> whole =
        pass_by_reference(decode_slots_by_reference(stream, channels), 1, &frames);
    const size_t slot = max_frame_size(channels);
    for (uint32_t end = 2; end <= longest; ++end) {
        const size_t samples = size_t{end - 1} * FRAME_SAMPLES * channels;
        for (bool by_damage : {false, true}) {
            uint8_t& channel_byte = stream[STREAM_HEADER_BYTES + end * slot];
            if (by_damage)
                channel_byte ^= 0x20;
            for (uint32_t threads : {1u, 2u, 4u}) {
                PassRun run;
                const size_t size = by_damage ? stream.size() : STREAM_HEADER_BYTES + end * slot;
                uint64_t offset = 0;
                ASSERT_EQ(run_pass(&run, stream, channels, threads, size, &offset), ZEB_OK);
                ASSERT_TRUE(run.pcm.size() == samples &&
                            std::equal(run.pcm.begin(), run.pcm.end(), whole.begin()))
                    << "pass of " << end << " slots, " << (by_damage ? "refused frame" : "file end")
                    << ", " << threads << " threads: " << run.pcm.size() << " samples";
                ASSERT_EQ(offset, STREAM_HEADER_BYTES + end * slot);
            }
            if (by_damage)
                channel_byte ^= 0x20;
        }
    }
}

// A long file whose pass ends early is not read to its end.
TEST(DecodeAllEnds, ReadsLittleBeyondThePass)
{
    const uint32_t channels = 2;
    const Bytes stream = make_stream(channels, 3000, -1, 5);
    for (uint32_t threads : THREAD_COUNTS) {
        PassRun run;
        ASSERT_EQ(run_pass(&run, stream, channels, threads), ZEB_OK);
        EXPECT_EQ(run.pcm.size(), 4u * FRAME_SAMPLES * channels);
        EXPECT_LT(run.bytes_read, stream.size() / 8) << threads << " threads";
    }
}

struct Failure {
    const char* name;
    int failing_read;
    int failing_write;
};

void PrintTo(const Failure& f, std::ostream* os)
{
    *os << f.name;
}

class DecodeAllFails : public testing::TestWithParam<Failure>
{
};

// A failed read or write ends the pass at once, with its reason, every
// thread stopped, and what was written a prefix of the pass.
TEST_P(DecodeAllFails, StopsCleanly)
{
    const Failure& f = GetParam();
    const uint32_t channels = 2;
    const Bytes stream = make_stream(channels, 600, -1, -1);
    uint64_t frames = 0;
    const std::vector<int16_t> whole =
        pass_by_reference(decode_slots_by_reference(stream, channels), 1, &frames);
    for (uint32_t threads : THREAD_COUNTS) {
        SCOPED_TRACE("threads: " + std::to_string(threads));
        PassRun run;
        run.failing_read = f.failing_read;
        run.failing_write = f.failing_write;
        const zeb_status status = run_pass(&run, stream, channels, threads);
        if (f.failing_read >= 0) {
            ASSERT_EQ(status, ZEB_ERROR_READ);
        } else {
            ASSERT_EQ(status, ZEB_ERROR_WRITE);
            EXPECT_FALSE(run.wrote_after_failure);
        }
        ASSERT_LE(run.pcm.size(), whole.size());
        EXPECT_TRUE(std::equal(run.pcm.begin(), run.pcm.end(), whole.begin()));
        EXPECT_FALSE(run.input_calls.overlapped);
        EXPECT_FALSE(run.output_calls.overlapped);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeAllFails,
                         testing::Values(Failure{"FirstRead", 0, -1}, Failure{"SecondRead", 1, -1},
                                         Failure{"FourthRead", 3, -1}, Failure{"FirstWrite", -1, 0},
                                         Failure{"LaterWrite", -1, 7}),
                         [](const testing::TestParamInfo<Failure>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
