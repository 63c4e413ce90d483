// zebtool decode's pipeline, driven directly: it writes exactly the pass,
// in order, for any number of threads; it stops where the pass ends, reads
// nothing far past it and leaves the input right after it; a failed read
// or write stops it cleanly; the write sources sit where the kernel copies
// them fastest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "libzeb/decode/frame_decoder_reference.h"
#include "tests/support/music_signal.h"
#include "tests/support/stream_builder.h"
#include "tools/decode_pipeline.h"

namespace
{

constexpr size_t PAGE = 4096;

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
    size_t offset = 0; // of the next slot
    size_t bytes_read = 0;
    int reads = 0;
    int failing_read = -1; // this read fails, with EIO

    // The output.
    std::vector<int16_t> pcm;
    uint64_t position = 0;
    int writes = 0;
    int failing_write = -1; // this write fails
    bool wrote_after_failure = false;
    int misplaced = 0; // writes whose source is not at the file's page offset
    std::vector<uint64_t> progress;
    std::thread::id caller;
    bool written_elsewhere = false;

    CallGuard input_calls;
    CallGuard output_calls;
};

bool read_slots(void* context, uint32_t count, std::vector<uint8_t>* bytes)
{
    PassRun* run = static_cast<PassRun*>(context);
    CallGuard::Scope scope(&run->input_calls);
    if (run->reads++ == run->failing_read) {
        errno = EIO;
        return false;
    }
    const size_t at = std::min(run->offset, run->size);
    const size_t size =
        std::min<size_t>(size_t{count} * max_frame_size(run->channels), run->size - at);
    bytes->assign(run->stream->begin() + at, run->stream->begin() + at + size);
    run->bytes_read += size;
    return true;
}

void skip_decoded(void* context, const uint32_t* frame_samples, uint32_t count)
{
    PassRun* run = static_cast<PassRun*>(context);
    CallGuard::Scope scope(&run->input_calls);
    for (uint32_t k = 0; k < count && frame_samples[k] > 0; ++k)
        run->offset += max_frame_size(run->channels);
}

bool write_pcm(void* context, const int16_t* pcm, uint64_t frames)
{
    PassRun* run = static_cast<PassRun*>(context);
    CallGuard::Scope scope(&run->output_calls);
    if (std::this_thread::get_id() != run->caller)
        run->written_elsewhere = true;
    if (run->failing_write >= 0 && run->writes > run->failing_write)
        run->wrote_after_failure = true;
    if (run->writes++ == run->failing_write)
        return false;
    if (reinterpret_cast<uintptr_t>(pcm) % PAGE != run->position % PAGE)
        ++run->misplaced;
    run->pcm.insert(run->pcm.end(), pcm, pcm + frames * run->channels);
    run->position += frames * run->channels * sizeof(int16_t);
    return true;
}

void note_progress(void* context, uint64_t frames)
{
    PassRun* run = static_cast<PassRun*>(context);
    CallGuard::Scope scope(&run->output_calls);
    if (std::this_thread::get_id() != run->caller)
        run->written_elsewhere = true;
    run->progress.push_back(frames);
}

// Decodes the pass of the first `size` bytes of `stream` (all when 0)
// from slot `first` on, the output starting at byte `position` of its file,
// as zebtool's does after its header and first frame.
PassResult run_pass(PassRun* run, const Bytes& stream, uint32_t channels, uint32_t first,
                    uint32_t workers, size_t size = 0, uint64_t position = 44 + 20480)
{
    run->stream = &stream;
    run->size = size > 0 ? size : stream.size();
    run->channels = channels;
    const StreamInfo info = stream_info(run->channels);
    run->offset = STREAM_HEADER_BYTES + size_t{first} * max_frame_size(run->channels);
    run->position = position;
    run->caller = std::this_thread::get_id();
    const PassInput input{&info, read_slots, skip_decoded, run};
    const PassOutput output{write_pcm, note_progress, run, position};
    return decode_pass(input, output, workers);
}

constexpr uint32_t WORKER_COUNTS[] = {0, 1, 2, 3, 15};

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

class DecodePipeline : public testing::TestWithParam<Case>
{
};

