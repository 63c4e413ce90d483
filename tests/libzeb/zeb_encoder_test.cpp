// zeb.h's encoder and frame-level functions: the same bytes as the
// library's own encoder however the samples are pushed and wherever the
// frames go, and a refusal with its own status for everything the format
// cannot hold.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "libzeb/decode/frame_decoder.h"
#include "libzeb/encode/frame_encoder.h"
#include "libzeb/encode/stream_encoder.h"
#include "tests/support/encoder_options.h"
#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

// The rate given to the encoders except where a case table sets its own; frame headers and
// zeb_probe are later checked to return it.
constexpr uint32_t RATE = 32000;

// An output into memory; seeks land where the next write goes.
struct Sink {
    // Grows to the furthest byte written and never shrinks, so a header rewritten in place leaves
    // the frames behind it as they were.
    Bytes bytes;
    size_t pos = 0;
    int fail_after = -1; // writes allowed before they fail; -1: never

    // Writes at pos and moves pos on. With 100 bytes held and pos at 0, a write of 8 replaces the
    // first 8 and the size stays 100. A return of 0 means success, and -1 makes the encoder report
    // ZEB_ERROR_WRITE.
    static int write(void* user, const void* data, size_t size)
    {
        Sink* sink = static_cast<Sink*>(user);
        // A count of 2 lets two writes through, then stays at 0 and fails each one after; -1
        // matches neither test and so never runs out.
        if (sink->fail_after == 0)
            return -1;
        if (sink->fail_after > 0)
            --sink->fail_after;
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Resizing comes before the copy, since std::copy does not extend its target.
        if (sink->bytes.size() < sink->pos + size)
            sink->bytes.resize(sink->pos + size);
        std::copy(bytes, bytes + size, sink->bytes.begin() + static_cast<ptrdiff_t>(sink->pos));
        sink->pos += size;
        return 0;
    }
    // Takes any offset, even one past the end; the resize in the next write then fills the gap.
    static int seek(void* user, uint64_t offset)
    {
        static_cast<Sink*>(user)->pos = static_cast<size_t>(offset);
        return 0;
    }
};

// Where the stream goes: Memory passes no output and reads the bytes back from the encoder,
// Seekable gives both callbacks, and Pipe gives no seek, so its length cannot be filled in
// afterwards.
enum class Out { Memory, Seekable, Pipe };

struct Encoded {
    // Starts as an error, so that a result nobody filled in cannot pass for a success.
    zeb_status status = ZEB_ERROR_ARGUMENT;
    Bytes bytes;
};

// Pushes `pcm` in runs of `run` sample frames to an encoder writing to
// `out`; a pipe is told the length up front.
Encoded encode_through(const std::vector<int16_t>& pcm, uint32_t channels, zeb_level level, Out out,
                       size_t run)
{
    // The samples are interleaved, so pcm.size() counts all channels; from here on lengths are in
    // sample frames and are multiplied by channels to index pcm.
    const size_t frames = pcm.size() / channels;
    Sink sink;
    const zeb_output seekable = {sizeof(zeb_output), Sink::write, Sink::seek};
    const zeb_output pipe = {sizeof(zeb_output), Sink::write, nullptr};
    const zeb_output* output = out == Out::Memory ? nullptr : out == Out::Pipe ? &pipe : &seekable;
    // 0 leaves the length to be counted and written at finish. That takes a seek, so the pipe
    // announces the real length instead.
    const uint32_t announced = out == Out::Pipe ? static_cast<uint32_t>(frames) : 0;
    zeb_encoder* encoder = nullptr;
    Encoded result;
    // The options are a temporary that lives until the end of this statement, so the encoder can
    // read them during open but not later.
    result.status = zeb_encoder_open(channels, RATE, encoder_options(level, 1, announced), output,
                                     &sink, &encoder);
    if (result.status != ZEB_OK)
        return result;
    // Stops at the first error, keeping its status. The last run is cut to what is left: 10 sample
    // frames in runs of 4 go as 4, 4 and 2.
    for (size_t done = 0; done < frames && result.status == ZEB_OK; done += run)
        result.status =
            zeb_encoder_push(encoder, pcm.data() + done * channels, std::min(run, frames - done));
    if (result.status == ZEB_OK)
        result.status = zeb_encoder_finish(encoder);
    size_t size = 0;
    const uint8_t* kept = zeb_encoder_bytes(encoder, &size);
    // In the Memory case the bytes belong to the encoder, so they are copied before it is closed.
    result.bytes = out == Out::Memory ? Bytes(kept, kept + size) : sink.bytes;
    zeb_encoder_close(encoder);
    return result;
}

} // namespace

