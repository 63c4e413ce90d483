// The stream callback runs on the audio thread, where nothing may be
// allocated: not by the player and not by the progress line's printf.
// The counter sees calls from inside the C library too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/playback.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/stream_builder.h"

namespace
{

TEST(PlaybackAllocations, StreamCallbackAllocatesNothing)
{
    // Long enough for many frame loads and a wrap-around; the largest
    // values the progress line can show go through printf as well.
    FrameSpec silent;
    silent.channels = 2;
    silent.sample_rate = 8000;
    silent.samples = FRAME_SAMPLES;
    const std::vector<std::string> paths = {
        write_temp_file(
            encode_pcm(make_signal(Signal::Chirp, 3 * FRAME_SAMPLES + 700, 2), 2, 44100)),
        write_temp_file(concat({stream_header(0xffffffffu), build_frame(silent)})),
    };
    // The progress line goes to a file, fully buffered as through a pipe.
    const std::string out = write_temp_file({}, ".txt");
    const int saved = redirect_stdout(out);
    // stdout's buffer is made on its first use; in the program that is the summary.
    std::printf("summary\n");

    std::vector<float> buffer(2048 * 2);
    long during = 0;
    for (const std::string& path : paths) {
        Player* player = nullptr;
        player_open(path.c_str(), &player);
        ASSERT_NE(player, nullptr);
        const long before = allocations.load();
        for (int i = 0; i < 40; ++i)
            stream_callback(buffer.data(), 2048, 2, player);
        during += allocations.load() - before;
        player_close(player);
    }
    restore_stdout(saved);
    EXPECT_EQ(during, 0);

    // The counter does see allocations, including those from inside the C library.
    const long before = allocations.load();
    char* copy = strdup("counted");
    std::free(copy);
    EXPECT_GT(allocations.load(), before);
}

} // namespace
