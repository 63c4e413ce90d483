// The stream layer through zeb.h: every way in gives the same pass, seeks
// where it can and says so where it cannot, ends a pass where the first
// frame yields nothing, and reports each failure with its own status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "libzeb/encode/stream_encoder.h"
#include "tests/support/byte_source.h"
#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

constexpr uint32_t RATE = 44100;

// A stream together with what a correct decode of it gives. The tests compare against recon, which
// the encoder fills in, and not against the signal that went in.
struct Encoded {
    uint32_t channels;
    uint32_t frames; // sample frames
    Bytes bytes;
    // Interleaved, frames * channels values in all, so sample frame i starts at element i *
    // channels.
    std::vector<int16_t> recon;
};

Encoded encoded(uint32_t frames, uint32_t channels, Signal signal = Signal::Chirp)
{
    Encoded e{channels, frames, {}, {}};
    e.bytes = encode_pcm(make_signal(signal, frames, channels), channels, RATE, &e.recon);
    return e;
}

// The samples of sample frames [from, from + count) of a pass.
std::vector<int16_t> part(const Encoded& e, size_t from, size_t count)
{
    // Nothing here checks the range: from + count must not exceed e.frames. For a stereo stream,
    // part(e, 200, 200) copies elements 400 to 799, and a count of 0 gives an empty vector, which
    // is how the tests spell "no samples left".
    return std::vector<int16_t>(e.recon.begin() + from * e.channels,
                                e.recon.begin() + (from + count) * e.channels);
}

// Callbacks and Pipe both go through a ByteSource; they differ in the flag given to its
// callbacks(). The tests expect a Pipe to refuse seeks and to report its size as -1.
enum class Way { Path, Memory, Callbacks, Pipe };

const char* way_name(Way way)
{
    switch (way) {
    case Way::Path: return "path";
    case Way::Memory: return "memory";
    case Way::Callbacks: return "callbacks";
    case Way::Pipe: return "pipe";
    }
    // Reached only by a value outside the enumerators. With no default label above, a compiler
    // that checks switches can point out a Way added without a name.
    return "?";
}

// Kept by hand: a new Way is not tested by the loops below until it is listed here too.
constexpr Way ALL_WAYS[] = {Way::Path, Way::Memory, Way::Callbacks, Way::Pipe};

// One open stream and what keeps its bytes alive.
struct Opened {
    // In the memory case the stream is opened on this very buffer, so it must stay unchanged until
    // the stream is closed.
    Bytes bytes;
    // On the heap because its address is the user pointer handed to the callbacks. Left null for
    // Path and Memory.
    std::unique_ptr<ByteSource> source;
    zeb_stream* stream = nullptr;
    // Starts as an error, so an open that never ran cannot pass for ZEB_OK.
    zeb_status status = ZEB_ERROR_ARGUMENT;

    // Has to be spelled out: declaring the copy constructor, even as deleted, takes the implicit
    // default one away.
    Opened() = default;
    // A copy would hold the same stream, and both destructors would close it.
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    // The body of a destructor runs before the members go, so the stream is closed while bytes and
    // source still exist. It runs after a refused open as well, with stream null.
    ~Opened() { zeb_stream_close(stream); }
};

void open_way(Way way, const Bytes& bytes, Opened* out)
{
    out->bytes = bytes;
    switch (way) {
    case Way::Path:
        out->status = zeb_stream_open_path(write_temp_file(bytes).c_str(), nullptr, &out->stream);
        break;
    case Way::Memory:
        out->status =
            zeb_stream_open_memory(out->bytes.data(), out->bytes.size(), nullptr, &out->stream);
        break;
    case Way::Callbacks:
    case Way::Pipe: {
        out->source = std::make_unique<ByteSource>(ByteSource{bytes});
        const zeb_callbacks io = out->source->callbacks(way == Way::Callbacks);
        out->status = zeb_stream_open_callbacks(&io, out->source.get(), nullptr, &out->stream);
        break;
    }
    }
}

// A pass frame by frame; `frames` gets the count that decoded.
std::vector<int16_t> frame_pass(zeb_stream* stream, uint32_t* frames = nullptr,
                                zeb_status* end = nullptr)
{
    // Any status but ZEB_OK ends the loop below, a failure as much as the end of the pass. A
    // caller that has to tell them apart passes `end`.
    const zeb_info info = zeb_stream_info(stream);
    std::vector<int16_t> out;
    // The call for the next frame takes no capacity, so the buffer must have room for a full frame
    // of all channels.
    std::vector<int16_t> pcm(size_t{ZEB_FRAME_SAMPLES} * info.channels);
    uint32_t count = 0;
    for (;;) {
        uint32_t got = 0;
        const zeb_status status = zeb_stream_next_frame(stream, pcm.data(), &got);
        if (status != ZEB_OK) {
            if (end)
                *end = status;
            break;
        }
        ++count;
        // Only what was decoded is kept, as the last frame may be short. With 77 sample frames
        // left in a stereo stream, 154 values are added and the rest of pcm is stale.
        out.insert(out.end(), pcm.begin(), pcm.begin() + size_t{got} * info.channels);
    }
    if (frames)
        *frames = count;
    return out;
}

// The callback for decode_all. `user` points to the samples gathered so far and the channel count;
// the count is needed because sample_frames counts per channel while the samples are interleaved.
// Returning 0 asks for more, and any other value would end the decode with ZEB_ERROR_WRITE.
int collect(void* user, const int16_t* samples, size_t sample_frames)
{
    auto* out = static_cast<std::pair<std::vector<int16_t>, uint32_t>*>(user);
    out->first.insert(out->first.end(), samples, samples + sample_frames * out->second);
    return 0;
}

// The samples delivered before a failure are returned too, so check the status as well. A pass
// that reaches its end gives ZEB_OK here, where frame_pass reports ZEB_END.
std::vector<int16_t> decode_all(zeb_stream* stream, uint32_t threads, zeb_status* status)
{
    std::pair<std::vector<int16_t>, uint32_t> out{{}, zeb_stream_info(stream).channels};
    *status = zeb_stream_decode_all(stream, threads, collect, &out);
    return out.first;
}

} // namespace

TEST(Stream, EveryWayInGivesTheSamePass)
{
    const Encoded e = encoded(3 * FRAME_SAMPLES + 77, 2);
    for (const Way way : ALL_WAYS) {
        SCOPED_TRACE(way_name(way));
        Opened o;
        open_way(way, e.bytes, &o);
        ASSERT_EQ(o.status, ZEB_OK);
        const zeb_info info = zeb_stream_info(o.stream);
        EXPECT_EQ(info.channels, 2u);
        EXPECT_EQ(info.sample_rate, RATE);
        EXPECT_EQ(info.samples_per_channel, e.frames);
        EXPECT_EQ(zeb_stream_can_seek(o.stream) != 0, way != Way::Pipe);
        EXPECT_EQ(zeb_stream_size(o.stream),
                  way == Way::Pipe ? -1 : static_cast<int64_t>(e.bytes.size()));
        EXPECT_EQ(zeb_stream_frame_slots(o.stream), way == Way::Pipe ? 0u : 4u);

        uint32_t frames = 0;
        zeb_status end = ZEB_OK;
        EXPECT_EQ(frame_pass(o.stream, &frames, &end), e.recon);
        EXPECT_EQ(frames, 4u);
        EXPECT_EQ(end, ZEB_END);
        EXPECT_EQ(zeb_stream_position(o.stream), e.frames);
        // An ended pass stays ended.
        std::vector<int16_t> pcm(size_t{ZEB_FRAME_SAMPLES} * 2);
        uint32_t got = 99;
        EXPECT_EQ(zeb_stream_next_frame(o.stream, pcm.data(), &got), ZEB_END);
        EXPECT_EQ(got, 0u);
    }
}

