// Faults from outside while rurivaz plays: its file cut short or replaced
// under it, its standard output gone or stuck, a header that promises more
// than the file holds, and rates no sound output serves. The real binary
// plays through SDL's disk driver; the capture is cut into decoded frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tests/rurivaz/rurivaz_child.h"
#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr off_t BLOCK_FRAMES = 2048; // sample frames per callback

Child spawn_player(const std::string& stream, const std::string& capture, Stdout out = Stdout::Pipe)
{
    return child_spawn(RURIVAZ_BINARY, {{stream}, disk_env(capture), out});
}

// Waits until `frames` more sample frames have played than have now.
bool play_on(Child* child, const std::string& capture, const TestStream& s, off_t frames)
{
    const off_t target = frames_played(capture, s.channels) + frames;
    return child_wait_for(child, [&] { return frames_played(capture, s.channels) >= target; });
}

bool write_all(int fd, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// `q`: the program ends normally, with nothing on stderr.
void quit(Child* child, const char* note = "")
{
    ASSERT_TRUE(child_send(child, "q"));
    EXPECT_EQ(child_finish(child), 0) << note;
    EXPECT_EQ(child->err, "");
}

bool is_frame(const Piece& p, int source)
{
    return p.kind == PieceKind::Frame && p.source == source;
}

// Where playback ends in the capture. Closing the device pauses it first,
// and a turn of the driver's thread that had already begun then writes one
// block of silence instead of calling the program: that block is the
// driver's, after the last frame played.
size_t end_of_play(const std::vector<Piece>& pieces)
{
    const size_t count = pieces.size();
    const bool closing = count >= 2 && pieces[count - 1].kind == PieceKind::Silence &&
                         pieces[count - 1].frames <= CLOSING_SILENCE_FRAMES;
    return closing ? count - 1 : count;
}

// Pieces [from, to) are frames of `source` in playing order: each follows
// the one before, or playback started over at frame 0, which it may only
// after a frame for which `may_restart` holds. Silence may only lead (or be
// the driver's last block), and only a seek (`cuts`) cuts a frame short
// before playback's end.
testing::AssertionResult in_order(const std::vector<Piece>& pieces, size_t from, size_t to,
                                  int source, const std::function<bool(uint32_t)>& may_restart,
                                  bool cuts = false)
{
    const size_t end = end_of_play(pieces);
    to = std::min(to, end);
    const Piece* previous = nullptr;
    for (size_t i = from; i < to; ++i) {
        const Piece& p = pieces[i];
        if (p.kind == PieceKind::Silence && i == 0)
            continue;
        if (!is_frame(p, source))
            return testing::AssertionFailure()
                   << "piece " << i << " is no frame of stream " << source << ": "
                   << describe(pieces, i < 3 ? 0 : i - 3, 8);
        if (!p.whole && !cuts && i + 1 != end)
            return testing::AssertionFailure() << "frame cut short at piece " << i << ": "
                                               << describe(pieces, i < 3 ? 0 : i - 3, 8);
        if (previous && p.frame != previous->frame + 1 &&
            !(p.frame == 0 && may_restart(previous->frame)))
            return testing::AssertionFailure()
                   << "frame " << p.frame << " after frame " << previous->frame << " at piece " << i
                   << ": " << describe(pieces, i < 3 ? 0 : i - 3, 8);
        previous = &p;
    }
    return testing::AssertionSuccess();
}

// For in_order: the loop may start over only after its last frame.
std::function<bool(uint32_t)> after_last(uint32_t count)
{
    return [count](uint32_t f) { return f == count - 1; };
}

// Complete passes 0 .. frames-1 of `source` that end the capture, but for
// a pass it has only begun.
int loops_at_end(const std::vector<Piece>& pieces, int source, uint32_t frames)
{
    size_t end = pieces.size();
    while (end > 0 && !(is_frame(pieces[end - 1], source) && pieces[end - 1].whole &&
                        pieces[end - 1].frame == frames - 1))
        --end;
    int loops = 0;
    while (end >= frames) {
        for (uint32_t f = 0; f < frames; ++f) {
            const Piece& p = pieces[end - frames + f];
            if (!is_frame(p, source) || p.frame != f || !p.whole)
                return loops;
        }
        end -= frames;
        ++loops;
    }
    return loops;
}

// The progress line, without its carriage return, at play position `position`.
std::string progress_at(uint32_t position, const TestStream& s)
{
    char text[64];
    std::snprintf(text, sizeof text, " %6.2f / %.2f sec", position / double(s.sample_rate),
                  s.frames / double(s.sample_rate));
    return text;
}

// The last progress line, without its carriage return.
std::string last_progress(const std::string& out)
{
    const size_t end = out.rfind(" sec");
    const size_t start = out.rfind('\r', end);
    return end == std::string::npos || start == std::string::npos
               ? std::string()
               : out.substr(start + 1, end + 4 - start - 1);
}

// ---------------------------------------------------------------------------

struct CutCase {
    const char* name;
    uint32_t whole_frames; // frames left whole by the cut
    off_t extra_bytes;     // bytes of the next frame left behind
    bool keep_header;      // cut inside the first frame: keep the 16 probed bytes
};

class CutWhilePlaying : public testing::TestWithParam<CutCase>
{
};

// Cut short under the player, the file plays on from frame 0 with what
// is left; if nothing decodes any more, it plays silence and still quits.
TEST_P(CutWhilePlaying, PlaysOnWithWhatIsLeft)
{
    const CutCase& c = GetParam();
    const uint32_t frames = 8 * ZEB_FRAME_SAMPLES + 1000;
    const TestStream s = make_noise_stream(2, 44100, frames, 11);
    const uint32_t count = frame_count(s);
    const off_t cut =
        c.keep_header ? 16
                      : ZEB_HEADER_BYTES + c.whole_frames * ZEB_MAX_FRAME_BYTES(2) + c.extra_bytes;
    const std::string capture = write_temp_file({}, ".raw");
    Child child = spawn_player(s.path, capture);

    ASSERT_TRUE(play_on(&child, capture, s, frames + BLOCK_FRAMES));
    ASSERT_EQ(truncate(s.path.c_str(), cut), 0);
    const off_t after =
        c.whole_frames == 0 ? 64 * BLOCK_FRAMES : frames + 4 * c.whole_frames * ZEB_FRAME_SAMPLES;
    EXPECT_TRUE(play_on(&child, capture, s, after)) << "stopped after the cut";
    ASSERT_NO_FATAL_FAILURE(quit(&child));

    const std::vector<Piece> pieces = cut_capture(read_floats(capture), {&s});
    ASSERT_FALSE(pieces.empty());
    if (c.whole_frames == 0) {
        // Nothing decodes: silence from then on, and the position stays at 0.
        const Piece& tail = pieces.back();
        EXPECT_EQ(tail.kind, PieceKind::Silence) << describe(pieces, pieces.size() - 3, 3);
        EXPECT_GE(tail.frames, static_cast<size_t>(32 * BLOCK_FRAMES));
        EXPECT_TRUE(in_order(pieces, 0, pieces.size() - 1, 0, [&](uint32_t) { return true; }));
        EXPECT_EQ(last_progress(child.out), progress_at(0, s));
        return;
    }
    // A read that meets the cut starts over, so after the cut the loop
    // is the frames left whole; before it, the whole file.
    const uint32_t left = c.whole_frames;
    EXPECT_TRUE(in_order(pieces, 0, pieces.size(), 0,
                         [&](uint32_t f) { return f == count - 1 || f + 1 >= left; }));
    EXPECT_GE(loops_at_end(pieces, 0, left), 3) << describe(pieces, pieces.size() - 12, 12);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutWhilePlaying,
    testing::Values(CutCase{"AtAFrameBoundary", 3, 0, false},
                    CutCase{"InsideAFrame", 3, 1500, false},
                    CutCase{"ToTheFirstFrameHeader", 0, 0, true},
                    CutCase{"ToNothing", 0, -static_cast<off_t>(ZEB_HEADER_BYTES), false}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// Replaced by rename, the file the player holds open is the old one: it
// goes on playing that, unchanged.
TEST(ReplacedWhilePlaying, RenamedOverKeepsPlayingTheOpenFile)
{
    const TestStream a = make_noise_stream(2, 44100, 6 * ZEB_FRAME_SAMPLES + 700, 21);
    const TestStream b = make_noise_stream(2, 44100, 4 * ZEB_FRAME_SAMPLES + 300, 22);
    const std::string capture = write_temp_file({}, ".raw");
    Child child = spawn_player(a.path, capture);
    ASSERT_TRUE(play_on(&child, capture, a, a.frames + BLOCK_FRAMES));
    ASSERT_EQ(std::rename(b.path.c_str(), a.path.c_str()), 0);
    EXPECT_TRUE(play_on(&child, capture, a, 3 * a.frames));
    ASSERT_NO_FATAL_FAILURE(quit(&child));

    const std::vector<Piece> pieces = cut_capture(read_floats(capture), {&a, &b});
    const uint32_t count = frame_count(a);
    EXPECT_TRUE(in_order(pieces, 0, pieces.size(), 0, after_last(count)));
    EXPECT_GE(loops_at_end(pieces, 0, count), 3) << describe(pieces, 0, pieces.size());
}

// Rewritten in place with another stream of the same kind, the player
// reads the new bytes from the next frame on and ends up looping the new
// stream. Reads that meet the rewrite half done see a short file (a start
// over, or silence while nothing decodes) or, at worst, one frame of old
// and new bytes mixed; nothing of the old stream plays afterwards.
TEST(ReplacedWhilePlaying, RewrittenInPlaceLoopsTheNewStream)
{
    const TestStream a = make_noise_stream(2, 44100, 6 * ZEB_FRAME_SAMPLES + 700, 31);
    const TestStream b = make_noise_stream(2, 44100, 4 * ZEB_FRAME_SAMPLES + 300, 32);
    const std::string capture = write_temp_file({}, ".raw");
    Child child = spawn_player(a.path, capture);
    ASSERT_TRUE(play_on(&child, capture, a, a.frames + BLOCK_FRAMES));
    const int fd = open(a.path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, b.bytes));
    close(fd);
    EXPECT_TRUE(play_on(&child, capture, b, 4 * b.frames));
    ASSERT_NO_FATAL_FAILURE(quit(&child));

    const std::vector<Piece> pieces = cut_capture(read_floats(capture), {&a, &b});
    size_t first_b = 0;
    while (first_b < pieces.size() && !is_frame(pieces[first_b], 1))
        ++first_b;
    ASSERT_LT(first_b, pieces.size()) << "the new stream never played";
    size_t last_a = first_b;
    while (last_a > 0 && !is_frame(pieces[last_a - 1], 0))
        --last_a;
    ASSERT_GT(last_a, 0u) << "the old stream never played";
    const uint32_t count_a = frame_count(a);
    const uint32_t count_b = frame_count(b);
    EXPECT_TRUE(in_order(pieces, 0, last_a, 0, after_last(count_a)));
    // Between the two: silence, and at most one mixed frame.
    int mixed = 0;
    for (size_t i = last_a; i < first_b; ++i) {
        if (pieces[i].kind == PieceKind::Unknown) {
            ++mixed;
            EXPECT_LE(pieces[i].frames, ZEB_FRAME_SAMPLES);
        } else {
            EXPECT_EQ(pieces[i].kind, PieceKind::Silence) << describe(pieces, i, 4);
        }
    }
    EXPECT_LE(mixed, 1);
    // From the first whole pass of the new stream on, only its loop.
    const int loops = loops_at_end(pieces, 1, count_b);
    EXPECT_GE(loops, 3) << describe(pieces, first_b, 20);
    EXPECT_TRUE(in_order(pieces, first_b, pieces.size(), 1, [](uint32_t) { return true; }));
    const size_t steady = pieces.size() - (pieces.back().whole ? 0 : 1) - loops * count_b;
    EXPECT_TRUE(in_order(pieces, steady, pieces.size(), 1, after_last(count_b)));
}

// Rewritten in place with a stream of another channel count, no frame
// decodes for this player any more: silence, the program stays up and
// quits normally.
TEST(ReplacedWhilePlaying, RewrittenWithAnotherChannelCountPlaysSilence)
{
    const TestStream a = make_noise_stream(2, 44100, 6 * ZEB_FRAME_SAMPLES + 700, 41);
    const TestStream mono = make_noise_stream(1, 44100, 12 * ZEB_FRAME_SAMPLES, 42);
    const std::string capture = write_temp_file({}, ".raw");
    Child child = spawn_player(a.path, capture);
    ASSERT_TRUE(play_on(&child, capture, a, a.frames + BLOCK_FRAMES));
    const int fd = open(a.path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, mono.bytes));
    close(fd);
    EXPECT_TRUE(play_on(&child, capture, a, 64 * BLOCK_FRAMES));
    ASSERT_NO_FATAL_FAILURE(quit(&child));

    const std::vector<Piece> pieces = cut_capture(read_floats(capture), {&a});
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(pieces.back().kind, PieceKind::Silence) << describe(pieces, pieces.size() - 3, 3);
    EXPECT_GE(pieces.back().frames, static_cast<size_t>(32 * BLOCK_FRAMES));
    const uint32_t count = frame_count(a);
    EXPECT_TRUE(in_order(pieces, 0, pieces.size() - 1, 0, [&](uint32_t) { return true; }));
    EXPECT_GE(pieces.size(), count + 1u);
    EXPECT_EQ(last_progress(child.out), progress_at(0, a));
}

// ---------------------------------------------------------------------------
// Standard output. SIGPIPE is ignored, so a reader that goes away costs
// only the progress line; a reader that stops reading holds the audio
// thread in the progress line's write (the one wait it is allowed), so
// playback stalls without losing a sample and `q` takes effect once the
// reader drains the pipe.

TEST(OutputFaults, ClosedFromTheStartStillPlays)
{
    const TestStream s = make_noise_stream(2, 44100, 3 * ZEB_FRAME_SAMPLES + 100, 51);
    const std::string capture = write_temp_file({}, ".raw");
    Child child = spawn_player(s.path, capture, Stdout::Closed);
    EXPECT_TRUE(play_on(&child, capture, s, 2 * s.frames));
    ASSERT_NO_FATAL_FAILURE(quit(&child));
    const std::vector<Piece> pieces = cut_capture(read_floats(capture), {&s});
    EXPECT_TRUE(in_order(pieces, 0, pieces.size(), 0, after_last(frame_count(s))));
    EXPECT_GE(loops_at_end(pieces, 0, frame_count(s)), 1) << describe(pieces, 0, pieces.size());
}

TEST(OutputFaults, ReaderGoneDoesNotKillPlayback)
{
    const TestStream s = make_noise_stream(2, 44100, 3 * ZEB_FRAME_SAMPLES + 100, 52);
    const std::string capture = write_temp_file({}, ".raw");
    Child child = spawn_player(s.path, capture);
    ASSERT_TRUE(
        child_wait_for(&child, [&] { return child.out.find(" sec") != std::string::npos; }));
    child_close_output(&child);
    // Every callback from here on writes into a pipe nobody reads.
    EXPECT_TRUE(play_on(&child, capture, s, 3 * s.frames));
    ASSERT_NO_FATAL_FAILURE(quit(&child, "1013 is death by SIGPIPE"));
    const std::vector<Piece> pieces = cut_capture(read_floats(capture), {&s});
    EXPECT_TRUE(in_order(pieces, 0, pieces.size(), 0, after_last(frame_count(s))));
    EXPECT_GE(loops_at_end(pieces, 0, frame_count(s)), 3) << describe(pieces, 0, pieces.size());
}

TEST(OutputFaults, FullPipeStallsPlaybackWithoutLoss)
{
    const TestStream s = make_noise_stream(2, 44100, 3 * ZEB_FRAME_SAMPLES + 100, 53);
    const std::string capture = write_temp_file({}, ".raw");
    Child child = spawn_player(s.path, capture);
    ASSERT_TRUE(
        child_wait_for(&child, [&] { return child.out.find(" sec") != std::string::npos; }));
    child.read_output = false;

    // The pipe fills within a few thousand progress lines; then the
    // capture stops growing.
    const int capacity = fcntl(child.output, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    auto pipe_full = [&] {
        int queued = 0;
        // The pipe keeps its bytes in pages and does not split a short
        // write over two, so a full pipe may show a few bytes of room per page.
        return ioctl(child.output, FIONREAD, &queued) == 0 && queued > capacity - 1024;
    };
    off_t size = -1;
    auto steady_since = Clock::now();
    const auto deadline = Clock::now() + CHILD_TIMEOUT;
    while (Clock::now() < deadline &&
           (Clock::now() - steady_since < milliseconds(500) || !pipe_full())) {
        child_pump(&child, 20);
        const off_t now = file_size(capture);
        if (now != size) {
            size = now;
            steady_since = Clock::now();
        }
    }
    ASSERT_LT(Clock::now(), deadline) << "playback never stalled";
    ASSERT_FALSE(child.exited);

    // Shutting the output down waits for the stuck callback.
    ASSERT_TRUE(child_send(&child, "q"));
    child_pump(&child, 300);
    EXPECT_FALSE(child.exited);
    EXPECT_EQ(file_size(capture), size);

    child.read_output = true;
    EXPECT_EQ(child_finish(&child), 0);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(child.out.back(), '\n');
    const std::vector<Piece> pieces = cut_capture(read_floats(capture), {&s});
    EXPECT_TRUE(in_order(pieces, 0, pieces.size(), 0, after_last(frame_count(s))));
}

// ---------------------------------------------------------------------------

// The header promises four billion samples, the file holds four frames:
// playback loops those, the length shown is the promised one, and a skip
// into the missing part starts over at frame 0.
TEST(LyingHeader, LoopsWhatTheFileHolds)
{
    TestStream s = make_noise_stream(2, 44100, 4 * ZEB_FRAME_SAMPLES, 61);
    const uint32_t claimed = 4000000000u;
    for (int i = 0; i < 4; ++i)
        s.bytes[4 + i] = static_cast<uint8_t>(claimed >> (24 - 8 * i));
    s.path = write_temp_file(s.bytes);
    const std::string capture = write_temp_file({}, ".raw");
    Child child = spawn_player(s.path, capture);
    ASSERT_TRUE(play_on(&child, capture, s, 2 * s.frames));
    // Each key is taken before the next is sent: handled back to back, a
    // skip and a rewind would play the frame they left again.
    for (const char* key : {"c", "x", "c"}) {
        ASSERT_TRUE(child_send(&child, key));
        ASSERT_TRUE(child_wait_for(&child, [&] { return child_keys_taken(&child); })) << key;
        EXPECT_TRUE(play_on(&child, capture, s, 16 * BLOCK_FRAMES)) << key;
    }
    EXPECT_TRUE(play_on(&child, capture, s, 3 * s.frames));
    ASSERT_NO_FATAL_FAILURE(quit(&child));

    EXPECT_EQ(child.out.rfind(summary_line(s.path, 2, 44100, claimed, 90702), 0), 0u)
        << child.out.substr(0, 200);
    // Every position shown lies within the four frames there are.
    const std::regex progress(R"(\r +(\d+\.\d\d) / 90702\.95 sec)");
    int lines = 0;
    for (auto it = std::sregex_iterator(child.out.begin(), child.out.end(), progress);
         it != std::sregex_iterator(); ++it, ++lines)
        EXPECT_LE(std::stod((*it)[1]), 4.0 * ZEB_FRAME_SAMPLES / 44100 + 0.01) << (*it)[0];
    EXPECT_GT(lines, 0);

    // Each key may start the loop over early, once.
    const std::vector<Piece> pieces = cut_capture(read_floats(capture), {&s});
    int early = 0;
    EXPECT_TRUE(in_order(
        pieces, 0, pieces.size(), 0,
        [&](uint32_t f) {
            early += f != 3;
            return true;
        },
        true));
    EXPECT_LE(early, 3);
    EXPECT_GE(loops_at_end(pieces, 0, 4), 2) << describe(pieces, 0, pieces.size());
}

// Rates no sound output plays (1 Hz would take half an hour to drain a
// buffer, 16777215 Hz is forty times past any device): the output is not
// set up, nothing is said about it, keys do nothing harmful, and `q` ends
// the program normally.
TEST(ExtremeRates, SilentAndQuitPromptly)
{
    for (uint32_t rate : {1u, uint32_t{ZEB_MAX_SAMPLE_RATE}}) {
        const TestStream s = make_noise_stream(2, rate, 3 * ZEB_FRAME_SAMPLES + 40, 71);
        const std::string capture = write_temp_file({}, ".raw") + ".never";
        Child child = spawn_player(s.path, capture);
        const std::string head =
            summary_line(s.path, 2, rate, s.frames, s.frames / rate) + controls_line();
        ASSERT_TRUE(child_wait_for(&child, [&] { return child.out.size() >= head.size(); }))
            << rate;
        ASSERT_TRUE(child_send(&child, "cxc"));
        child_pump(&child, 200);
        const auto quit = Clock::now();
        ASSERT_TRUE(child_send(&child, "q"));
        EXPECT_EQ(child_finish(&child), 0) << rate;
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - quit).count();
        std::printf("%u Hz: q ended the program after %lld ms\n", rate,
                    static_cast<long long>(took));
        EXPECT_EQ(child.out, head + "\n") << rate;
        EXPECT_EQ(child.err, "") << rate;
        EXPECT_EQ(access(capture.c_str(), F_OK), -1) << "the disk device was opened at " << rate;
    }
}

} // namespace
