// The library as ZEB_THREADS=OFF builds it, with no exceptions either:
// every call that takes a thread count runs on its caller's thread alone,
// whatever count it is given, with the output and statuses of the usual
// build. Linked against that build only, so nothing here may start a
// thread of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <vector>

#include "zeb/zeb.h"

namespace
{

// Threads of this process (Linux; -1 elsewhere).
int threads_alive()
{
    // Linux gives this directory one entry per live thread of the process, so counting its entries
    // counts the threads, whoever started them.
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return -1;
    int count = 0;
    // The entries "." and ".." start with a dot and are not threads, so a process with one thread
    // has three entries and counts as 1.
    while (const dirent* entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

struct Seen {
    int most_threads = 0;
    std::vector<uint8_t> bytes;
    std::vector<int16_t> samples;
};

// Runs inside the library's callbacks, so the sample is taken while an encode or decode call is
// still under way. The maximum is kept because one low reading proves nothing.
void note(Seen* seen)
{
    seen->most_threads = std::max(seen->most_threads, threads_alive());
}

int store(void* user, const void* bytes, size_t size)
{
    Seen* seen = static_cast<Seen*>(user);
    note(seen);
    const auto* b = static_cast<const uint8_t*>(bytes);
    // Appending is enough: the test's output has no seek, so the chunks arrive in stream order.
    seen->bytes.insert(seen->bytes.end(), b, b + size);
    return 0;
}

int collect(void* user, const int16_t* samples, size_t sample_frames)
{
    Seen* seen = static_cast<Seen*>(user);
    note(seen);
    // sample_frames counts samples per channel, and the test is stereo throughout, hence the
    // factor of 2.
    seen->samples.insert(seen->samples.end(), samples, samples + sample_frames * 2);
    return 0;
}

std::vector<int16_t> tone(uint32_t frames)
{
    std::vector<int16_t> pcm(size_t{frames} * 2);
    // The amplitudes sum to 12000 at most, well inside int16_t, and c shifts the second channel's
    // phase so that the two channels differ.
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < 2; ++c)
            pcm[size_t{i} * 2 + c] =
                static_cast<int16_t>(9000 * std::sin(0.031 * i + c) + 3000 * std::sin(0.17 * i));
    return pcm;
}

TEST(NoThreads, EveryCountRunsOnTheCaller)
{
    EXPECT_EQ(zeb_thread_count(0), 1u);
    EXPECT_EQ(zeb_thread_count(16), 1u);
    EXPECT_EQ(zeb_thread_count(ZEB_MAX_THREADS + 1), 0u);

    // 37 full frames and a partial one of 123 sample frames, so both kinds are covered.
    const std::vector<int16_t> pcm = tone(37 * ZEB_FRAME_SAMPLES + 123);
    const uint32_t frames = static_cast<uint32_t>(pcm.size() / 2);
    // The baseline is taken before the library is called with a stream. It is -1 where the threads
    // cannot be counted, and the check on most_threads is then skipped.
    const int before = threads_alive();
    std::vector<uint8_t> first_stream;
    std::vector<int16_t> first_samples;
    // The first round, with one thread, sets the bytes and samples that the later rounds must
    // equal.
    for (uint32_t threads : {1u, 0u, 4u, uint32_t{ZEB_MAX_THREADS}}) {
        SCOPED_TRACE(threads);
        Seen seen;
        zeb_output output{};
        output.struct_size = sizeof output;
        output.write = store;
        zeb_encoder* encoder = nullptr;
        zeb_encoder_options options;
        zeb_encoder_options_init(&options);
        options.threads = threads;
        // The length is announced up front because this output cannot seek back to fill it in.
        options.samples_per_channel = frames;
        options.max_pending_frames = ZEB_DEFAULT_PENDING_FRAMES * threads;
        ASSERT_EQ(zeb_encoder_open(2, 44100, &options, &output, &seen, &encoder), ZEB_OK);
        EXPECT_EQ(zeb_encoder_push(encoder, pcm.data(), frames), ZEB_OK);
        EXPECT_EQ(zeb_encoder_finish(encoder), ZEB_OK);
        zeb_encoder_close(encoder);

        zeb_stream* stream = nullptr;
        // collect appends to samples alone, so the bytes the stream was opened on stay where they
        // are while it decodes.
        ASSERT_EQ(zeb_stream_open_memory(seen.bytes.data(), seen.bytes.size(), nullptr, &stream),
                  ZEB_OK);
        EXPECT_EQ(zeb_stream_decode_all(stream, threads, collect, &seen), ZEB_OK);
        zeb_stream_close(stream);
        EXPECT_EQ(seen.samples.size(), pcm.size());
        if (before > 0) {
            EXPECT_EQ(seen.most_threads, before) << "a thread ran beside the caller";
        }
        if (first_stream.empty()) {
            first_stream = seen.bytes;
            first_samples = seen.samples;
        }
        EXPECT_EQ(seen.bytes, first_stream);
        EXPECT_EQ(seen.samples, first_samples);
    }
    // Counts out of range are refused as in every build.
    zeb_encoder* encoder = nullptr;
    zeb_encoder_options options;
    zeb_encoder_options_init(&options);
    options.threads = ZEB_MAX_THREADS + 1;
    EXPECT_EQ(zeb_encoder_open(2, 44100, &options, nullptr, nullptr, &encoder), ZEB_ERROR_ARGUMENT);
}

} // namespace