TEST(Stream, ReadsAnyRunOfSampleFrames)
{
    const Encoded e = encoded(4 * FRAME_SAMPLES + 333, 3);
    for (const Way way : {Way::Memory, Way::Pipe}) {
        for (const uint32_t run : {1u, 7u, 2048u, 5120u, 5121u, 10240u, 30000u, 200000u}) {
            SCOPED_TRACE(testing::Message() << way_name(way) << ", runs of " << run);
            Opened o;
            open_way(way, e.bytes, &o);
            ASSERT_EQ(o.status, ZEB_OK);
            std::vector<int16_t> out;
            std::vector<int16_t> buffer(size_t{run} * 3);
            zeb_status status = ZEB_OK;
            while (status == ZEB_OK) {
                uint32_t got = 0;
                status = zeb_stream_read(o.stream, buffer.data(), run, &got);
                ASSERT_EQ(status == ZEB_OK, got == run);
                out.insert(out.end(), buffer.begin(), buffer.begin() + size_t{got} * 3);
            }
            EXPECT_EQ(status, ZEB_END);
            EXPECT_EQ(out, e.recon);
        }
    }
}

TEST(Stream, APassEndsAtTheFirstFrameThatYieldsNothing)
{
    const Encoded e = encoded(4 * FRAME_SAMPLES, 1);
    // Every frame before the last fills a whole stride, so frame k starts at byte 8 + k * stride.
    const size_t stride = max_frame_size(1);
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t frames;
    };
    Bytes damaged = e.bytes;
    // The stream is mono, so the byte turns from 1 into 1 ^ 7 = 6 and no longer agrees with the
    // first frame. Frames 0 and 1 remain.
    damaged[8 + 2 * stride] ^= 0x07; // frame 2's channel count
    // Ends 100 bytes before frame 2 does, so that frame is there in part but must give no samples
    // at all.
    Bytes cut_inside = Bytes(e.bytes.begin(), e.bytes.begin() + 8 + 3 * stride - 100);
    Bytes trailing = e.bytes;
    // Read as the start of a fifth frame, these bytes would claim 0xee = 238 channels.
    trailing.insert(trailing.end(), 3000, 0xee);
    // The 16 bytes of the last case are the 8 of the stream header and the first 8 of a frame:
    // enough to open a stream, not enough to decode anything.
    const Case cases[] = {
        {"a damaged middle frame", damaged, 2},
        {"cut inside a frame", cut_inside, 2},
        {"bytes after the last frame", trailing, 4},
        {"the header alone", Bytes(e.bytes.begin(), e.bytes.begin() + 16), 0},
    };
    for (const Case& c : cases) {
        for (const Way way : ALL_WAYS) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << way_name(way));
            Opened o;
            open_way(way, c.bytes, &o);
            ASSERT_EQ(o.status, ZEB_OK);
            uint32_t frames = 0;
            zeb_status end = ZEB_OK;
            EXPECT_EQ(frame_pass(o.stream, &frames, &end), part(e, 0, c.frames * FRAME_SAMPLES));
            EXPECT_EQ(frames, c.frames);
            // Damage and truncation are not failures at this layer: the pass ends with ZEB_END,
            // just as an intact one does.
            EXPECT_EQ(end, ZEB_END);
        }
    }
}

// Reads long enough for several frames at once decode them side by side
// straight into the caller's buffer: the same samples, the same end, the
// same position as reading in runs that take a frame at a time, whatever
// ends the pass, after a sample seek too.
TEST(Stream, LongReadsEndThePassAsShortOnesDo)
{
    const Encoded e = encoded(13 * FRAME_SAMPLES + 900, 2);
    const size_t stride = max_frame_size(2);
    Bytes damaged = e.bytes;
    damaged[8 + 7 * stride] ^= 0x07; // frame 7's channel count
    const Bytes cut(e.bytes.begin(), e.bytes.begin() + 8 + 9 * stride - 100);
    const Bytes whole_frames(e.bytes.begin(), e.bytes.begin() + 8 + 12 * stride);
    const std::pair<const char*, Bytes> sources[] = {
        {"whole", e.bytes}, {"damaged", damaged}, {"cut", cut}, {"whole frames", whole_frames}};
    auto read_all = [](zeb_stream* stream, uint32_t run, zeb_status* end) {
        std::vector<int16_t> out, buffer(size_t{run} * 2);
        do {
            uint32_t got = 0;
            *end = zeb_stream_read(stream, buffer.data(), run, &got);
            out.insert(out.end(), buffer.begin(), buffer.begin() + size_t{got} * 2);
        } while (*end == ZEB_OK);
        return out;
    };
    for (const auto& [name, bytes] : sources) {
        for (const Way way : ALL_WAYS) {
            for (const uint64_t from : {uint64_t{0}, uint64_t{FRAME_SAMPLES + 17}}) {
                if (from > 0 && way == Way::Pipe)
                    continue;
                SCOPED_TRACE(testing::Message()
                             << name << ", " << way_name(way) << ", from " << from);
                Opened by_frame, long_runs;
                open_way(way, bytes, &by_frame);
                open_way(way, bytes, &long_runs);
                ASSERT_EQ(by_frame.status, ZEB_OK);
                ASSERT_EQ(long_runs.status, ZEB_OK);
                if (from > 0) {
                    ASSERT_EQ(zeb_stream_seek_sample(by_frame.stream, from), ZEB_OK);
                    ASSERT_EQ(zeb_stream_seek_sample(long_runs.stream, from), ZEB_OK);
                }
                zeb_status by_frame_end = ZEB_OK, long_end = ZEB_OK;
                const std::vector<int16_t> expected =
                    read_all(by_frame.stream, 1000, &by_frame_end);
                EXPECT_EQ(read_all(long_runs.stream, 6 * FRAME_SAMPLES + 5, &long_end), expected);
                EXPECT_EQ(long_end, by_frame_end);
                EXPECT_EQ(zeb_stream_position(long_runs.stream),
                          zeb_stream_position(by_frame.stream));
            }
        }
    }
}

TEST(Stream, SeeksWhereTheSourceCan)
{
    const Encoded e = encoded(3 * FRAME_SAMPLES + 500, 2);
    for (const Way way : ALL_WAYS) {
        SCOPED_TRACE(way_name(way));
        Opened o;
        open_way(way, e.bytes, &o);
        ASSERT_EQ(o.status, ZEB_OK);
        std::vector<int16_t> run(200 * 2);
        uint32_t got = 0;
        ASSERT_EQ(zeb_stream_read(o.stream, run.data(), 200, &got), ZEB_OK);
        if (way == Way::Pipe) {
            // Refused, and the pass goes on where it was.
            EXPECT_EQ(zeb_stream_seek(o.stream, 0), ZEB_ERROR_SEEK);
            ASSERT_EQ(zeb_stream_read(o.stream, run.data(), 200, &got), ZEB_OK);
            EXPECT_EQ(run, part(e, 200, 200));
            continue;
        }
        // Back to a frame of the pass, to the short last one, past the end
        // (which ends the pass at once), and back to the start.
        struct Step {
            uint32_t frame;
            size_t from;  // sample frame the pass goes on at
            size_t count; // sample frames left in it
        };
        const Step steps[] = {{2, 2 * FRAME_SAMPLES, FRAME_SAMPLES + 500},
                              {3, 3 * FRAME_SAMPLES, 500},
                              {4, 0, 0},
                              {UINT32_MAX, 0, 0},
                              {0, 0, e.frames}};
        for (const Step& s : steps) {
            SCOPED_TRACE(s.frame);
            ASSERT_EQ(zeb_stream_seek(o.stream, s.frame), ZEB_OK);
            EXPECT_EQ(zeb_stream_position(o.stream), uint64_t{s.frame} * FRAME_SAMPLES);
            EXPECT_EQ(frame_pass(o.stream), part(e, s.from, s.count));
        }
    }
}