// Compares the public encoder at its default level with encode_stream's refined search, for each
// kind of output and several run lengths; neither may change a byte.
TEST(Encoder, AnyPushesGiveTheLibrarysOwnStream)
{
    // Three full frames and a part of one, so that finish also has a short last frame to code.
    const uint32_t frames = 3 * FRAME_SAMPLES + 1234;
    for (const uint32_t channels : {1u, 2u, 8u}) {
        const std::vector<int16_t> pcm = make_signal(Signal::Music, frames, channels);
        Bytes want;
        ASSERT_TRUE(encode_stream(pcm.data(), frames, channels, RATE, &want, nullptr,
                                  EncoderSearch::Refined));
        for (const Out out : {Out::Memory, Out::Seekable, Out::Pipe}) {
            // Runs below, at and just over a frame: with FRAME_SAMPLES + 1 each push ends one
            // sample further into a frame than the one before, and the last entry pushes
            // everything at once.
            for (const size_t run : {size_t{1}, size_t{333}, size_t{FRAME_SAMPLES},
                                     size_t{FRAME_SAMPLES + 1}, size_t{frames}}) {
                SCOPED_TRACE(testing::Message() << channels << " channels, output "
                                                << static_cast<int>(out) << ", runs of " << run);
                const Encoded got = encode_through(pcm, channels, ZEB_LEVEL_DEFAULT, out, run);
                // Stops here on failure, since the bytes of a broken-off encode would say nothing
                // about the comparison.
                ASSERT_EQ(got.status, ZEB_OK);
                EXPECT_EQ(got.bytes, want);
            }
        }
    }
}

// Pins each public level to one internal search by comparing whole streams; the 5 extra samples
// add a short last frame at each level.
TEST(Encoder, EachLevelRunsItsSearch)
{
    const std::vector<int16_t> pcm = make_signal(Signal::Music, 2 * FRAME_SAMPLES + 5, 2);
    struct Case {
        zeb_level level;
        EncoderSearch search;
    };
    const Case cases[] = {{ZEB_LEVEL_FAST, EncoderSearch::Fast},
                          {ZEB_LEVEL_DEFAULT, EncoderSearch::Refined},
                          {ZEB_LEVEL_BEST, EncoderSearch::Best}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        Bytes want;
        ASSERT_TRUE(
            encode_stream(pcm.data(), 2 * FRAME_SAMPLES + 5, 2, RATE, &want, nullptr, c.search));
        EXPECT_EQ(encode_through(pcm, 2, c.level, Out::Memory, 1000).bytes, want);
    }
}

