// The stream callback on its own, outside the audio output.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/playback.h"
#include "tests/support/stream_builder.h"

namespace
{

// Where there is no fork (Windows), a death test's child is a fresh run of
// this program that repeats the test up to the statement; it must write to
// the file its parent reads, not to one of its own.
std::string file_shared_with_death_test_child()
{
    static const char* const VARIABLE = "ZEB_DEATH_TEST_OUTPUT";
    if (const char* inherited = std::getenv(VARIABLE))
        return inherited;
    const std::string path = write_temp_file({}, ".txt");
#ifdef _WIN32
    _putenv_s(VARIABLE, path.c_str());
#else
    setenv(VARIABLE, path.c_str(), 1);
#endif
    return path;
}

// The output would only ask for another channel count if it broke its
// promise; the program then ends at once from the audio thread.
TEST(StreamCallback, ChannelMismatchEndsTheProcessWithStatus1)
{
    const std::string path =
        write_temp_file(encode_pcm(make_signal(Signal::Sine, 4000, 1), 1, 44100));
    Player* player = nullptr;
    player_open(path.c_str(), &player);
    ASSERT_NE(player, nullptr);
    const std::string out = file_shared_with_death_test_child();
    float buffer[64 * 2] = {};
    EXPECT_EXIT(
        {
            redirect_stdout(out);
            stream_callback(buffer, 64, 2, player);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_file(out), "Audio cb channels 2 not equal zeb channels 1\n");
    player_close(player);
}

TEST(StreamCallback, FillsAndDrawsTheProgressLine)
{
    std::vector<int16_t> recon;
    const std::string path =
        write_temp_file(encode_pcm(make_signal(Signal::Sine, 88200, 2), 2, 44100, &recon));
    Player* player = nullptr;
    player_open(path.c_str(), &player);
    ASSERT_NE(player, nullptr);
    const std::string out = write_temp_file({}, ".txt");
    const int saved = redirect_stdout(out);
    std::vector<float> buffer(2048 * 2);
    stream_callback(buffer.data(), 2048, 2, player);
    stream_callback(buffer.data(), 2048, 2, player);
    restore_stdout(saved);
    EXPECT_EQ(read_file(out), "\r   0.05 / 2.00 sec\r   0.09 / 2.00 sec");
    for (size_t i = 0; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], recon[2048 * 2 + i] / 32768.0f) << i;
    player_close(player);
}

} // namespace