TEST(Stream, ASourceThatFailsEndsThePassUntilASeek)
{
    const Encoded e = encoded(2 * FRAME_SAMPLES, 1);
    ByteSource source{e.bytes};
    const zeb_callbacks io = source.callbacks();
    zeb_stream* stream = nullptr;
    ASSERT_EQ(zeb_stream_open_callbacks(&io, &source, nullptr, &stream), ZEB_OK);
    std::vector<int16_t> run(100);
    uint32_t got = 0;
    ASSERT_EQ(zeb_stream_read(stream, run.data(), 100, &got), ZEB_OK);
    source.failing = true;
    std::vector<int16_t> rest(2 * FRAME_SAMPLES);
    // What was decoded already still comes, then the failure.
    EXPECT_EQ(zeb_stream_read(stream, rest.data(), 2 * FRAME_SAMPLES, &got), ZEB_ERROR_READ);
    EXPECT_EQ(got, FRAME_SAMPLES - 100);
    EXPECT_EQ(zeb_stream_next_frame(stream, rest.data(), &got), ZEB_END);
    source.failing = false;
    ASSERT_EQ(zeb_stream_seek(stream, 1), ZEB_OK);
    EXPECT_EQ(frame_pass(stream), part(e, FRAME_SAMPLES, FRAME_SAMPLES));
    zeb_stream_close(stream);

    // A failure in the probe is a read failure, not a stream it dislikes.
    source.failing = true;
    EXPECT_EQ(zeb_stream_open_callbacks(&io, &source, nullptr, &stream), ZEB_ERROR_READ);
    EXPECT_EQ(stream, nullptr);
}

TEST(Stream, RefusalsHaveTheirOwnStatus)
{
    const Bytes whole = encoded(40, 1).bytes;
    const Bytes sixteen(whole.begin(), whole.begin() + 16);
    Bytes wrong_magic = sixteen;
    wrong_magic[0] ^= 0x20;
    const Bytes nine =
        concat({stream_header(40),
                build_frame({.channels = 9, .samples = 40, .states = {}, .slices = {}})});
    struct Case {
        const char* name;
        Bytes bytes;
        zeb_status status;
    };
    const Case cases[] = {
        {"empty", {}, ZEB_ERROR_NOT_ZEB},
        {"15 bytes", Bytes(sixteen.begin(), sixteen.end() - 1), ZEB_ERROR_NOT_ZEB},
        {"wrong magic", wrong_magic, ZEB_ERROR_NOT_ZEB},
        {"length 0", concat({stream_header(0), Bytes(sixteen.begin() + 8, sixteen.end())}),
         ZEB_ERROR_NOT_ZEB},
        {"9 channels", nine, ZEB_ERROR_CHANNELS},
        {"16 valid bytes", sixteen, ZEB_OK},
    };
    for (const Case& c : cases) {
        for (const Way way : ALL_WAYS) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << way_name(way));
            Opened o;
            open_way(way, c.bytes, &o);
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.stream != nullptr, c.status == ZEB_OK);
        }
    }

    const std::string file = write_temp_file(sixteen);
    const std::string missing = file + ".gone";
    zeb_stream* stream = reinterpret_cast<zeb_stream*>(&stream);
    errno = 0;
    EXPECT_EQ(zeb_stream_open_path(missing.c_str(), nullptr, &stream), ZEB_ERROR_OPEN);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(stream, nullptr);
    const std::string folder = std::filesystem::path(file).parent_path();
    errno = 0;
    EXPECT_EQ(zeb_stream_open_path(folder.c_str(), nullptr, &stream), ZEB_ERROR_READ);
    EXPECT_EQ(errno, EISDIR);

    EXPECT_EQ(zeb_stream_open_path(nullptr, nullptr, &stream), ZEB_ERROR_ARGUMENT);
    EXPECT_EQ(zeb_stream_open_path(file.c_str(), nullptr, nullptr), ZEB_ERROR_ARGUMENT);
    EXPECT_EQ(zeb_stream_open_memory(nullptr, 16, nullptr, &stream), ZEB_ERROR_ARGUMENT);
    const zeb_callbacks no_read = {sizeof(zeb_callbacks), nullptr, nullptr, nullptr};
    EXPECT_EQ(zeb_stream_open_callbacks(&no_read, nullptr, nullptr, &stream), ZEB_ERROR_ARGUMENT);
    EXPECT_EQ(zeb_stream_open_callbacks(nullptr, nullptr, nullptr, &stream), ZEB_ERROR_ARGUMENT);
}

// A FIFO opens at once, writer or not, and reads as a pipe.
TEST(Stream, AFifoOpensWithoutWaitingAndCannotSeek)
{
    const std::filesystem::path dir = std::filesystem::path(write_temp_file({})).parent_path() /
                                      ("fifo-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "in.zeb").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // No writer: the open returns, and the probe finds nothing to read.
    auto open_alone = std::async(std::launch::async, [&] {
        zeb_stream* stream = nullptr;
        const zeb_status status = zeb_stream_open_path(fifo.c_str(), nullptr, &stream);
        zeb_stream_close(stream);
        return status;
    });
    if (open_alone.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Let the stuck open go before failing.
        close(open(fifo.c_str(), O_WRONLY));
        FAIL() << "opening a FIFO without a writer waited for one";
    }
    EXPECT_EQ(open_alone.get(), ZEB_ERROR_NOT_ZEB);

    // With a writer that has been and gone: a reader of our own keeps the
    // FIFO open meanwhile, so the writer's open does not wait, and the
    // stream (short enough for any pipe's buffer) waits in it.
    const Encoded e = encoded(FRAME_SAMPLES + 9, 1);
    const int keeper = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(keeper, 0);
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, e.bytes.data(), e.bytes.size()), static_cast<ssize_t>(e.bytes.size()));
    close(writer);
    zeb_stream* stream = nullptr;
    ASSERT_EQ(zeb_stream_open_path(fifo.c_str(), nullptr, &stream), ZEB_OK);
    close(keeper);
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(zeb_stream_can_seek(stream));
    EXPECT_EQ(zeb_stream_size(stream), -1);
    EXPECT_EQ(frame_pass(stream), e.recon);
    zeb_stream_close(stream);
    std::filesystem::remove_all(dir);
}