TEST_P(DecodePipeline, WritesExactlyThePassForAnyWorkerCount)
{
    const Case& c = GetParam();
    const Bytes stream = make_stream(c.channels, c.slots, c.short_at, c.spoilt);
    uint64_t frames = 0;
    const std::vector<int16_t> expected =
        pass_by_reference(decode_slots_by_reference(stream, c.channels), 1, &frames);
    const size_t pass_end = STREAM_HEADER_BYTES + (1 + frames) * size_t{max_frame_size(c.channels)};

    for (uint32_t workers : WORKER_COUNTS) {
        SCOPED_TRACE("workers: " + std::to_string(workers));
        PassRun run;
        ASSERT_EQ(run_pass(&run, stream, c.channels, 1, workers), PassResult::DONE);
        EXPECT_TRUE(run.pcm == expected)
            << run.pcm.size() << " samples, " << expected.size() << " expected";
        EXPECT_EQ(run.offset, pass_end) << "the input must end right after the pass";
        // A short frame in the middle moves every later sample off the
        // page offsets the blocks were decoded for.
        if (c.short_at < 0 || c.short_at + 1 == static_cast<int>(c.slots)) {
            EXPECT_EQ(run.misplaced, 0) << "of " << run.writes << " writes";
        }
        ASSERT_FALSE(run.progress.empty() && frames > 0);
        EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end()));
        if (!run.progress.empty()) {
            EXPECT_EQ(run.progress.back(), frames);
        }
        EXPECT_FALSE(run.input_calls.overlapped) << "input read on two threads at once";
        EXPECT_FALSE(run.output_calls.overlapped) << "output written on two threads at once";
        EXPECT_FALSE(run.written_elsewhere) << "output touched off the caller's thread";
    }
}

// Block and group sizes are the pipeline's own business; these lengths
// are long enough to take several blocks of any sensible size, for every
// channel count.
INSTANTIATE_TEST_SUITE_P(
    Streams, DecodePipeline,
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
TEST(DecodePipelineEnds, AtEverySlot)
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
            for (uint32_t workers : {0u, 1u, 3u}) {
                PassRun run;
                const size_t size = by_damage ? stream.size() : STREAM_HEADER_BYTES + end * slot;
                ASSERT_EQ(run_pass(&run, stream, channels, 1, workers, size), PassResult::DONE);
                ASSERT_TRUE(run.pcm.size() == samples &&
                            std::equal(run.pcm.begin(), run.pcm.end(), whole.begin()))
                    << "pass of " << end << " slots, " << (by_damage ? "refused frame" : "file end")
                    << ", " << workers << " workers: " << run.pcm.size() << " samples";
                ASSERT_EQ(run.offset, STREAM_HEADER_BYTES + end * slot);
            }
            if (by_damage)
                channel_byte ^= 0x20;
        }
    }
}

// A long file whose pass ends early is not read to its end.
TEST(DecodePipelineEnds, ReadsLittleBeyondThePass)
{
    const uint32_t channels = 2;
    const Bytes stream = make_stream(channels, 3000, -1, 5);
    for (uint32_t workers : WORKER_COUNTS) {
        PassRun run;
        ASSERT_EQ(run_pass(&run, stream, channels, 1, workers), PassResult::DONE);
        EXPECT_EQ(run.pcm.size(), 4u * FRAME_SAMPLES * channels);
        EXPECT_LT(run.bytes_read, stream.size() / 8) << workers << " workers";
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

class DecodePipelineFails : public testing::TestWithParam<Failure>
{
};

// A failed read or write ends the pass at once, with its reason, every
// thread stopped, and what was written a prefix of the pass.
TEST_P(DecodePipelineFails, StopsCleanly)
{
    const Failure& f = GetParam();
    const uint32_t channels = 2;
    const Bytes stream = make_stream(channels, 600, -1, -1);
    uint64_t frames = 0;
    const std::vector<int16_t> whole =
        pass_by_reference(decode_slots_by_reference(stream, channels), 1, &frames);
    for (uint32_t workers : WORKER_COUNTS) {
        SCOPED_TRACE("workers: " + std::to_string(workers));
        PassRun run;
        run.failing_read = f.failing_read;
        run.failing_write = f.failing_write;
        errno = 0;
        const PassResult result = run_pass(&run, stream, channels, 1, workers);
        if (f.failing_read >= 0) {
            ASSERT_EQ(result, PassResult::READ_FAILED);
            EXPECT_EQ(errno, EIO);
        } else {
            ASSERT_EQ(result, PassResult::WRITE_FAILED);
            EXPECT_FALSE(run.wrote_after_failure);
        }
        ASSERT_LE(run.pcm.size(), whole.size());
        EXPECT_TRUE(std::equal(run.pcm.begin(), run.pcm.end(), whole.begin()));
        EXPECT_FALSE(run.input_calls.overlapped);
        EXPECT_FALSE(run.output_calls.overlapped);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodePipelineFails,
                         testing::Values(Failure{"FirstRead", 0, -1}, Failure{"SecondRead", 1, -1},
                                         Failure{"FourthRead", 3, -1}, Failure{"FirstWrite", -1, 0},
                                         Failure{"LaterWrite", -1, 7}),
                         [](const testing::TestParamInfo<Failure>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