// Opens an encoder per case and checks two things together: the exact status, and that an encoder
// comes back only with ZEB_OK.
TEST(Encoder, RefusesWhatTheFormatOrTheOutputCannotHold)
{
    zeb_encoder* encoder = nullptr;
    const zeb_output pipe = {sizeof(zeb_output), Sink::write, nullptr};
    const zeb_output no_write = {sizeof(zeb_output), nullptr, nullptr};
    struct Case {
        const char* name;
        uint32_t channels;
        uint32_t rate;
        uint32_t length;
        const zeb_output* output;
        zeb_status status;
    };
    // A length of 0 means it will be counted, which a pipe cannot have written back, hence
    // ZEB_ERROR_SEEK. The pipe with length 10 opens although nothing is ever pushed, because a
    // shortfall is not reported until finish.
    const Case cases[] = {
        {"no channels", 0, RATE, 0, nullptr, ZEB_ERROR_ARGUMENT},
        {"9 channels", 9, RATE, 0, nullptr, ZEB_ERROR_ARGUMENT},
        {"rate 0", 1, 0, 0, nullptr, ZEB_ERROR_ARGUMENT},
        {"rate beyond 24 bits", 1, ZEB_MAX_SAMPLE_RATE + 1, 0, nullptr, ZEB_ERROR_ARGUMENT},
        {"the largest rate", 1, ZEB_MAX_SAMPLE_RATE, 0, nullptr, ZEB_OK},
        {"unknown length to a pipe", 1, RATE, 0, &pipe, ZEB_ERROR_SEEK},
        {"known length to a pipe", 1, RATE, 10, &pipe, ZEB_OK},
        {"an output without write", 1, RATE, 10, &no_write, ZEB_ERROR_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        EXPECT_EQ(zeb_encoder_open(c.channels, c.rate, encoder_options(ZEB_LEVEL_FAST, 1, c.length),
                                   c.output, &sink, &encoder),
                  c.status);
        // The variable is shared by the cases, and after a successful one it still holds the
        // closed encoder's address. A refused open must therefore set it to null itself for this
        // to hold.
        EXPECT_EQ(encoder != nullptr, c.status == ZEB_OK);
        // After a refused open this passes null, so close has to accept it.
        zeb_encoder_close(encoder);
    }
    // Without a place to store the encoder the call is refused, though its other arguments are
    // good.
    EXPECT_EQ(
        zeb_encoder_open(1, RATE, encoder_options(ZEB_LEVEL_FAST, 1, 0), nullptr, nullptr, nullptr),
        ZEB_ERROR_ARGUMENT);
}

// Follows an encoder to its end in four ways and checks where a wrong length is reported, then
// that the encoder is of no further use.
TEST(Encoder, TheLengthMustComeOutAsAnnounced)
{
    // 3000 sample frames are less than one frame, so the length checks are tried without a full
    // frame being reached.
    const std::vector<int16_t> pcm(3000, 100);
    const zeb_output pipe = {sizeof(zeb_output), Sink::write, nullptr};
    struct Case {
        const char* name;
        uint32_t announced;
        size_t pushed;
        zeb_status push_status;
        zeb_status finish_status;
    };
    // Too few samples show at finish, when no more can come. Too many show in the push that passes
    // the announced length, 3000 against 2999, and finish then finds an encoder that has already
    // failed. A push of 0 is accepted, but an empty stream is not.
    const Case cases[] = {
        {"nothing pushed", 0, 0, ZEB_OK, ZEB_ERROR_LENGTH},
        {"fewer than announced", 3000, 2999, ZEB_OK, ZEB_ERROR_LENGTH},
        {"more than announced", 2999, 3000, ZEB_ERROR_LENGTH, ZEB_ERROR_STATE},
        {"as announced", 3000, 3000, ZEB_OK, ZEB_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        zeb_encoder* encoder = nullptr;
        // The case that announces 0 writes to memory, since a pipe would be refused at open with
        // ZEB_ERROR_SEEK.
        ASSERT_EQ(zeb_encoder_open(1, RATE, encoder_options(ZEB_LEVEL_FAST, 1, c.announced),
                                   c.announced ? &pipe : nullptr, &sink, &encoder),
                  ZEB_OK);
        EXPECT_EQ(zeb_encoder_push(encoder, pcm.data(), c.pushed), c.push_status);
        EXPECT_EQ(zeb_encoder_finish(encoder), c.finish_status);
        // Finished or failed, it takes nothing more.
        EXPECT_EQ(zeb_encoder_push(encoder, pcm.data(), 1), ZEB_ERROR_STATE);
        EXPECT_EQ(zeb_encoder_finish(encoder), ZEB_ERROR_STATE);
        zeb_encoder_close(encoder);
    }
}

// Lets 0, 1 or 2 writes succeed, so the failure falls on the header, the first frame or the
// second.
TEST(Encoder, AFailedWriteStopsTheEncoder)
{
    // Three full frames leave enough to write that the push itself meets the failure, even when
    // two writes are allowed.
    const std::vector<int16_t> pcm = make_signal(Signal::Sine, 3 * FRAME_SAMPLES, 1);
    for (const int writes : {0, 1, 2}) {
        SCOPED_TRACE(writes);
        Sink sink;
        sink.fail_after = writes; // the header, then frames
        const zeb_output output = {sizeof(zeb_output), Sink::write, Sink::seek};
        zeb_encoder* encoder = nullptr;
        const zeb_status opened = zeb_encoder_open(1, RATE, encoder_options(ZEB_LEVEL_FAST, 1, 0),
                                                   &output, &sink, &encoder);
        // Open writes the header itself, so this failure comes from open and leaves no encoder to
        // push to or close.
        if (writes == 0) {
            EXPECT_EQ(opened, ZEB_ERROR_WRITE);
            EXPECT_EQ(encoder, nullptr);
            continue;
        }
        ASSERT_EQ(opened, ZEB_OK);
        EXPECT_EQ(zeb_encoder_push(encoder, pcm.data(), pcm.size()), ZEB_ERROR_WRITE);
        // The write error is reported once, by the call that met it; afterwards the encoder
        // answers with ZEB_ERROR_STATE.
        EXPECT_EQ(zeb_encoder_finish(encoder), ZEB_ERROR_STATE);
        zeb_encoder_close(encoder);
    }
}

TEST(Encoder, OptionsInitGivesTheDefaults)
{
    zeb_encoder_options options;
    // Filled with a non-zero pattern first, so a field that the init function skipped would not
    // read as 0 by chance.
    std::memset(&options, 0x5a, sizeof options);
    zeb_encoder_options_init(&options);
    EXPECT_EQ(options.struct_size, sizeof options);
    EXPECT_EQ(options.level, ZEB_LEVEL_DEFAULT);
    EXPECT_EQ(options.threads, 0u);
    EXPECT_EQ(options.samples_per_channel, 0u);
    EXPECT_EQ(options.max_pending_frames, 0u);
    // Null options are those defaults: the same stream as options asked for.
    const std::vector<int16_t> pcm = make_signal(Signal::Music, 2 * FRAME_SAMPLES + 9, 2);
    Bytes want;
    ASSERT_TRUE(encode_stream(pcm.data(), 2 * FRAME_SAMPLES + 9, 2, RATE, &want, nullptr,
                              EncoderSearch::Refined));
    zeb_encoder* encoder = nullptr;
    // With no options and no output, the encoder runs at its defaults and keeps the stream in
    // memory for zeb_encoder_bytes.
    ASSERT_EQ(zeb_encoder_open(2, RATE, nullptr, nullptr, nullptr, &encoder), ZEB_OK);
    ASSERT_EQ(zeb_encoder_push(encoder, pcm.data(), 2 * FRAME_SAMPLES + 9), ZEB_OK);
    ASSERT_EQ(zeb_encoder_finish(encoder), ZEB_OK);
    size_t size = 0;
    const uint8_t* bytes = zeb_encoder_bytes(encoder, &size);
    EXPECT_EQ(Bytes(bytes, bytes + size), want);
    zeb_encoder_close(encoder);
}

// A sink that records how many sample frames had been pushed when its
// first frame bytes arrived, and whether it was ever asked to seek.
struct Watch {
    Sink sink;
    // Raised by encode_watched before each push, so a write made during that push sees its samples
    // counted.
    uint64_t pushed = 0;
    // UINT64_MAX stands for no frame bytes yet; it can be set once, by the first write after the
    // header.
    uint64_t pushed_at_first_frame = UINT64_MAX;
    bool sought = false;

    // Tells the header from the frames by what the sink already holds: the header arrives at an
    // empty sink, and the next write finds ZEB_HEADER_BYTES there and notes the count. A header
    // rewritten at finish passes the size test too, but by then the count is taken.
    static int write(void* user, const void* data, size_t size)
    {
        Watch* watch = static_cast<Watch*>(user);
        if (watch->sink.bytes.size() >= ZEB_HEADER_BYTES &&
            watch->pushed_at_first_frame == UINT64_MAX)
            watch->pushed_at_first_frame = watch->pushed;
        // Sink::write casts its user pointer to a Sink, so it must be given the member, not the
        // Watch.
        return Sink::write(&watch->sink, data, size);
    }
    static int seek(void* user, uint64_t offset)
    {
        Watch* watch = static_cast<Watch*>(user);
        watch->sought = true;
        return Sink::seek(&watch->sink, offset);
    }
};

// Pushes `pcm` a frame at a time; the watch says when bytes first left.
Watch encode_watched(const std::vector<int16_t>& pcm, uint32_t channels,
                     const zeb_encoder_options* options, bool seekable)
{
    const zeb_output output = {sizeof(zeb_output), Watch::write, seekable ? Watch::seek : nullptr};
    Watch watch;
    zeb_encoder* encoder = nullptr;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns a Watch.
    EXPECT_EQ(zeb_encoder_open(channels, RATE, options, &output, &watch, &encoder), ZEB_OK);
    const size_t frames = pcm.size() / channels;
    // Pushes of one frame make the recorded count a whole number of frames, except when the short
    // last push is included.
    for (size_t done = 0; done < frames; done += FRAME_SAMPLES) {
        const size_t now = std::min<size_t>(FRAME_SAMPLES, frames - done);
        watch.pushed += now;
        EXPECT_EQ(zeb_encoder_push(encoder, pcm.data() + done * channels, now), ZEB_OK);
    }
    EXPECT_EQ(zeb_encoder_finish(encoder), ZEB_OK);
    // The encoder holds the address of the local watch, so it is closed before the watch is
    // returned.
    zeb_encoder_close(encoder);
    return watch;
}

// However many frames may wait and however many threads code them, the
// bytes are the library's own, and the first frame's bytes leave once
// that many frames have come: ZEB_DEFAULT_PENDING_FRAMES whatever the
// thread count, one at the level that chains frames.
TEST(Encoder, TheFramesHeldBeforeBytesLeaveAreBoundedNotTheBytes)
{
    // Eleven full frames and a short one, twelve to code in all.
    const uint32_t frames = 11 * FRAME_SAMPLES + 321;
    const std::vector<int16_t> pcm = make_signal(Signal::Music, frames, 2);
    Bytes want;
    ASSERT_TRUE(encode_stream(pcm.data(), frames, 2, RATE, &want, nullptr, EncoderSearch::Refined));
    struct Case {
        uint32_t threads, pending, first_after; // frames pushed when bytes first leave
    };
    // A pending count of 0 asks for the default. With 100 allowed, nothing leaves before finish,
    // and all twelve frames have been pushed by then. 12 * FRAME_SAMPLES is more than the signal
    // holds, so the check below takes the smaller number.
    const Case cases[] = {{1, 0, ZEB_DEFAULT_PENDING_FRAMES},
                          {0, 0, ZEB_DEFAULT_PENDING_FRAMES},
                          {64, 0, ZEB_DEFAULT_PENDING_FRAMES},
                          {ZEB_MAX_THREADS, 0, ZEB_DEFAULT_PENDING_FRAMES},
                          {3, 1, 1},
                          {0, 2, 2},
                          {2, 7, 7},
                          {0, 100, 12}}; // all of it, at finish
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.pending << " pending");
        const Watch watch = encode_watched(
            pcm, 2, encoder_options(ZEB_LEVEL_DEFAULT, c.threads, 0, c.pending), true);
        EXPECT_EQ(watch.sink.bytes, want);
        EXPECT_EQ(watch.pushed_at_first_frame,
                  std::min<uint64_t>(uint64_t{c.first_after} * FRAME_SAMPLES, frames));
    }
    // FAST chains frames: each leaves as soon as it is whole.
    Bytes fast;
    ASSERT_TRUE(encode_stream(pcm.data(), frames, 2, RATE, &fast, nullptr, EncoderSearch::Fast));
    // Asks for 9 pending frames, yet the first must leave after one: at this level the setting
    // does not hold frames back.
    const Watch watch = encode_watched(pcm, 2, encoder_options(ZEB_LEVEL_FAST, 0, 0, 9), true);
    EXPECT_EQ(watch.sink.bytes, fast);
    EXPECT_EQ(watch.pushed_at_first_frame, uint64_t{FRAME_SAMPLES});
}