TEST(Stream, FixingTheSizeIgnoresWhatIsAddedLater)
{
    const Encoded e = encoded(4 * FRAME_SAMPLES, 1);
    const size_t half = 8 + 2 * max_frame_size(1);
    for (const bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "fixed" : "growing");
        const std::string path = write_temp_file(Bytes(e.bytes.begin(), e.bytes.begin() + half));
        zeb_stream* stream = nullptr;
        zeb_open_options options{};
        options.struct_size = sizeof options;
        options.flags = fixed ? ZEB_OPEN_FIXED_SIZE : 0;
        ASSERT_EQ(zeb_stream_open_path(path.c_str(), &options, &stream), ZEB_OK);
        std::FILE* file = std::fopen(path.c_str(), "ab");
        ASSERT_NE(file, nullptr);
        std::fwrite(e.bytes.data() + half, 1, e.bytes.size() - half, file);
        std::fclose(file);
        EXPECT_EQ(zeb_stream_frame_slots(stream), 2u);
        uint32_t frames = 0;
        EXPECT_EQ(frame_pass(stream, &frames), part(e, 0, (fixed ? 2 : 4) * FRAME_SAMPLES));
        zeb_stream_close(stream);
    }
}

TEST(Stream, DecodeAllIsTheSameForAnyThreadCount)
{
    // Enough frames for several blocks on every count; the pass ends at a
    // damaged frame well inside them.
    const Encoded e = encoded(150 * FRAME_SAMPLES + 11, 2, Signal::Music);
    Bytes damaged = e.bytes;
    // The channel byte of frame 97 says 3 in a stereo stream, so frames 0 to 96 are what is left
    // of the pass.
    damaged[8 + 97 * max_frame_size(2)] = 3;
    struct Case {
        const char* name;
        // Points at e.bytes or damaged, both of which outlive the table.
        const Bytes* bytes;
        std::vector<int16_t> want;
    };
    const Case cases[] = {{"intact", &e.bytes, e.recon},
                          {"damaged", &damaged, part(e, 0, 97 * FRAME_SAMPLES)}};
    for (const Case& c : cases) {
        for (const Way way : {Way::Memory, Way::Pipe}) {
            for (const uint32_t threads : {1u, 2u, 3u, 8u, 0u}) {
                SCOPED_TRACE(testing::Message()
                             << c.name << ", " << way_name(way) << ", " << threads << " threads");
                Opened o;
                open_way(way, *c.bytes, &o);
                ASSERT_EQ(o.status, ZEB_OK);
                zeb_status status = ZEB_ERROR_ARGUMENT;
                EXPECT_EQ(decode_all(o.stream, threads, &status), c.want);
                // A pass cut short by a damaged frame gives ZEB_OK too: only the number of samples
                // tells it from an intact one.
                EXPECT_EQ(status, ZEB_OK);
            }
        }
    }
}

TEST(Stream, DecodeAllGoesOnWhereTheReadsLeftOff)
{
    const Encoded e = encoded(20 * FRAME_SAMPLES + 3, 1);
    Opened o;
    open_way(Way::Memory, e.bytes, &o);
    ASSERT_EQ(o.status, ZEB_OK);
    // Stops 10 samples into the second frame. decode_all then has to deliver the decoded rest of
    // that frame before it goes on to the third.
    std::vector<int16_t> head(FRAME_SAMPLES + 10);
    uint32_t got = 0;
    ASSERT_EQ(zeb_stream_read(o.stream, head.data(), FRAME_SAMPLES + 10, &got), ZEB_OK);
    zeb_status status = ZEB_ERROR_ARGUMENT;
    // With got = FRAME_SAMPLES + 10, the count is 20 * FRAME_SAMPLES + 3 - got = 19 *
    // FRAME_SAMPLES - 7.
    EXPECT_EQ(decode_all(o.stream, 4, &status), part(e, FRAME_SAMPLES + 10, e.frames - got));
    EXPECT_EQ(status, ZEB_OK);

    // A writer that stops is told apart from the end of the pass.
    ASSERT_EQ(zeb_stream_seek(o.stream, 0), ZEB_OK);
    // Any samples at all are answered with a nonzero value, so the first block ends the decode.
    auto refuse = [](void*, const int16_t*, size_t) { return 1; };
    EXPECT_EQ(zeb_stream_decode_all(o.stream, 2, refuse, nullptr), ZEB_ERROR_WRITE);
    EXPECT_EQ(zeb_stream_decode_all(o.stream, 2, nullptr, nullptr), ZEB_ERROR_ARGUMENT);
}

TEST(Status, EveryStatusHasItsOwnOneLineText)
{
    std::set<std::string> seen;
    // Relies on the statuses being consecutive with ZEB_ERROR_STATE the last. One added after it
    // is not checked until this bound moves.
    for (int s = ZEB_OK; s <= ZEB_ERROR_STATE; ++s) {
        const std::string text = zeb_status_text(static_cast<zeb_status>(s));
        SCOPED_TRACE(text);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_NE(text.back(), '.');
        // The second member of what insert returns is false when the text was already in the set.
        EXPECT_TRUE(seen.insert(text).second) << "shared by two statuses";
    }
    // A value outside the enumeration still gets a text, not a null pointer.
    EXPECT_STREQ(zeb_status_text(static_cast<zeb_status>(-1)), "unknown status");
}

namespace
{

// A seekable source that holds the library to its word: a seek beyond the
// size it gave is refused, as a memory buffer would, and remembered (one
// that gives no size takes such seeks and reads nothing there). It gives
// at most `piece` bytes a read, as a socket might. `lie`, from read call
// `lie_at` on, makes reads return what they must never return (more than
// asked, or a negative count), with the bytes themselves still in bounds.
struct StrictSource {
    // What a read returns once lying has begun. EightMore happens a single time; the others go on
    // for every later read.
    enum class Lie { None, EightMore, Int64Max, MinusTwo, MinusOne };
    Bytes bytes;
    Lie lie = Lie::None;
    // Index of the first read call that lies, counted from 0; call 0 belongs to the probe.
    int lie_at = 0;
    int reads = 0;
    // Never beyond bytes.size(): read adds no more than is left, and seek clamps. The subtraction
    // in read depends on it, as it would wrap otherwise.
    size_t pos = 0;
    uint64_t furthest_seek = 0;
    int refused = 0;
    // Set it before calling callbacks(), which decides there and then whether the table has a size
    // function.
    bool has_size = true;
    size_t piece = 3000;

