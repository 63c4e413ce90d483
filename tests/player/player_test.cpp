/*
 * Plays encoded streams through a player and compares the delivered floats with the samples the
 * decoder yields for the same bytes, looped from the expected position. The fill helper makes each
 * call into a guarded buffer and same_run reports the first difference, so a test mostly states
 * which stretch of the stream should come next. Streams come from a temporary file where the test
 * changes or cuts it on disk, and from an in-memory source where it watches the read position or
 * makes reads fail. Position checks follow the fills, because a fill moves playback on and the
 * next expectation starts where the last one stopped.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "libzeb/decode/frame_decoder.h"
#include "tests/player/player_test_util.h"
#include "tests/support/byte_source.h"

namespace
{

constexpr float UNWRITTEN = 7.0f; // no delivered sample can have this value
// Sixteen samples are two whole sample frames at eight channels, so a fill that runs one sample
// frame too far lands in the guard at that width too.
constexpr size_t GUARD = 16;
// Distance between the starts of full mono frames: frame n begins at byte 8 + n * STRIDE_MONO, the
// 8 being the stream header.
constexpr uint32_t STRIDE_MONO = max_frame_size(1);

// One fill into a buffer with a guard behind it. Every sample of the run
// must have been written (delivered samples lie in [-1, 1)), nothing after.
std::vector<float> fill(Player* player, int32_t frames)
{
    // The test for a positive count comes before the cast, since a negative count would turn into
    // a huge size. With a count of zero or less the guard begins at buf[0], so a single stray
    // write is noticed.
    const size_t count = frames > 0 ? static_cast<size_t>(frames) * player->info.channels : 0;
    std::vector<float> buf(count + GUARD, UNWRITTEN);
    // The player returns the count it was given, also when it wraps, delivers silence or gets a
    // negative count: -1 comes back as -1.
    EXPECT_EQ(player_fill(player, buf.data(), frames), frames);
    for (size_t i = count; i < buf.size(); ++i) {
        if (buf[i] != UNWRITTEN) {
            ADD_FAILURE() << "written past the run, at " << i;
            break;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        // Written as a negated range so that NaN fails as well; testing for below -1 or at least 1
        // would let it through.
        if (!(buf[i] >= -1.0f && buf[i] < 1.0f)) {
            ADD_FAILURE() << "sample " << i << " not delivered: " << buf[i];
            break;
        }
    }
    // Drops the guard, so that the size a caller compares is the delivered run alone.
    buf.resize(count);
    return buf;
}

// Compares floats exactly. That works because the expected values are 16-bit integers divided by
// 32768, which a float holds without rounding.
testing::AssertionResult same_run(const std::vector<float>& got, const std::vector<float>& want)
{
    if (got.size() != want.size())
        return testing::AssertionFailure() << got.size() << " samples, expected " << want.size();
    // The sizes are known to be equal here, so one index is valid in both runs.
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i])
            return testing::AssertionFailure()
                   << "sample " << i << " is " << got[i] << ", expected " << want[i];
    }
    return testing::AssertionSuccess();
}

// Takes the first run by value and extends that copy; used for runs that play on to some point and
// then restart or fall silent.
std::vector<float> joined(std::vector<float> a, const std::vector<float>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A header-only file: the stream header plus the first frame's header.
Bytes sixteen_valid_bytes(const Bytes& frame)
{
    // 8 bytes of stream header and 8 of frame header make 16, the least that opens. The header
    // announces 40 samples, but none of their data follows.
    return concat({stream_header(40), Bytes(frame.begin(), frame.begin() + 8)});
}

} // namespace

TEST(PlayerOpen, RefusesWhatCannotBePlayed)
{
    const Bytes mono = build_frame({.samples = 40, .states = {}, .slices = {}});
    const Bytes sixteen = sixteen_valid_bytes(mono);
    Bytes wrong_magic = sixteen;
    // Flips one bit of the first byte and leaves the length and the frame header as they were, so
    // nothing else can explain the refusal.
    wrong_magic[0] ^= 0x20;
    struct Case {
        const char* name;
        Bytes bytes;
        bool opens;
    };
    // The cases sit in pairs on either side of a limit: 15 and 16 bytes, 9 and 8 channels.
    const Case cases[] = {
        {"empty", {}, false},
        {"15 bytes", Bytes(sixteen.begin(), sixteen.end() - 1), false},
        {"16 bytes, wrong magic", wrong_magic, false},
        {"16 valid bytes", sixteen, true},
        {"9 channels",
         concat({stream_header(40),
                 build_frame({.channels = 9, .samples = 40, .states = {}, .slices = {}})}),
         false},
        {"8 channels",
         concat({stream_header(40),
                 build_frame({.channels = 8, .samples = 40, .states = {}, .slices = {}})}),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_bytes(c.bytes) != nullptr, c.opens);
    }

    // Writing the file and then removing it gives a name that is missing inside a directory that
    // exists; the directory itself serves as the second path below.
    const std::string gone = write_temp_file(mono);
    std::remove(gone.c_str());
    // The status is the library's, and errno its reason, so rurivaz can say
    // why without looking at the file again.
    zeb_status status = ZEB_OK;
    // Successful calls need not reset errno, so it is cleared before each open; a value left from
    // earlier could otherwise satisfy the check.
    errno = 0;
    EXPECT_EQ(open_player(gone, &status), nullptr) << "missing file";
    EXPECT_EQ(status, ZEB_ERROR_OPEN);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // A directory can be opened for reading and fails at the first read, which is why the status
    // is the read error and not the open error.
    EXPECT_EQ(open_player(std::filesystem::path(gone).parent_path().string(), &status), nullptr)
        << "a directory";
    EXPECT_EQ(status, ZEB_ERROR_READ);
    EXPECT_EQ(errno, EISDIR);
}

TEST(PlayerOpen, StartsBeforeTheFirstFrame)
{
    const TestStream stream = make_test_stream(2 * FRAME_SAMPLES + 30, 3);
    // The player reads through this object, so it is declared first and thereby destroyed after
    // the player.
    ByteSource source{stream.bytes};
    const zeb_callbacks io = source.callbacks();
    const PlayerPtr player = open_player_callbacks(&io, &source);
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player_position(player.get()), 0u);
    // The probe's 16 bytes and nothing more.
    EXPECT_EQ(source.pos, 16u);
    EXPECT_EQ(zeb_stream_position(player->stream), 0u);
    EXPECT_EQ(player->info.channels, 3u);
    EXPECT_EQ(player->info.sample_rate, TEST_RATE);
    EXPECT_EQ(player->info.samples_per_channel, stream.frames);
}

TEST(PlayerOpen, RefusesASourceThatCannotSeek)
{
    // Looping goes back to frame 0, which a pipe cannot give twice.
    const TestStream stream = make_test_stream(FRAME_SAMPLES, 1);
    ByteSource source{stream.bytes};
    const zeb_callbacks pipe = source.callbacks(false);
    zeb_status status = ZEB_OK;
    EXPECT_EQ(open_player_callbacks(&pipe, &source, &status), nullptr);
    EXPECT_EQ(status, ZEB_ERROR_SEEK);
    // Refused before a byte is read: a silent writer cannot hold the open.
    EXPECT_EQ(source.pos, 0u);
    // The same bytes open once seeking is offered, so the refusal above came from the missing seek
    // and not from the data.
    const zeb_callbacks file = source.callbacks();
    source.pos = 0;
    const PlayerPtr player = open_player_callbacks(&file, &source);
    EXPECT_NE(player, nullptr);
}

TEST(PlayerFill, DeliversTheDecodedFramesInterleaved)
{
    for (const uint32_t channels : {1u, 2u, MAX_CHANNELS}) {
        SCOPED_TRACE(channels);
        const TestStream stream = make_test_stream(3 * FRAME_SAMPLES + 700, channels);
        const PlayerPtr player = open_bytes(stream.bytes);
        ASSERT_NE(player, nullptr);
        // One fill takes exactly one pass, including the partial last frame of 700. The position
        // then stays at the stream's length; going back to 0 is left to the next fill.
        EXPECT_TRUE(same_run(fill(player.get(), static_cast<int32_t>(stream.frames)),
                             looped(stream.recon, channels, 0, stream.frames)));
        EXPECT_EQ(player_position(player.get()), stream.frames);
    }
}

TEST(PlayerFill, ReadsOneFrameWhenTheLastOneIsUsedUp)
{
    const TestStream stream = make_test_stream(3 * FRAME_SAMPLES + 700, 2);
    ByteSource source{stream.bytes};
    const zeb_callbacks io = source.callbacks();
    const PlayerPtr player = open_player_callbacks(&io, &source);
    ASSERT_NE(player, nullptr);
    const size_t stride = max_frame_size(2);
    const size_t size = stream.bytes.size();
    for (uint32_t played = 1000; played <= stream.frames; played += 1000) {
        SCOPED_TRACE(played);
        fill(player.get(), 1000);
        // Rounds up to whole frames: with 5120 samples a frame, 5000 played need one frame and
        // 6000 need two. A frame read ahead of need would show in the source's position.
        const uint32_t frames_read = (played + FRAME_SAMPLES - 1) / FRAME_SAMPLES;
        // The last frame is shorter than a full stride, so its read ends at the end of the file;
        // hence the minimum.
        EXPECT_EQ(source.pos, std::min(8 + frames_read * stride, size));
        EXPECT_EQ(zeb_stream_position(player->stream), played);
    }
    // Only the move from the probe back to the first frame.
    EXPECT_EQ(source.seeks, 1u);
}

TEST(PlayerFill, ConvertsTheExtremesExactly)
{
    // A predictor far beyond full scale clamps every sample: the left
    // channel to 32767, the right one to -32768.
    const LmsState high{{0, 0, 0, 32767}, {0, 0, 0, 32767}};
    const LmsState low{{0, 0, 0, -32768}, {0, 0, 0, 32767}};
    const Bytes frame =
        build_frame({.channels = 2, .samples = 40, .states = {high, low}, .slices = {}});
    const PlayerPtr player = open_bytes(concat({stream_header(40), frame}));
    ASSERT_NE(player, nullptr);
    const std::vector<float> out = fill(player.get(), 40);
    for (size_t i = 0; i < out.size(); i += 2) {
        // Dividing by 32768 keeps +1.0 out of reach: the largest sample gives 1 - 1/32768, the
        // smallest exactly -1. Both are exact floats, so equality is the right test.
        ASSERT_EQ(out[i], 0.999969482421875f) << i; // 32767 / 32768
        ASSERT_EQ(out[i + 1], -1.0f) << i;
    }
}

TEST(PlayerFill, WrapsToTheFirstFrameAfterTheLastSample)
{
    // One stream ends in a partial frame and one in a full frame; the second has no short frame to
    // mark its end.
    for (const uint32_t frames : {3 * FRAME_SAMPLES + 700, 3 * FRAME_SAMPLES}) {
        SCOPED_TRACE(frames);
        const TestStream stream = make_test_stream(frames, 2);
        const PlayerPtr player = open_bytes(stream.bytes);
        ASSERT_NE(player, nullptr);
        fill(player.get(), static_cast<int32_t>(frames));
        EXPECT_EQ(player_position(player.get()), frames);
        EXPECT_TRUE(same_run(fill(player.get(), 10), looped(stream.recon, 2, 0, 10)));
        EXPECT_EQ(player_position(player.get()), 10u);

        // The same within one fill.
        const PlayerPtr again = open_bytes(stream.bytes);
        // Stops 5 sample frames before the end, so the 15 that follow are 5 from the tail and 10
        // from the start, leaving the position at 10.
        fill(again.get(), static_cast<int32_t>(frames - 5));
        EXPECT_TRUE(same_run(fill(again.get(), 15), looped(stream.recon, 2, frames - 5, 15)));
        EXPECT_EQ(player_position(again.get()), 10u);
    }
}

TEST(PlayerFill, AnyChunkSizeDeliversTheSameRun)
{
    const TestStream stream = make_test_stream(4 * FRAME_SAMPLES + 333, 2, Signal::Chirp);
    const size_t total = 2 * stream.frames + 4000; // two passes and a bit
    const std::vector<float> want = looped(stream.recon, 2, 0, total);
    // 5121 is one more than a frame, so the frame boundary falls at a different place in each
    // fill; the last size crosses the end of the stream twice within one call.
    for (const size_t chunk :
         {size_t{1}, size_t{7}, size_t{2048}, size_t{5121}, size_t{20000}, total}) {
        SCOPED_TRACE(chunk);
        const PlayerPtr player = open_bytes(stream.bytes);
        ASSERT_NE(player, nullptr);
        std::vector<float> got;
        for (size_t done = 0; done < total; done += chunk) {
            // The last chunk is cut to what remains: a total of 45626 in chunks of 20000 ends with
            // a fill of 5626.
            const size_t n = std::min(chunk, total - done);
            const std::vector<float> part = fill(player.get(), static_cast<int32_t>(n));
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_TRUE(same_run(got, want));
        EXPECT_EQ(player_position(player.get()), total - 2 * stream.frames);
    }
}

TEST(PlayerFill, CountsOfZeroOrLessWriteNothing)
{
    const TestStream stream = make_test_stream(FRAME_SAMPLES + 100, 2);
    const PlayerPtr player = open_bytes(stream.bytes);
    ASSERT_NE(player, nullptr);
    fill(player.get(), 100);
    // INT32_MIN has no positive counterpart, so code that negated the count would overflow on it.
    for (const int32_t count : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(count);
        EXPECT_TRUE(fill(player.get(), count).empty()); // and the guard is intact
        EXPECT_EQ(player_position(player.get()), 100u);
    }
    // Playback goes on at sample frame 100, so the refused counts dropped no samples either.
    EXPECT_TRUE(same_run(fill(player.get(), 10), looped(stream.recon, 2, 100, 10)));
}

TEST(PlayerFill, ARefusedMiddleFrameRestartsPlayback)
{
    const TestStream stream = make_test_stream(3 * FRAME_SAMPLES, 1);
    struct Case {
        const char* name;
        uint32_t offset; // within the frame header
        Bytes bytes;
    };
    // Each case overwrites big-endian header fields of frame 1: 0xffff is a size of 65535 bytes,
    // 0x1401 is 5121 samples, one more than a frame holds, and 0x00bb80 is a rate of 48000.
    const Case cases[] = {
        {"size beyond the bytes read", 6, {0xff, 0xff}},
        {"more samples than its size holds", 4, {0x14, 0x01}},
        {"another channel count", 0, {2}},
        {"another sample rate", 1, {0x00, 0xbb, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = stream.bytes;
        // Skips the 8-byte stream header and the full frame 0 to reach the header of frame 1.
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + 8 + STRIDE_MONO + c.offset);
        const PlayerPtr player = open_bytes(bytes);
        ASSERT_NE(player, nullptr);
        const std::vector<float> first = looped(stream.recon, 1, 0, FRAME_SAMPLES);
        // Frame 0 plays to its end, frame 1 is refused, and the ten samples after it come from
        // frame 0 again. Frame 2 is intact but is not played.
        EXPECT_TRUE(same_run(fill(player.get(), FRAME_SAMPLES + 10),
                             joined(first, looped(stream.recon, 1, 0, 10))));
        EXPECT_EQ(player_position(player.get()), 10u);
    }
}

TEST(PlayerFill, IgnoresBytesAfterTheLastFrame)
{
    struct Case {
        uint32_t frames;
        size_t extra;
    };
    // The extra bytes either share the last frame's read or spill into a
    // read of their own.
    const Case cases[] = {{2 * FRAME_SAMPLES + 100, 1},
                          {2 * FRAME_SAMPLES + 100, 500},
                          {2 * FRAME_SAMPLES + 100, 3000},
                          {2 * FRAME_SAMPLES, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " + " << c.extra << " bytes");
        const TestStream stream = make_test_stream(c.frames, 1);
        const PlayerPtr player = open_bytes(concat({stream.bytes, Bytes(c.extra, 0xee)}));
        ASSERT_NE(player, nullptr);
        EXPECT_TRUE(same_run(fill(player.get(), static_cast<int32_t>(c.frames + 10)),
                             looped(stream.recon, 1, 0, c.frames + 10)));
        EXPECT_EQ(player_position(player.get()), 10u);
    }
}

TEST(PlayerFill, AFileCutShortWhilePlayingEndsTheStream)
{
    const TestStream stream = make_test_stream(4 * FRAME_SAMPLES, 1);
    struct Case {
        const char* name;
        off_t length;
        bool restarts; // else not even frame 0 is left: silence
    };
    const Case cases[] = {
        {"at a frame boundary", 8 + 2 * STRIDE_MONO, true},
        {"inside a frame", 8 + 2 * STRIDE_MONO + 100, true},
        {"down to the header", 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        // The path is kept because the file is cut by name while the player still has it open.
        const PlayerPtr player = open_bytes(stream.bytes, &path);
        ASSERT_NE(player, nullptr);
        fill(player.get(), FRAME_SAMPLES + 100);
        ASSERT_EQ(truncate(path.c_str(), c.length), 0);
        // Frame 1 is already decoded; the read after it meets the cut.
        const std::vector<float> rest = looped(stream.recon, 1, FRAME_SAMPLES + 100, 5020);
        const std::vector<float> next =
            c.restarts ? looped(stream.recon, 1, 0, 10) : std::vector<float>(10, 0.0f);
        // 5030 is the 5020 samples left of frame 1 plus ten that need a new read: those come from
        // frame 0 if it survived the cut and are zeros if not.
        EXPECT_TRUE(same_run(fill(player.get(), 5030), joined(rest, next)));
        EXPECT_EQ(player_position(player.get()), c.restarts ? 10u : 0u);
    }
}

TEST(PlayerFill, AReadErrorEndsTheStream)
{
    const TestStream stream = make_test_stream(2 * FRAME_SAMPLES + 10, 1);
    ByteSource source{stream.bytes};
    const zeb_callbacks io = source.callbacks();
    const PlayerPtr player = open_player_callbacks(&io, &source);
    ASSERT_NE(player, nullptr);
    // Brings frame 0 into memory before reads start to fail, so its remaining samples can still be
    // played.
    fill(player.get(), 100);
    source.failing = true;

    const std::vector<float> rest = looped(stream.recon, 1, 100, FRAME_SAMPLES - 100);
    // After frame 0 neither frame 1 nor a restart at frame 0 can be read, so the rest of the fill
    // is silence and the position returns to 0.
    EXPECT_TRUE(same_run(fill(player.get(), FRAME_SAMPLES - 100 + 10),
                         joined(rest, std::vector<float>(10, 0.0f))));
    EXPECT_EQ(player_position(player.get()), 0u);
    // Seeking does not bring sound back while reads fail, and the position drops from frame 1 to 0
    // again once a fill has tried.
    player_seek(player.get(), 1);
    EXPECT_TRUE(same_run(fill(player.get(), 100), std::vector<float>(100, 0.0f)));
    EXPECT_EQ(player_position(player.get()), 0u);
}

TEST(PlayerFill, HeaderOnlyFileGivesSilenceAndRetriesTheFirstFrame)
{
    const LmsState state{{0, 0, 0, 0}, {0, 0, 0, 1 << 13}};
    const Bytes frame = build_frame(
        {.samples = 40,
         .states = {state},
         .slices = {slice_word(9, {0, 2, 4, 6, 1, 3, 5, 7, 0, 0, 2, 2, 1, 1, 3, 3, 4, 5, 6, 7}),
                    slice_word(12, {7, 6, 5, 4, 3, 2, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 1, 1, 0, 0})}});
    StreamInfo info{.channels = 1, .sample_rate = 44100, .samples_per_channel = 40, .lms = {}};
    // Sized for a full frame and cut to the 40 samples the decoder reports, so that looping the
    // expected run wraps at 40.
    std::vector<int16_t> decoded(FRAME_SAMPLES);
    uint32_t n = 0;
    ASSERT_EQ(decode_frame(frame.data(), frame.size(), &info, decoded.data(), &n), frame.size());
    decoded.resize(n);

    std::string path;
    const PlayerPtr player = open_bytes(sixteen_valid_bytes(frame), &path);
    ASSERT_NE(player, nullptr);
    // The second round shows that a failed fill leaves the player ready to try frame 0 again.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(same_run(fill(player.get(), 2048), std::vector<float>(2048, 0.0f)));
        EXPECT_EQ(player_position(player.get()), 0u);
    }

    // Once the rest of the frame is there, the next fill plays it.
    std::FILE* file = std::fopen(path.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::fwrite(frame.data() + 8, 1, frame.size() - 8, file);
    std::fclose(file);
    // Fifty sample frames of a 40-frame stream are one pass and the first ten of the next, hence
    // the position of 10.
    EXPECT_TRUE(same_run(fill(player.get(), 50), looped(decoded, 1, 0, 50)));
    EXPECT_EQ(player_position(player.get()), 10u);
}

TEST(PlayerSeek, BoundsTheFrameAndStartsIt)
{
    struct Case {
        uint32_t frames;
        int32_t index;
        uint32_t position;
    };
    constexpr uint32_t PARTIAL = 3 * FRAME_SAMPLES + 700;
    constexpr uint32_t WHOLE = 3 * FRAME_SAMPLES;
    // The partial stream has frames 0 to 3 and the whole one frames 0 to 2, so an index of 3 is a
    // real frame in the first and the very end in the second.
    const Case cases[] = {
        {PARTIAL, -1, 0},
        {PARTIAL, INT32_MIN, 0},
        {PARTIAL, 1, FRAME_SAMPLES},
        {PARTIAL, 3, 3 * FRAME_SAMPLES}, // the last, partial frame
        {PARTIAL, 4, 3 * FRAME_SAMPLES},
        {PARTIAL, INT32_MAX, 3 * FRAME_SAMPLES},
        {WHOLE, 2, 2 * FRAME_SAMPLES},
        {WHOLE, 3, 3 * FRAME_SAMPLES}, // one past the last frame: plays frame 0 next
        {WHOLE, INT32_MAX, 3 * FRAME_SAMPLES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, seek " << c.index);
        const TestStream stream = make_test_stream(c.frames, 2);
        const PlayerPtr player = open_bytes(stream.bytes);
        ASSERT_NE(player, nullptr);
        // Leaves 1880 samples of frame 1 played and the rest decoded but unused; a seek that kept
        // them would deliver them before its target.
        fill(player.get(), 7000); // in the middle of frame 1
        player_seek(player.get(), c.index);
        EXPECT_EQ(player_position(player.get()), c.position);

        // Changes only a position at the very end: 15360 % 15360 is 0, while smaller positions
        // stay as they are.
        const uint32_t start = c.position % c.frames;
        EXPECT_TRUE(same_run(fill(player.get(), 800), looped(stream.recon, 2, start, 800)));
        const uint32_t end = start + 800;
        // For the partial last frame, 15360 + 800 passes the end at 16060 and leaves the position
        // at 100. Ending exactly on the last sample would keep the full length, hence the <=.
        EXPECT_EQ(player_position(player.get()), end <= c.frames ? end : end - c.frames);
    }
}