// ZEB_LENGTH_UNKNOWN: the header announces none, and nothing is sought,
// so an output that cannot seek takes it; the frames are the same. A
// counted stream announces none too until finish writes its count.
TEST(Encoder, AnUnknownLengthNeedsNoSeek)
{
    const uint32_t frames = 5 * FRAME_SAMPLES + 77;
    const std::vector<int16_t> pcm = make_signal(Signal::Music, frames, 3);
    Bytes want;
    ASSERT_TRUE(encode_stream(pcm.data(), frames, 3, RATE, &want, nullptr, EncoderSearch::Refined));
    // The expected stream is the counted one with its header alone rewritten, so any difference in
    // the frames would show.
    Bytes unknown = want;
    zeb_write_header(unknown.data(), ZEB_LENGTH_UNKNOWN);
    for (const bool seekable : {false, true}) {
        SCOPED_TRACE(seekable);
        const Watch watch = encode_watched(
            pcm, 3, encoder_options(ZEB_LEVEL_DEFAULT, 0, ZEB_LENGTH_UNKNOWN), seekable);
        EXPECT_EQ(watch.sink.bytes, unknown);
        // Holds for the seekable output as well: being able to seek is no reason to do so when the
        // length stays unknown.
        EXPECT_FALSE(watch.sought);
    }
    // Cut short before finish: what went out announces no length.
    Sink sink;
    const zeb_output output = {sizeof(zeb_output), Sink::write, Sink::seek};
    zeb_encoder* encoder = nullptr;
    // Length 0 and one pending frame: the length is counted, and each full frame goes out during
    // the push that completes it, so the sink can be inspected midway.
    ASSERT_EQ(zeb_encoder_open(3, RATE, encoder_options(ZEB_LEVEL_DEFAULT, 1, 0, 1), &output, &sink,
                               &encoder),
              ZEB_OK);
    ASSERT_EQ(zeb_encoder_push(encoder, pcm.data(), 2 * FRAME_SAMPLES), ZEB_OK);
    // Both full frames are out before finish, which makes the header compared next the one a
    // reader would find if encoding stopped here.
    ASSERT_EQ(sink.bytes.size(), ZEB_HEADER_BYTES + 2 * size_t{ZEB_MAX_FRAME_BYTES(3)});
    EXPECT_EQ(Bytes(sink.bytes.begin(), sink.bytes.begin() + ZEB_HEADER_BYTES),
              Bytes(unknown.begin(), unknown.begin() + ZEB_HEADER_BYTES));
    // The pointer moves by samples, 3 to a sample frame, while the count is in sample frames.
    ASSERT_EQ(
        zeb_encoder_push(encoder, pcm.data() + 2 * FRAME_SAMPLES * 3, frames - 2 * FRAME_SAMPLES),
        ZEB_OK);
    // Finish goes back and writes the count into the header, after which the stream equals the
    // library's own.
    ASSERT_EQ(zeb_encoder_finish(encoder), ZEB_OK);
    EXPECT_EQ(sink.bytes, want);
    zeb_encoder_close(encoder);
}