    static int64_t read(void* user, void* buffer, size_t size)
    {
        StrictSource* s = static_cast<StrictSource*>(user);
        // The smallest of what was asked, one piece and what is left. Asked for 5000 with 1000
        // left, it gives 1000; at the end it gives 0.
        const size_t take = std::min({size, s->piece, s->bytes.size() - s->pos});
        std::memcpy(buffer, s->bytes.data() + s->pos, take);
        s->pos += take;
        // The count is compared before it goes up. With lie_at = 1, call 0 sees 0 < 1 and is
        // honest, and call 1 is the first to lie.
        if (s->reads++ < s->lie_at)
            return static_cast<int64_t>(take);
        switch (s->lie) {
        case Lie::None: return static_cast<int64_t>(take);
        // Measured from the size asked for, not from what was copied, so it is too large even for
        // a full read. Honest reads follow, so a library that let this one pass would not be
        // stopped by a later failure.
        case Lie::EightMore: s->lie = Lie::None; return static_cast<int64_t>(size + 8);
        case Lie::Int64Max: return INT64_MAX;
        case Lie::MinusTwo: return -2;
        case Lie::MinusOne: return -1;
        }
        return 0;
    }
    static int seek(void* user, uint64_t offset)
    {
        StrictSource* s = static_cast<StrictSource*>(user);
        // Noted before the check, so refused seeks count as well.
        s->furthest_seek = std::max(s->furthest_seek, offset);
        // A seek to exactly the end is allowed; one byte further is not.
        if (offset > s->bytes.size() && s->has_size) {
            ++s->refused;
            return -1;
        }
        s->pos = static_cast<size_t>(std::min<uint64_t>(offset, s->bytes.size()));
        return 0;
    }
    static int64_t size(void* user)
    {
        return static_cast<int64_t>(static_cast<StrictSource*>(user)->bytes.size());
    }
    // The table does not carry the object: its address must be passed as the user pointer beside
    // it, and the object must outlive the stream.
    zeb_callbacks callbacks() const
    {
        return {sizeof(zeb_callbacks), read, seek, has_size ? size : nullptr};
    }
};

// The three calls that take samples from a stream. Tests loop over them because each must keep the
// same rules on seeks, ends and failures.
enum class Reader { Runs, Frames, All };

const char* reader_name(Reader reader)
{
    switch (reader) {
    case Reader::Runs: return "runs of 1000";
    case Reader::Frames: return "frames";
    case Reader::All: return "decode_all";
    }
    return "?";
}

// The rest of the pass as `reader` takes it, and the status it ended with
// (ZEB_END for decode_all's ZEB_OK, which ends there too).
std::vector<int16_t> rest_of_pass(zeb_stream* stream, Reader reader, zeb_status* end)
{
    const uint32_t channels = zeb_stream_info(stream).channels;
    std::vector<int16_t> out;
    switch (reader) {
    case Reader::Runs: {
        std::vector<int16_t> run(1000 * channels);
        uint32_t got = 0;
        do {
            *end = zeb_stream_read(stream, run.data(), 1000, &got);
            // Added before the status is tested, as the final short run comes together with
            // ZEB_END. After a failure this keeps the samples decoded before it.
            out.insert(out.end(), run.begin(), run.begin() + size_t{got} * channels);
        } while (*end == ZEB_OK);
        return out;
    }
    case Reader::Frames: return frame_pass(stream, nullptr, end);
    case Reader::All:
        out = decode_all(stream, 3, end);
        // Only ZEB_OK is changed; failures pass through, so callers can expect the same status
        // from all three readers.
        if (*end == ZEB_OK)
            *end = ZEB_END;
        return out;
    }
    return out;
}

} // namespace

TEST(Stream, SampleSeeksGiveTheStraightDecodeFromThere)
{
    // Three full frames and a short one.
    const Encoded e = encoded(3 * FRAME_SAMPLES + 1234, 2);
    const uint64_t total = e.frames;
    const uint64_t targets[] = {0,
                                1,
                                FRAME_SAMPLES - 1,
                                FRAME_SAMPLES,
                                FRAME_SAMPLES + 1,
                                2 * FRAME_SAMPLES + 2560,
                                3 * FRAME_SAMPLES,
                                total - 1,
                                total,
                                total + 1,
                                4 * FRAME_SAMPLES,
                                total + 10 * FRAME_SAMPLES,
                                UINT64_MAX};
    for (const Way way : {Way::Path, Way::Memory, Way::Callbacks}) {
        for (const Reader reader : {Reader::Runs, Reader::Frames, Reader::All}) {
            for (const uint64_t target : targets) {
                SCOPED_TRACE(testing::Message() << way_name(way) << ", " << reader_name(reader)
                                                << ", sample frame " << target);
                Opened o;
                open_way(way, e.bytes, &o);
                ASSERT_EQ(o.status, ZEB_OK);
                // From somewhere else in the middle of a frame, so nothing of
                // the old place may linger.
                uint32_t got = 0;
                std::vector<int16_t> some(2 * 777);
                ASSERT_EQ(zeb_stream_read(o.stream, some.data(), 777, &got), ZEB_OK);
                ASSERT_EQ(zeb_stream_seek_sample(o.stream, target), ZEB_OK);
                // At or past the end the pass ends there, and says so at once.
                const uint64_t from = std::min(target, total);
                EXPECT_EQ(zeb_stream_position(o.stream), from);
                zeb_status end = ZEB_OK;
                EXPECT_EQ(rest_of_pass(o.stream, reader, &end), part(e, from, total - from));
                EXPECT_EQ(end, ZEB_END);
                EXPECT_EQ(zeb_stream_position(o.stream), total);
            }
        }
    }
}

TEST(Stream, PositionsCountSampleFramesAndFramesCountFramesRead)
{
    const Encoded e = encoded(5 * FRAME_SAMPLES, 1);
    Opened o;
    open_way(Way::Memory, e.bytes, &o);
    ASSERT_EQ(o.status, ZEB_OK);
    ASSERT_EQ(zeb_stream_seek(o.stream, 3), ZEB_OK);
    EXPECT_EQ(zeb_stream_position(o.stream), 3u * FRAME_SAMPLES);
    std::vector<int16_t> run(1000);
    uint32_t got = 0;
    ASSERT_EQ(zeb_stream_read(o.stream, run.data(), 1000, &got), ZEB_OK);
    EXPECT_EQ(run, part(e, 3 * FRAME_SAMPLES, 1000));
    // Frame 3 has been read whole; its samples are handed out one by one.
    EXPECT_EQ(zeb_stream_position(o.stream), 3u * FRAME_SAMPLES + 1000);
    // A seek back to where the reads stand changes nothing they give.
    ASSERT_EQ(zeb_stream_seek_sample(o.stream, zeb_stream_position(o.stream)), ZEB_OK);
    ASSERT_EQ(zeb_stream_read(o.stream, run.data(), 1000, &got), ZEB_OK);
    EXPECT_EQ(run, part(e, 3 * FRAME_SAMPLES + 1000, 1000));
    EXPECT_EQ(zeb_stream_position(o.stream), 3u * FRAME_SAMPLES + 2000);

    // A source of unknown length ends a seek past its frames where it was
    // sent, having nothing to tell; one that cannot seek refuses.
    StrictSource unsized{e.bytes};
    unsized.has_size = false;
    const zeb_callbacks io = unsized.callbacks();
    zeb_stream* stream = nullptr;
    ASSERT_EQ(zeb_stream_open_callbacks(&io, &unsized, nullptr, &stream), ZEB_OK);
    ASSERT_EQ(zeb_stream_seek_sample(stream, 9u * FRAME_SAMPLES + 5), ZEB_OK);
    EXPECT_EQ(zeb_stream_read(stream, run.data(), 1000, &got), ZEB_END);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(zeb_stream_position(stream), 9u * FRAME_SAMPLES + 5);
    zeb_stream_close(stream);
    Opened pipe;
    open_way(Way::Pipe, e.bytes, &pipe);
    EXPECT_EQ(zeb_stream_seek_sample(pipe.stream, 10), ZEB_ERROR_SEEK);
    EXPECT_EQ(zeb_stream_position(pipe.stream), 0u);
}

