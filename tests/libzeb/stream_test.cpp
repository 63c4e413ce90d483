// The stream layer through zeb.h: every way in gives the same pass, seeks
// where it can and says so where it cannot, ends a pass where the first
// frame yields nothing, and reports each failure with its own status.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "libzeb/encode/stream_encoder.h"
#include "tests/support/byte_source.h"
#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

constexpr uint32_t RATE = 44100;

struct Encoded {
    uint32_t channels;
    uint32_t frames; // sample frames
    Bytes bytes;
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
    return std::vector<int16_t>(e.recon.begin() + from * e.channels,
                                e.recon.begin() + (from + count) * e.channels);
}

enum class Way { Path, Memory, Callbacks, Pipe };

const char* way_name(Way way)
{
    switch (way) {
    case Way::Path: return "path";
    case Way::Memory: return "memory";
    case Way::Callbacks: return "callbacks";
    case Way::Pipe: return "pipe";
    }
    return "?";
}

constexpr Way ALL_WAYS[] = {Way::Path, Way::Memory, Way::Callbacks, Way::Pipe};

// One open stream and what keeps its bytes alive.
struct Opened {
    Bytes bytes;
    std::unique_ptr<ByteSource> source;
    zeb_stream* stream = nullptr;
    zeb_status status = ZEB_ERROR_ARGUMENT;

    Opened() = default;
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    ~Opened() { zeb_stream_close(stream); }
};

void open_way(Way way, const Bytes& bytes, Opened* out)
{
    out->bytes = bytes;
    switch (way) {
    case Way::Path:
        out->status = zeb_stream_open_path(write_temp_file(bytes).c_str(), &out->stream);
        break;
    case Way::Memory:
        out->status = zeb_stream_open_memory(out->bytes.data(), out->bytes.size(), &out->stream);
        break;
    case Way::Callbacks:
    case Way::Pipe: {
        out->source = std::make_unique<ByteSource>(ByteSource{bytes});
        const zeb_callbacks io = out->source->callbacks(way == Way::Callbacks);
        out->status = zeb_stream_open_callbacks(&io, out->source.get(), &out->stream);
        break;
    }
    }
}

// A pass frame by frame; `frames` gets the count that decoded.
std::vector<int16_t> frame_pass(zeb_stream* stream, uint32_t* frames = nullptr,
                                zeb_status* end = nullptr)
{
    const zeb_info info = zeb_stream_info(stream);
    std::vector<int16_t> out;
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
        out.insert(out.end(), pcm.begin(), pcm.begin() + size_t{got} * info.channels);
    }
    if (frames)
        *frames = count;
    return out;
}

int collect(void* user, const int16_t* samples, size_t sample_frames)
{
    auto* out = static_cast<std::pair<std::vector<int16_t>, uint32_t>*>(user);
    out->first.insert(out->first.end(), samples, samples + sample_frames * out->second);
    return 0;
}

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
        EXPECT_EQ(zeb_stream_frame(o.stream), 4u);
        EXPECT_EQ(zeb_stream_offset(o.stream), 8u + 4 * max_frame_size(2));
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
        for (const uint32_t run : {1u, 7u, 2048u, 5120u, 5121u, 30000u}) {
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
    const size_t stride = max_frame_size(1);
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t frames;
    };
    Bytes damaged = e.bytes;
    damaged[8 + 2 * stride] ^= 0x07; // frame 2's channel count
    Bytes cut_inside = Bytes(e.bytes.begin(), e.bytes.begin() + 8 + 3 * stride - 100);
    Bytes trailing = e.bytes;
    trailing.insert(trailing.end(), 3000, 0xee);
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
            EXPECT_EQ(end, ZEB_END);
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
            EXPECT_EQ(zeb_stream_frame(o.stream), s.frame);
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
    ASSERT_EQ(zeb_stream_open_callbacks(&io, &source, &stream), ZEB_OK);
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
    EXPECT_EQ(zeb_stream_open_callbacks(&io, &source, &stream), ZEB_ERROR_READ);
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
    EXPECT_EQ(zeb_stream_open_path(missing.c_str(), &stream), ZEB_ERROR_OPEN);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(stream, nullptr);
    const std::string folder = std::filesystem::path(file).parent_path();
    errno = 0;
    EXPECT_EQ(zeb_stream_open_path(folder.c_str(), &stream), ZEB_ERROR_READ);
    EXPECT_EQ(errno, EISDIR);

    EXPECT_EQ(zeb_stream_open_path(nullptr, &stream), ZEB_ERROR_ARGUMENT);
    EXPECT_EQ(zeb_stream_open_path(file.c_str(), nullptr), ZEB_ERROR_ARGUMENT);
    EXPECT_EQ(zeb_stream_open_memory(nullptr, 16, &stream), ZEB_ERROR_ARGUMENT);
    const zeb_callbacks no_read = {sizeof(zeb_callbacks), nullptr, nullptr, nullptr};
    EXPECT_EQ(zeb_stream_open_callbacks(&no_read, nullptr, &stream), ZEB_ERROR_ARGUMENT);
    EXPECT_EQ(zeb_stream_open_callbacks(nullptr, nullptr, &stream), ZEB_ERROR_ARGUMENT);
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
        const zeb_status status = zeb_stream_open_path(fifo.c_str(), &stream);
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
    ASSERT_EQ(zeb_stream_open_path(fifo.c_str(), &stream), ZEB_OK);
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
        ASSERT_EQ(zeb_stream_open_path(path.c_str(), &stream), ZEB_OK);
        if (fixed)
            zeb_stream_fix_size(stream);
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
    damaged[8 + 97 * max_frame_size(2)] = 3;
    struct Case {
        const char* name;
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
    std::vector<int16_t> head(FRAME_SAMPLES + 10);
    uint32_t got = 0;
    ASSERT_EQ(zeb_stream_read(o.stream, head.data(), FRAME_SAMPLES + 10, &got), ZEB_OK);
    zeb_status status = ZEB_ERROR_ARGUMENT;
    EXPECT_EQ(decode_all(o.stream, 4, &status), part(e, FRAME_SAMPLES + 10, e.frames - got));
    EXPECT_EQ(status, ZEB_OK);

    // A writer that stops is told apart from the end of the pass.
    ASSERT_EQ(zeb_stream_seek(o.stream, 0), ZEB_OK);
    auto refuse = [](void*, const int16_t*, size_t) { return 1; };
    EXPECT_EQ(zeb_stream_decode_all(o.stream, 2, refuse, nullptr), ZEB_ERROR_WRITE);
    EXPECT_EQ(zeb_stream_decode_all(o.stream, 2, nullptr, nullptr), ZEB_ERROR_ARGUMENT);
}

TEST(Status, EveryStatusHasItsOwnOneLineText)
{
    std::set<std::string> seen;
    for (int s = ZEB_OK; s <= ZEB_ERROR_STATE; ++s) {
        const std::string text = zeb_status_text(static_cast<zeb_status>(s));
        SCOPED_TRACE(text);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_NE(text.back(), '.');
        EXPECT_TRUE(seen.insert(text).second) << "shared by two statuses";
    }
    EXPECT_STREQ(zeb_status_text(static_cast<zeb_status>(-1)), "unknown status");
}