TEST(Encoder, OptionsOfEveryLayoutSinceTheFirstAreTaken)
{
    zeb_encoder* encoder = nullptr;
    EncoderOptions short_one = encoder_options(ZEB_LEVEL_FAST, 1, 0);
    // Cuts the size off just before max_pending_frames. The smallest layout accepted includes that
    // field, so this size is refused.
    short_one.options.struct_size = offsetof(zeb_encoder_options, max_pending_frames);
    EXPECT_EQ(zeb_encoder_open(1, RATE, short_one, nullptr, nullptr, &encoder), ZEB_ERROR_ARGUMENT);
    EXPECT_EQ(encoder, nullptr);
    // A later, longer struct: what this library knows of it is read.
    struct {
        zeb_encoder_options known;
        uint64_t later;
    } longer = {encoder_options(ZEB_LEVEL_BEST, 1, 0).options, 99};
    // The size now covers the extra field too. Its value, 99, is unknown to the library and must
    // not cause a refusal.
    longer.known.struct_size = sizeof longer;
    EXPECT_EQ(zeb_encoder_open(1, RATE, &longer.known, nullptr, nullptr, &encoder), ZEB_OK);
    zeb_encoder_close(encoder);
}

// Checks the size and offset macros against plain arithmetic, then against a real stream, and then
// the functions that turn a byte count into frame slots and samples.
TEST(Layout, TheHeadersMacrosAndCallsDescribeTheEncodersBytes)
{
    const uint32_t channels = 3;
    const uint32_t frames = 2 * FRAME_SAMPLES + 45;
    const std::vector<int16_t> pcm = make_signal(Signal::Music, frames, channels);
    Bytes stream;
    ASSERT_TRUE(
        encode_stream(pcm.data(), frames, channels, RATE, &stream, nullptr, EncoderSearch::Fast));
    // Written out by hand: an independent statement of the layout.
    EXPECT_EQ(ZEB_MAX_FRAME_BYTES(channels), 8u + 2064u * channels);
    // Each channel has 16 bytes of predictor state after the 8-byte frame header. A full frame
    // adds 2048 bytes of slices per channel, 256 slices of 8 bytes, which makes the 2064 above.
    EXPECT_EQ(ZEB_SLICES_OFFSET(channels), 8u + 16u * channels);
    // 45 samples need three slices of 20, the last partly used: 8 + 48 + 72 = 128 bytes for 3
    // channels.
    EXPECT_EQ(ZEB_FRAME_BYTES(channels, 45), 8u + 16u * channels + 3u * 8u * channels);
    EXPECT_EQ(ZEB_FRAME_OFFSET(channels, 2), 8u + 2u * (8u + 2064u * channels));
    // The first two frames fill whole slots of 6200 bytes, so the last starts at 8 + 2 * 6200 =
    // 12408, and the stream ends 128 bytes later.
    ASSERT_EQ(stream.size(), ZEB_FRAME_OFFSET(channels, 2) + ZEB_FRAME_BYTES(channels, 45));

    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        zeb_frame_header header{};
        const size_t at = ZEB_FRAME_OFFSET(channels, k);
        ASSERT_EQ(zeb_read_frame_header(stream.data() + at, stream.size() - at, &header), ZEB_OK);
        EXPECT_EQ(header.channels, channels);
        EXPECT_EQ(header.sample_rate, RATE);
        EXPECT_EQ(header.samples, k < 2 ? FRAME_SAMPLES : 45u);
        EXPECT_EQ(header.bytes, ZEB_FRAME_BYTES(channels, header.samples));
    }
    // Starts with non-zero fields, so the zero sum below shows that the failed read cleared them.
    zeb_frame_header header{1, 2, 3, 4};
    EXPECT_EQ(zeb_read_frame_header(stream.data() + 8, ZEB_FRAME_HEADER_BYTES - 1, &header),
              ZEB_ERROR_FRAME);
    EXPECT_EQ(header.channels + header.sample_rate + header.samples + header.bytes, 0u);

    struct Case {
        const char* name;
        uint64_t bytes, slots, samples;
    };
    // Kept in 64 bits for the last case: 700000 * 6200 = 4340000000, more than 32 bits can hold.
    const uint64_t slot = ZEB_MAX_FRAME_BYTES(channels);
    const uint64_t slices = 8 + 16 * channels; // where the first slice begins
    // Byte counts include the 8-byte stream header. A slot counts from its first byte, but samples
    // count only once a slice is there for all channels: 87 bytes give 0 samples and 88 give 20.
    // From bytes alone the padding of the last slice cannot be told, so 45 samples count as 60,
    // hence the 15 extra.
    const Case cases[] = {
        {"nothing", 0, 0, 0},
        {"the header", 8, 0, 0},
        {"a frame's header", 9, 1, 0},
        {"the predictor states", 8 + slices, 1, 0},
        {"one slice but a byte", 8 + slices + 8 * channels - 1, 1, 0},
        {"one slice", 8 + slices + 8 * channels, 1, 20},
        {"a whole slot", 8 + slot, 1, FRAME_SAMPLES},
        {"a byte into the next", 8 + slot + 1, 2, FRAME_SAMPLES},
        {"the stream", stream.size(), 3, frames + 15}, // its last slice is whole
        {"a slot more than 4 GB in", 8 + 700000 * slot, 700000, 700000ull * FRAME_SAMPLES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zeb_frame_slots_in_bytes(channels, c.bytes), c.slots);
        EXPECT_EQ(zeb_samples_in_bytes(channels, c.bytes), c.samples);
    }
    // Channel counts outside 1 to 8 give 0 for both, however many bytes there are.
    for (const uint32_t none : {0u, 9u}) {
        EXPECT_EQ(zeb_frame_slots_in_bytes(none, 100000), 0u);
        EXPECT_EQ(zeb_samples_in_bytes(none, 100000), 0u);
    }
}