// A header that announces no length: the stream's length is settled at
// open from the source's size and its last frame, when the source can seek
// and has a size; through a pipe, or callbacks without a size, it stays
// unknown. Every way into the same bytes gives the same figure, and a seek
// from that length lands where a straight decode has it.
TEST(Stream, AnUnknownLengthIsSettledFromTheSizeAndTheLastFrame)
{
    const Encoded e = encoded(3 * FRAME_SAMPLES + 1234, 2);
    const size_t slot = max_frame_size(2);
    Bytes unknown = e.bytes;
    const Bytes header = stream_header(ZEB_LENGTH_UNKNOWN);
    std::copy(header.begin(), header.end(), unknown.begin());
    Bytes damaged_middle = unknown;
    damaged_middle[STREAM_HEADER_BYTES + slot] ^= 0x20; // frame 1's channel count
    Bytes damaged_last = unknown;
    damaged_last[STREAM_HEADER_BYTES + 3 * slot] ^= 0x20;
    const Bytes cut_in_last(unknown.begin(), unknown.begin() + STREAM_HEADER_BYTES + 3 * slot + 20);
    const Bytes cut_after_three(unknown.begin(), unknown.begin() + STREAM_HEADER_BYTES + 3 * slot);
    const Bytes header_only(unknown.begin(), unknown.begin() + PROBE_BYTES);
    const Bytes announced = e.bytes;
    struct Case {
        const char* name;
        const Bytes* bytes;
        uint32_t length; // where the source can seek and has a size
        uint64_t plays;  // what one pass plays
        uint32_t tail;   // what a pass from 100 before the length plays
    };
    const Case cases[] = {
        {"whole", &unknown, e.frames, e.frames, 100},
        {"a damaged middle frame", &damaged_middle, e.frames, FRAME_SAMPLES, 100},
        // A last frame that yields nothing adds nothing: not of the stream,
        // or cut (the length is where the last whole frame ends, as the
        // GStreamer parser has it).
        {"a damaged last frame", &damaged_last, 3 * FRAME_SAMPLES, 3 * FRAME_SAMPLES, 100},
        {"cut in the last frame", &cut_in_last, 3 * FRAME_SAMPLES, 3 * FRAME_SAMPLES, 100},
        {"cut after whole frames", &cut_after_three, 3 * FRAME_SAMPLES, 3 * FRAME_SAMPLES, 100},
        // The probe's 16 bytes: a first frame of which nothing is there.
        {"the first frame's header only", &header_only, 0, 0, 0},
        {"a count announced", &announced, e.frames, e.frames, 100},
    };
    for (const Case& c : cases) {
        for (const Way way : ALL_WAYS) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << way_name(way));
            Opened o;
            open_way(way, *c.bytes, &o);
            ASSERT_EQ(o.status, ZEB_OK);
            const bool settles = way != Way::Pipe || c.bytes == &announced;
            const uint32_t length = settles ? c.length : ZEB_LENGTH_UNKNOWN;
            EXPECT_EQ(zeb_stream_info(o.stream).samples_per_channel, length);
            if (way != Way::Pipe && c.length > 100) {
                // From the end, as a caller counts back from the length.
                ASSERT_EQ(zeb_stream_seek_sample(o.stream, length - 100), ZEB_OK);
                std::vector<int16_t> rest(2 * 200);
                uint32_t got = 0;
                EXPECT_EQ(zeb_stream_read(o.stream, rest.data(), 200, &got), ZEB_END);
                ASSERT_EQ(got, c.tail);
                rest.resize(2 * c.tail);
                EXPECT_EQ(rest, part(e, length - 100, c.tail));
                ASSERT_EQ(zeb_stream_seek(o.stream, 0), ZEB_OK);
            }
            uint32_t frames = 0;
            EXPECT_EQ(frame_pass(o.stream, &frames).size(), c.plays * 2);
        }
    }
    // Callbacks that can seek but give no size: nothing to settle it from.
    StrictSource unsized{unknown};
    unsized.has_size = false;
    const zeb_callbacks io = unsized.callbacks();
    zeb_stream* stream = nullptr;
    ASSERT_EQ(zeb_stream_open_callbacks(&io, &unsized, nullptr, &stream), ZEB_OK);
    EXPECT_EQ(zeb_stream_info(stream).samples_per_channel, ZEB_LENGTH_UNKNOWN);
    zeb_stream_close(stream);
}

// Settling reads the last frame at open, after one seek; a source that
// fails there fails the open, as a failed probe does.
TEST(Stream, SettlingTheLengthReadsTheLastFrameOnly)
{
    const Encoded e = encoded(5 * FRAME_SAMPLES + 7, 1);
    Bytes unknown = e.bytes;
    const Bytes header = stream_header(ZEB_LENGTH_UNKNOWN);
    std::copy(header.begin(), header.end(), unknown.begin());
    ByteSource source{unknown};
    const zeb_callbacks io = source.callbacks();
    zeb_stream* stream = nullptr;
    ASSERT_EQ(zeb_stream_open_callbacks(&io, &source, nullptr, &stream), ZEB_OK);
    EXPECT_EQ(zeb_stream_info(stream).samples_per_channel, e.frames);
    EXPECT_EQ(source.seeks, 1u);
    // One seek, to the last slot, read to the end.
    EXPECT_EQ(source.pos, unknown.size());
    // The pass starts at frame 0 all the same.
    EXPECT_EQ(frame_pass(stream), e.recon);
    zeb_stream_close(stream);

    struct FailsAfterProbe : ByteSource {
        static int64_t read_probe_only(void* user, void* buffer, size_t size)
        {
            auto* self = static_cast<FailsAfterProbe*>(user);
            if (self->pos >= PROBE_BYTES)
                return -1;
            return ByteSource::read(user, buffer, size);
        }
    };
    FailsAfterProbe failing;
    failing.bytes = unknown;
    const zeb_callbacks fails = {sizeof(zeb_callbacks), FailsAfterProbe::read_probe_only,
                                 ByteSource::seek, ByteSource::size};
    stream = reinterpret_cast<zeb_stream*>(&failing);
    EXPECT_EQ(zeb_stream_open_callbacks(&fails, &failing, nullptr, &stream), ZEB_ERROR_READ);
    EXPECT_EQ(stream, nullptr);
}

// A seek past the end of a cut stream of known size: the position says at
// once where a pass from there ends (the end of the last frame that plays),
// not the sample frame asked for, and reads then give nothing.
TEST(Stream, ASeekPastTheEndOfACutStreamStandsWhereThePassEnds)
{
    const Encoded e = encoded(8 * FRAME_SAMPLES, 2);
    const size_t slot = max_frame_size(2);
    const Bytes cut(e.bytes.begin(), e.bytes.begin() + STREAM_HEADER_BYTES + 5 * slot + 100);
    const Bytes short_last(e.bytes.begin(),
                           e.bytes.begin() + STREAM_HEADER_BYTES + 4 * slot + slot / 2);
    struct Case {
        const char* name;
        const Bytes* bytes;
        uint64_t target;
        uint64_t position; // right after the seek, and after a read
        uint32_t reads;    // sample frames a read gives from there
    };
    const Case cases[] = {
        {"past every slot", &cut, 7 * FRAME_SAMPLES + 999, 5 * FRAME_SAMPLES, 0},
        {"far past", &cut, UINT64_MAX, 5 * FRAME_SAMPLES, 0},
        {"into the cut slot", &cut, 5 * FRAME_SAMPLES + 10, 5 * FRAME_SAMPLES, 0},
        {"at the end of the last whole frame", &cut, 5 * FRAME_SAMPLES, 5 * FRAME_SAMPLES, 0},
        {"inside the last whole frame", &cut, 5 * FRAME_SAMPLES - 10, 5 * FRAME_SAMPLES - 10, 10},
        {"past a last frame cut through its slices", &short_last, 6 * FRAME_SAMPLES,
         4 * FRAME_SAMPLES, 0},
    };
    for (const Case& c : cases) {
        for (const Way way : {Way::Path, Way::Memory, Way::Callbacks}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << way_name(way));
            Opened o;
            open_way(way, *c.bytes, &o);
            ASSERT_EQ(o.status, ZEB_OK);
            ASSERT_EQ(zeb_stream_seek_sample(o.stream, c.target), ZEB_OK);
            const uint64_t expected = c.position;
            EXPECT_EQ(zeb_stream_position(o.stream), expected);
            std::vector<int16_t> run(2 * 100);
            uint32_t got = 0;
            EXPECT_EQ(zeb_stream_read(o.stream, run.data(), 100, &got), ZEB_END);
            EXPECT_EQ(got, c.reads);
            EXPECT_EQ(zeb_stream_position(o.stream), expected + c.reads);
        }
    }
}

TEST(Stream, NeverSeeksBeyondTheSizeTheSourceGave)
{
    struct Case {
        const char* name;
        uint32_t frames;
    };
    const Case cases[] = {{"a short last frame", 3 * FRAME_SAMPLES + 40},
                          {"a full last frame", 3 * FRAME_SAMPLES},
                          {"one short frame", 1}};
    for (const Case& c : cases) {
        const Encoded e = encoded(c.frames, 2);
        for (const Reader reader : {Reader::Runs, Reader::Frames, Reader::All}) {
            // From the start, after a seek past the end and after a frame
            // seek beyond the source.
            for (const int start : {0, 1, 2}) {
                SCOPED_TRACE(testing::Message()
                             << c.name << ", " << reader_name(reader) << ", start " << start);
                StrictSource source{e.bytes};
                const zeb_callbacks io = source.callbacks();
                zeb_stream* stream = nullptr;
                ASSERT_EQ(zeb_stream_open_callbacks(&io, &source, nullptr, &stream), ZEB_OK);
                if (start == 1) {
                    ASSERT_EQ(zeb_stream_seek_sample(stream, uint64_t{c.frames} + 3), ZEB_OK);
                } else if (start == 2) {
                    ASSERT_EQ(zeb_stream_seek(stream, 1000), ZEB_OK);
                }
                zeb_status end = ZEB_OK;
                const std::vector<int16_t> got = rest_of_pass(stream, reader, &end);
                EXPECT_EQ(end, ZEB_END);
                EXPECT_EQ(got, start == 0 ? e.recon : std::vector<int16_t>{});
                EXPECT_EQ(zeb_stream_position(stream),
                          start == 2 ? 1000u * FRAME_SAMPLES : c.frames);
                EXPECT_LE(source.furthest_seek, e.bytes.size());
                EXPECT_EQ(source.refused, 0);
                zeb_stream_close(stream);
            }
        }
    }
}

TEST(Stream, ReadCountsASourceCannotHaveGivenAreReadFailures)
{
    const Encoded e = encoded(4 * FRAME_SAMPLES + 100, 2, Signal::Music);
    using Lie = StrictSource::Lie;
    const std::pair<Lie, const char*> lies[] = {{Lie::EightMore, "size + 8 once"},
                                                {Lie::Int64Max, "INT64_MAX"},
                                                {Lie::MinusTwo, "-2"},
                                                {Lie::MinusOne, "-1"}};
    for (const auto& [lie, lie_name] : lies) {
        for (const Reader reader : {Reader::Runs, Reader::Frames, Reader::All}) {
            // At the probe, in the first frame, and frames later.
            for (const int at : {0, 1, 4}) {
                SCOPED_TRACE(testing::Message()
                             << lie_name << " at read " << at << ", " << reader_name(reader));
                StrictSource source{e.bytes};
                source.lie = lie;
                source.lie_at = at;
                const zeb_callbacks io = source.callbacks();
                zeb_stream* stream = nullptr;
                const zeb_status opened = zeb_stream_open_callbacks(&io, &source, nullptr, &stream);
                if (at == 0) {
                    EXPECT_EQ(opened, ZEB_ERROR_READ);
                    EXPECT_EQ(stream, nullptr);
                    continue;
                }
                ASSERT_EQ(opened, ZEB_OK);
                zeb_status end = ZEB_OK;
                const std::vector<int16_t> got = rest_of_pass(stream, reader, &end);
                EXPECT_EQ(end, ZEB_ERROR_READ);
                // What came before the lie is the stream's own.
                ASSERT_LE(got.size(), e.recon.size());
                EXPECT_TRUE(std::equal(got.begin(), got.end(), e.recon.begin()));
                zeb_stream_close(stream);
            }
        }
    }
}