// Builds a stream with the single-frame calls, compares it with encode_stream's, then probes it
// and decodes its last frame. The reconstruction that encode_stream returns is what the decoder
// must produce.
TEST(Frames, ProbeDecodeAndEncodeOneFrameAsTheLibraryDoes)
{
    const uint32_t channels = 3;
    const std::vector<int16_t> pcm = make_signal(Signal::Chirp, 2 * FRAME_SAMPLES + 40, channels);
    std::vector<int16_t> recon;
    Bytes want;
    ASSERT_TRUE(encode_stream(pcm.data(), 2 * FRAME_SAMPLES + 40, channels, RATE, &want, &recon,
                              EncoderSearch::Fast));

    // Frame by frame from the public start state, carrying the predictors.
    Bytes stream(ZEB_HEADER_BYTES);
    zeb_write_header(stream.data(), 2 * FRAME_SAMPLES + 40);
    // Set up once, before the loop: each frame continues from the states the previous one left, as
    // in the library's stream at this level.
    zeb_predictor predictors[channels];
    for (zeb_predictor& p : predictors)
        zeb_predictor_init(&p);
    for (uint32_t start = 0; start < 2 * FRAME_SAMPLES + 40; start += FRAME_SAMPLES) {
        const uint32_t count = std::min(FRAME_SAMPLES, 2 * FRAME_SAMPLES + 40 - start);
        // Room for the largest frame; size then says how much was used, and just that much joins
        // the stream. The last frame has 40 samples in two slices, 8 + 48 + 48 = 104 bytes.
        Bytes frame(ZEB_MAX_FRAME_BYTES(channels));
        size_t size = 0;
        ASSERT_EQ(zeb_encode_frame(ZEB_LEVEL_FAST, channels, RATE, pcm.data() + start * channels,
                                   count, predictors, frame.data(), &size),
                  ZEB_OK);
        stream.insert(stream.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(size));
    }
    EXPECT_EQ(stream, want);

    zeb_info info{};
    ASSERT_EQ(zeb_probe(stream.data(), stream.size(), &info), ZEB_OK);
    EXPECT_EQ(info.channels, channels);
    EXPECT_EQ(info.sample_rate, RATE);
    EXPECT_EQ(info.samples_per_channel, 2 * FRAME_SAMPLES + 40);
    // 15 bytes are one short of the stream header and the first frame header together, 8 bytes
    // each.
    EXPECT_EQ(zeb_probe(stream.data(), 15, &info), ZEB_ERROR_NOT_ZEB);

    // The last frame, handed over with the whole rest of the buffer behind
    // it: only its own bytes count.
    const size_t last = 8 + 2 * size_t{max_frame_size(channels)};
    Bytes padded(stream.begin() + static_cast<ptrdiff_t>(last), stream.end());
    padded.resize(3 * max_frame_size(channels), 0x55);
    // Room for a full frame, since the number of samples is not known until the frame has been
    // decoded.
    std::vector<int16_t> samples(size_t{ZEB_FRAME_SAMPLES} * channels);
    uint32_t frame_samples = 0;
    size_t frame_bytes = 0;
    ASSERT_EQ(zeb_decode_frame(&info, padded.data(), padded.size(), samples.data(), &frame_samples,
                               &frame_bytes),
              ZEB_OK);
    EXPECT_EQ(frame_samples, 40u);
    EXPECT_EQ(frame_bytes, stream.size() - last);
    // Cuts the buffer down to the 40 sample frames decoded, to match the tail of the
    // reconstruction.
    samples.resize(40 * channels);
    EXPECT_EQ(samples, std::vector<int16_t>(recon.end() - 40 * channels, recon.end()));

    // The frame must agree with the info it is decoded under. A rate off by one is an error in the
    // frame, and the sample count, 40 from the call before, goes back to 0.
    const zeb_info other_rate = {channels, RATE + 1, 1};
    EXPECT_EQ(zeb_decode_frame(&other_rate, padded.data(), padded.size(), samples.data(),
                               &frame_samples, nullptr),
              ZEB_ERROR_FRAME);
    EXPECT_EQ(frame_samples, 0u);
    // Nine channels are refused as a bad argument rather than a bad frame; both count pointers may
    // be null.
    const zeb_info nine = {9, RATE, 1};
    EXPECT_EQ(
        zeb_decode_frame(&nine, padded.data(), padded.size(), samples.data(), nullptr, nullptr),
        ZEB_ERROR_ARGUMENT);
}

TEST(Frames, EncodeRefusesCountsAFrameCannotHold)
{
    // Large enough for the oversized count, so the refusal is tested with samples that really
    // exist.
    const std::vector<int16_t> pcm(2 * (FRAME_SAMPLES + 1));
    zeb_predictor predictors[2];
    zeb_predictor_init(&predictors[0]);
    zeb_predictor_init(&predictors[1]);
    Bytes frame(ZEB_MAX_FRAME_BYTES(2));
    size_t size = 7;
    // The two counts just outside the accepted range, which runs from 1 to FRAME_SAMPLES.
    for (const uint32_t count : {0u, FRAME_SAMPLES + 1}) {
        EXPECT_EQ(zeb_encode_frame(ZEB_LEVEL_FAST, 2, RATE, pcm.data(), count, predictors,
                                   frame.data(), &size),
                  ZEB_ERROR_ARGUMENT);
        EXPECT_EQ(size, 0u);
    }
    // There are two predictors here for nine channels, so the channel count has to be refused
    // before they are used.
    EXPECT_EQ(
        zeb_encode_frame(ZEB_LEVEL_FAST, 9, RATE, pcm.data(), 1, predictors, frame.data(), &size),
        ZEB_ERROR_ARGUMENT);
}