TEST(Stream, ASizeNoStreamCanHaveIsAReadFailure)
{
    const Encoded e = encoded(FRAME_SAMPLES + 1, 1);
    const int64_t longest =
        ZEB_HEADER_BYTES +
        int64_t{(uint64_t{UINT32_MAX} + ZEB_FRAME_SAMPLES - 1) / ZEB_FRAME_SAMPLES} *
            ZEB_MAX_FRAME_BYTES(ZEB_MAX_CHANNELS);
    struct Told {
        ByteSource* source;
        int64_t size;
    };
    const auto told_size = [](void* user) { return static_cast<Told*>(user)->size; };
    const auto read = [](void* user, void* buffer, size_t size) {
        return ByteSource::read(static_cast<Told*>(user)->source, buffer, size);
    };
    const auto seek = [](void* user, uint64_t offset) {
        return ByteSource::seek(static_cast<Told*>(user)->source, offset);
    };
    struct Case {
        const char* name;
        int64_t size;
        zeb_status status;
    };
    const Case cases[] = {
        {"INT64_MAX", INT64_MAX, ZEB_ERROR_READ},
        {"-2", -2, ZEB_ERROR_READ},
        {"INT64_MIN", INT64_MIN, ZEB_ERROR_READ},
        {"beyond the longest stream", longest + 1, ZEB_ERROR_READ},
        {"the longest stream", longest, ZEB_OK},
        {"unknown", -1, ZEB_OK},
        {"8 bytes more than there are", static_cast<int64_t>(e.bytes.size()) + 8, ZEB_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteSource source{e.bytes};
        Told told{&source, c.size};
        const zeb_callbacks io = {sizeof(zeb_callbacks), read, seek, told_size};
        zeb_stream* stream = nullptr;
        ASSERT_EQ(zeb_stream_open_callbacks(&io, &told, nullptr, &stream), c.status);
        if (c.status != ZEB_OK) {
            EXPECT_EQ(stream, nullptr);
            continue;
        }
        EXPECT_EQ(zeb_stream_size(stream), c.size);
        zeb_status end = ZEB_OK;
        EXPECT_EQ(decode_all(stream, 0, &end), e.recon);
        EXPECT_EQ(end, ZEB_OK);
        zeb_stream_close(stream);
    }
}

TEST(Stream, DecodeAllCallsBackOnTheCallersThreadInBoundedBlocks)
{
    // More frames than one callback may carry, and more threads than it
    // takes to decode them at once.
    const uint32_t frames = (ZEB_DECODE_BLOCK_FRAMES / FRAME_SAMPLES + 10) * FRAME_SAMPLES + 9;
    const Encoded e = encoded(frames, 1, Signal::Sine);
    struct Seen {
        // Taken when the object is made, so it has to be made on the thread that calls decode_all.
        std::thread::id caller = std::this_thread::get_id();
        bool elsewhere = false;
        size_t largest = 0;
        std::vector<int16_t> samples;
    };
    const auto write = [](void* user, const int16_t* samples, size_t sample_frames) {
        Seen* seen = static_cast<Seen*>(user);
        // Once set it stays set, so a single call from another thread is enough to fail the test.
        seen->elsewhere |= std::this_thread::get_id() != seen->caller;
        seen->largest = std::max(seen->largest, sample_frames);
        // No channel factor, as the stream is mono.
        seen->samples.insert(seen->samples.end(), samples, samples + sample_frames);
        return 0;
    };
    for (const uint32_t threads : {1u, 64u}) {
        SCOPED_TRACE(threads);
        Opened o;
        open_way(Way::Memory, e.bytes, &o);
        ASSERT_EQ(o.status, ZEB_OK);
        Seen seen;
        EXPECT_EQ(zeb_stream_decode_all(o.stream, threads, write, &seen), ZEB_OK);
        EXPECT_FALSE(seen.elsewhere);
        EXPECT_LE(seen.largest, size_t{ZEB_DECODE_BLOCK_FRAMES});
        EXPECT_EQ(seen.samples, e.recon);
    }
}

namespace
{

// A stream opened into the caller's block lives there alone: it reads and
// decodes as in a block of its own, touches nothing past the bytes
// zeb_stream_block_bytes names, and its close frees nothing (ASan would
// see a free of memory malloc never gave).
TEST(Stream, OpensIntoTheCallersBlock)
{
    const Bytes bytes = encode_pcm(make_signal(Signal::Music, 3 * ZEB_FRAME_SAMPLES, 2), 2, 44100);
    const std::string path = write_temp_file(bytes);
    zeb_stream* plain = nullptr;
    ASSERT_EQ(zeb_stream_open_path(path.c_str(), nullptr, &plain), ZEB_OK);
    zeb_status status = ZEB_OK;
    const std::vector<int16_t> expected = decode_all(plain, 1, &status);
    zeb_stream_close(plain);

    ByteSource source;
    source.bytes = bytes;
    const zeb_callbacks io = {sizeof(zeb_callbacks), ByteSource::read, ByteSource::seek,
                              ByteSource::size};
    const size_t need = zeb_stream_block_bytes(2);
    constexpr size_t GUARD = 256;
    for (const bool by_path : {true, false}) {
        SCOPED_TRACE(by_path ? "path" : "callbacks");
        std::vector<std::max_align_t> memory((need + GUARD) / sizeof(std::max_align_t) + 1);
        auto* block = reinterpret_cast<unsigned char*>(memory.data());
        std::memset(block + need, 0xa5, GUARD);
        zeb_open_options options{};
        options.struct_size = sizeof options;
        options.flags = ZEB_OPEN_SEEKABLE;
        options.block = block;
        options.block_bytes = need;
        zeb_stream* stream = nullptr;
        source.pos = 0;
        ASSERT_EQ(by_path ? zeb_stream_open_path(path.c_str(), &options, &stream)
                          : zeb_stream_open_callbacks(&io, &source, &options, &stream),
                  ZEB_OK);
        EXPECT_EQ(static_cast<void*>(stream), static_cast<void*>(block));
        EXPECT_EQ(decode_all(stream, 2, &status), expected);
        EXPECT_EQ(status, ZEB_OK);
        zeb_stream_close(stream);
        EXPECT_EQ(std::count(block + need, block + need + GUARD, 0xa5),
                  static_cast<ptrdiff_t>(GUARD));
    }
}

// The sizes a block must have: the most for any stream, what a channel
// count needs, nothing for a count no stream has; each a multiple of the
// strictest alignment, so a record may follow it.
TEST(Stream, BlockBytesFitEveryStream)
{
    const size_t any = zeb_stream_block_bytes(0);
    EXPECT_EQ(any, zeb_stream_block_bytes(ZEB_MAX_CHANNELS));
    for (uint32_t channels = 1; channels <= ZEB_MAX_CHANNELS; ++channels) {
        SCOPED_TRACE(channels);
        const size_t bytes = zeb_stream_block_bytes(channels);
        EXPECT_GT(bytes, size_t{ZEB_MAX_FRAME_BYTES(channels)} +
                             sizeof(int16_t) * ZEB_FRAME_SAMPLES * channels);
        EXPECT_LE(bytes, any);
        EXPECT_EQ(bytes % alignof(std::max_align_t), 0u);
        if (channels > 1) {
            EXPECT_GT(bytes, zeb_stream_block_bytes(channels - 1));
        }
    }
    EXPECT_EQ(zeb_stream_block_bytes(ZEB_MAX_CHANNELS + 1), 0u);
    EXPECT_EQ(zeb_stream_block_bytes(UINT32_MAX), 0u);
}

// What an open refuses in its options, and how: each case leaves *stream
// null, and the caller's block as it was.
TEST(Stream, OptionsAreChecked)
{
    const Bytes bytes = encode_pcm(make_signal(Signal::Music, ZEB_FRAME_SAMPLES, 2), 2, 44100);
    const size_t need = zeb_stream_block_bytes(2);
    std::vector<std::max_align_t> memory(need / sizeof(std::max_align_t) + 2);
    auto* block = reinterpret_cast<unsigned char*>(memory.data());
    struct Case {
        const char* name;
        size_t struct_size;
        unsigned flags;
        void* block;
        size_t block_bytes;
        zeb_status status;
    };
    const Case cases[] = {
        {"no options member filled", 0, 0, nullptr, 0, ZEB_ERROR_ARGUMENT},
        {"struct_size below the first layout", offsetof(zeb_open_options, block_bytes), 0, nullptr,
         0, ZEB_ERROR_ARGUMENT},
        {"the first layout", offsetof(zeb_open_options, block_bytes) + sizeof(size_t), 0, nullptr,
         0, ZEB_OK},
        {"an unknown flag", sizeof(zeb_open_options), 4u, nullptr, 0, ZEB_ERROR_ARGUMENT},
        {"every known flag", sizeof(zeb_open_options), ZEB_OPEN_SEEKABLE | ZEB_OPEN_FIXED_SIZE,
         nullptr, 0, ZEB_OK},
        {"a block one byte short", sizeof(zeb_open_options), 0, block, need - 1, ZEB_ERROR_MEMORY},
        {"a block of the size named", sizeof(zeb_open_options), 0, block, need, ZEB_OK},
        {"a block out of alignment", sizeof(zeb_open_options), 0, block + 1, need,
         ZEB_ERROR_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zeb_open_options options{};
        options.struct_size = c.struct_size;
        options.flags = c.flags;
        options.block = c.block;
        options.block_bytes = c.block_bytes;
        std::memset(block, 0x5a, need);
        zeb_stream* stream = reinterpret_cast<zeb_stream*>(&memory);
        EXPECT_EQ(zeb_stream_open_memory(bytes.data(), bytes.size(), &options, &stream), c.status);
        EXPECT_EQ(stream != nullptr, c.status == ZEB_OK);
        if (c.status != ZEB_OK) {
            EXPECT_EQ(std::count(block, block + need, 0x5a), static_cast<ptrdiff_t>(need));
        }
        zeb_stream_close(stream);
    }
}

} // namespace
