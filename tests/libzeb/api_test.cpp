// zeb.h as a C caller meets it: every function against null handles,
// null pointers and values out of range, one rule for all; the status
// texts true of each case that returns them; the version the build says.
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/byte_source.h"
#include "tests/support/encoder_options.h"
#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

// The fixture's stream is encoded at this rate and the frame cases state it again, so the two must
// agree. It must also stay below ZEB_MAX_SAMPLE_RATE: the "another rate than the frame's" cases
// pass RATE + 1 and expect ZEB_ERROR_FRAME, which needs a rate that is in range but wrong for the
// frame.
constexpr uint32_t RATE = 44100;

// Gives 0 bytes on every call, which a reader takes as the end of the source. An open with it can
// be valid in all its arguments and still end in ZEB_ERROR_NOT_ZEB.
int64_t no_read(void*, void*, size_t)
{
    return 0;
}

// Accepts and drops whatever it is given, since 0 means success here. Cases that open an encoder
// on it therefore fail only for the reason they name.
int no_write(void*, const void*, size_t)
{
    return 0;
}

// What counts for the cases is mostly that this pointer is set: an output without it is treated as
// one that cannot seek, and some cases clear it for that.
int no_seek(void*, uint64_t)
{
    return 0;
}

struct Fixture;
int64_t read_fixture(void* user, void* buffer, size_t size);

// A valid callback for zeb_stream_decode_all, so that in the thread count cases the count is the
// only thing wrong.
int discard(void*, const int16_t*, size_t)
{
    return 0;
}

// What a caller built against another version of zeb.h hands in: the
// first layout (struct_size), or one with a member this library does not
// know yet, which it must leave alone.
struct CallbacksFromLater {
    // Has to be the first member: the library is handed the address of `known`, and struct_size
    // then spans the bytes that follow it as well.
    zeb_callbacks known;
    void* later;
};

// The function a case calls, as named in zeb.h, so that the table can be
// checked against the header: no public function without a case.
struct Case {
    // Also the key for the coverage check: it goes into a set that is compared name for name with
    // the header, in both directions, so a misspelt name fails the test.
    const char* function;
    // Shown only in the failure trace, beside the function's name.
    const char* what;
    // Nothing runs while the table is built; the test calls this once. std::function can be called
    // through a const Case even when the lambda inside is mutable and changes its own copies.
    std::function<zeb_status()> call;
    // Compared exactly. Several helpers return ZEB_ERROR_STATE to report a broken side condition,
    // so a case that uses one of them must not expect that status itself.
    zeb_status status;
    const char* text_says; // a phrase the status text must hold to be true here
};

// A valid stream and encoder to aim the value cases at.
struct Fixture {
    // Outlives `stream`, which is opened on this memory: members are destroyed only after the
    // destructor's body has closed the handles. Cases that need damaged bytes must work on a copy.
    Bytes bytes;
    zeb_stream* stream = nullptr;
    zeb_encoder* encoder = nullptr;
    // Room for a full frame of the widest stream. It is input for the encode and push cases and
    // output for the decode cases, so its content depends on which cases ran before; no case may
    // rely on the values. The size_t operand makes the product be computed in size_t.
    std::vector<int16_t> pcm = std::vector<int16_t>(size_t{ZEB_FRAME_SAMPLES} * ZEB_MAX_CHANNELS);
    // Sized for the most channels, so the case that encodes a full frame of 8 channels fits.
    Bytes frame = Bytes(ZEB_MAX_FRAME_BYTES(ZEB_MAX_CHANNELS));
    // One per possible channel, so that 8 channels can be encoded. They are set up once in the
    // constructor and shared by the encode cases without a reset in between.
    zeb_predictor predictors[ZEB_MAX_CHANNELS];
    size_t pos = 0; // where read_fixture stands in `bytes`

    // Uses EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot
    // be used in a constructor. A failed open is reported here, and the test stops on the null
    // handle afterwards.
    Fixture()
    {
        // Two channels at RATE are the figures that `stereo` repeats later; changing them here
        // breaks the cases that decode "the frame's own figures".
        bytes = encode_pcm(make_signal(Signal::Sine, 2 * ZEB_FRAME_SAMPLES, 2), 2, RATE);
        EXPECT_EQ(zeb_stream_open_memory(bytes.data(), bytes.size(), nullptr, &stream), ZEB_OK);
        // Opened without an output and with length 0. The only case aimed at this handle passes
        // null samples; cases that push or finish open an encoder of their own, so that this one
        // stays fresh.
        EXPECT_EQ(zeb_encoder_open(2, RATE, encoder_options(ZEB_LEVEL_FAST, 1, 0), nullptr, nullptr,
                                   &encoder),
                  ZEB_OK);
        for (zeb_predictor& p : predictors)
            zeb_predictor_init(&p);
    }
    // Needs no null checks: closing a null handle must be harmless, which value_cases tries for
    // both functions.
    ~Fixture()
    {
        zeb_stream_close(stream);
        zeb_encoder_close(encoder);
    }
};

// The fixture's stream bytes as a pipe gives them.
int64_t read_fixture(void* user, void* buffer, size_t size)
{
    // The user pointer is the Fixture itself, passed as the second argument of
    // zeb_stream_open_callbacks.
    Fixture* f = static_cast<Fixture*>(user);
    // `pos` never passes the size, so the subtraction cannot wrap. With 100 bytes and `pos` at 90,
    // a request for 64 gives 10, and the next one gives 0, which ends the source.
    const size_t take = std::min(size, f->bytes.size() - f->pos);
    std::memcpy(buffer, f->bytes.data() + f->pos, take);
    f->pos += take;
    return static_cast<int64_t>(take);
}

// Turns a plain number into a level, as a C caller can, to reach values the library has to refuse,
// such as -1, 3, 7 and 9 below.
zeb_level level(int value)
{
    return static_cast<zeb_level>(value);
}

// Builds the table without calling the library; the calls come when the test walks it. The locals
// here are gone by then, so lambdas capture them by value and take only the fixture by reference,
// which is why `f` must outlive the returned vector. Capturing a local with & would leave a
// dangling reference.
std::vector<Case> status_cases(Fixture& f)
{
    // A valid set of callbacks that can read but has no seek: good enough for an open, but refused
    // with ZEB_ERROR_SEEK once ZEB_OPEN_SEEKABLE is asked for.
    const zeb_callbacks reads = {sizeof(zeb_callbacks), no_read, nullptr, nullptr};
    // The size is right here, so only the missing read function can be the reason for the refusal.
    const zeb_callbacks no_reader = {sizeof(zeb_callbacks), nullptr, nullptr, nullptr};
    // Claims room for struct_size and one pointer only, 16 bytes where both take 8. The read
    // function is set, so the size alone must cause the refusal.
    const zeb_callbacks too_small = {sizeof(size_t) + sizeof(void*), no_read, nullptr, nullptr};
    const zeb_output writes = {sizeof(zeb_output), no_write, no_seek};
    // The same cut as in `too_small`: the claimed size ends after the write member, although write
    // and seek are both set.
    const zeb_output writer_too_small = {sizeof(size_t) + sizeof(void*), no_write, no_seek};
    const zeb_output no_writer = {sizeof(zeb_output), nullptr, no_seek};
    // The figures of the fixture's stream, with 0 for the samples per channel. The decode cases
    // that expect ZEB_OK show that this 0 is no obstacle to decoding a frame.
    const zeb_info stereo = {2, RATE, 0};
    // Built by hand because the encoder refuses 9 channels. It is a stream header for 1 sample
    // followed by a frame that states 9 channels, one more than the library takes.
    const Bytes nine_channels = concat(
        {stream_header(1), build_frame({.channels = 9, .samples = 1, .states = {}, .slices = {}})});
    // These locals are only initial values. Each lambda that captures them writes to its own copy,
    // which is why those lambdas are mutable, and no case sees a handle or count left by another.
    uint32_t n = 0;
    size_t size = 0;
    zeb_stream* s = nullptr;
    zeb_encoder* e = nullptr;
    zeb_info info{};
    // Each lambda owns copies of what it points into; the fixture outlives them.
    auto open_encoder = [](uint32_t channels, uint32_t rate, zeb_level lv, uint32_t threads,
                           uint32_t length, const zeb_output* out) {
        // Starts as a non-null junk pointer, so that the check below proves the open itself wrote
        // null on failure. Starting from null would hide an open that leaves the handle untouched.
        zeb_encoder* made = reinterpret_cast<zeb_encoder*>(&made);
        const zeb_status status = zeb_encoder_open(
            channels, rate, encoder_options(lv, threads, length), out, nullptr, &made);
        // A failed open leaves the handle null.
        if (status != ZEB_OK && made != nullptr)
            return ZEB_ERROR_STATE;
        // Reached with a real handle after success or with null after failure, so both can be
        // closed the same way.
        zeb_encoder_close(made);
        return status;
    };
    // Encodes from the fixture with all pointers valid, so only the four values can be at fault.
    // The size starts at 7 and a failed call must set it to 0: if a refused level left the 7
    // there, the result would be ZEB_ERROR_STATE and not the expected ZEB_ERROR_ARGUMENT.
    auto encode = [&f](zeb_level lv, uint32_t channels, uint32_t rate, uint32_t count) {
        size_t bytes = 7;
        const zeb_status status = zeb_encode_frame(lv, channels, rate, f.pcm.data(), count,
                                                   f.predictors, f.frame.data(), &bytes);
        return status != ZEB_OK && bytes != 0 ? ZEB_ERROR_STATE : status;
    };
    // Skips the stream header and hands over everything after it, as zeb_decode_frame wants a
    // frame at the start of its bytes. `with` is a copy, so its address is good for the length of
    // the call.
    auto decode = [&f](zeb_info with) {
        return zeb_decode_frame(&with, f.bytes.data() + ZEB_HEADER_BYTES,
                                f.bytes.size() - ZEB_HEADER_BYTES, f.pcm.data(), nullptr, nullptr);
    };
    // One above the limit, to test the edge itself. The last encode case uses the limit and must
    // succeed.
    const uint32_t big = ZEB_MAX_SAMPLE_RATE + 1;
    return {
        // Opening streams.
        {"zeb_stream_open_path", "null path",
         [=]() mutable { return zeb_stream_open_path(nullptr, nullptr, &s); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_stream_open_path", "null handle",
         [] { return zeb_stream_open_path("x", nullptr, nullptr); }, ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_open_path", "missing file",
         [=]() mutable { return zeb_stream_open_path("/nonexistent/zeb", nullptr, &s); },
         ZEB_ERROR_OPEN, "open"},
        {"zeb_stream_open_path", "an unknown flag",
         [=]() mutable {
             // Bit 4 is a flag the library must not know. Taking sizeof of the variable in its own
             // initializer is fine, as sizeof does not read it. The path is just a placeholder:
             // with no such file present, getting ZEB_ERROR_ARGUMENT and not ZEB_ERROR_OPEN shows
             // that the options are checked first.
             const zeb_open_options options = {sizeof options, 4u, nullptr, 0, nullptr};
             return zeb_stream_open_path("x", &options, &s);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_open_path", "options' struct_size 0",
         [=]() mutable {
             // A size of 0 is an error and does not mean "use the defaults"; those are asked for
             // with a null options pointer, as the fixture does.
             const zeb_open_options options = {0, 0, nullptr, 0, nullptr};
             return zeb_stream_open_path("x", &options, &s);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_open_path", "no regular file, seekable only",
         [=]() mutable {
             // /dev/null can be opened and read, so the refusal has to come from the seekable
             // flag: ZEB_ERROR_SEEK, not ZEB_ERROR_OPEN.
             const zeb_open_options options = {sizeof options, ZEB_OPEN_SEEKABLE, nullptr, 0,
                                               nullptr};
             return zeb_stream_open_path("/dev/null", &options, &s);
         },
         ZEB_ERROR_SEEK, "seek"},
        {"zeb_stream_open_fd", "a negative descriptor",
         [=]() mutable { return zeb_stream_open_fd(-1, nullptr, &s); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_stream_open_fd", "null handle",
         [] { return zeb_stream_open_fd(0, nullptr, nullptr); }, ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_open_fd", "a closed descriptor",
         [=]() mutable {
             // Opening and closing gives a number that is not negative but no longer names an open
             // file. It passes the argument check that -1 fails, and the error shows up only at
             // the first use, as ZEB_ERROR_READ.
             const int fd = open("/dev/null", O_RDONLY);
             close(fd);
             return zeb_stream_open_fd(fd, nullptr, &s);
         },
         ZEB_ERROR_READ, "read"},
        {"zeb_stream_open_fd", "an empty file",
         [=]() mutable {
             // The file can be read but holds nothing, so the answer is ZEB_ERROR_NOT_ZEB, in
             // contrast to the closed descriptor above, where reading itself fails.
             std::FILE* file = std::tmpfile();
             const zeb_status status = zeb_stream_open_fd(fileno(file), nullptr, &s);
             std::fclose(file);
             return status;
         },
         ZEB_ERROR_NOT_ZEB, "not a ZEB stream"},
        {"zeb_stream_open_callbacks", "an unknown flag",
         [=]() mutable {
             // The same unknown flag as in the path case, to hold each way of opening to one rule.
             const zeb_open_options options = {sizeof options, 4u, nullptr, 0, nullptr};
             return zeb_stream_open_callbacks(&reads, nullptr, &options, &s);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_open_callbacks", "no seek, seekable only",
         [=]() mutable {
             // `reads` has no seek function, which makes the request for a seekable stream
             // impossible to meet.
             const zeb_open_options options = {sizeof options, ZEB_OPEN_SEEKABLE, nullptr, 0,
                                               nullptr};
             return zeb_stream_open_callbacks(&reads, nullptr, &options, &s);
         },
         ZEB_ERROR_SEEK, "seek"},
        {"zeb_stream_open_callbacks", "a block smaller than the stream needs",
         [&f]() mutable {
             // A complete, valid stream, so that the open gets far enough to need memory and can
             // fail only on the block.
             ByteSource source;
             source.bytes = f.bytes;
             const zeb_callbacks io = {sizeof(zeb_callbacks), ByteSource::read, nullptr, nullptr};
             // Elements of std::max_align_t give the block the strictest ordinary alignment, so
             // that its size is the only thing wrong: 4 of them come to 64 bytes where each takes
             // 16.
             std::vector<std::max_align_t> block(4);
             const zeb_open_options options = {sizeof options, 0, block.data(),
                                               block.size() * sizeof(std::max_align_t), nullptr};
             // Non-null junk again, as in open_encoder: the failed open has to replace it with
             // null, or the case ends in ZEB_ERROR_STATE.
             zeb_stream* opened = reinterpret_cast<zeb_stream*>(&opened);
             const zeb_status status = zeb_stream_open_callbacks(&io, &source, &options, &opened);
             return status != ZEB_OK && opened != nullptr ? ZEB_ERROR_STATE : status;
         },
         ZEB_ERROR_MEMORY, "memory"},
        {"zeb_stream_open_memory", "null bytes with a size",
         [=]() mutable { return zeb_stream_open_memory(nullptr, 16, nullptr, &s); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_open_memory", "null handle",
         [&f] { return zeb_stream_open_memory(f.bytes.data(), f.bytes.size(), nullptr, nullptr); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_open_memory", "no bytes",
         [=]() mutable { return zeb_stream_open_memory(nullptr, 0, nullptr, &s); },
         ZEB_ERROR_NOT_ZEB, "not a ZEB stream"},
        {"zeb_stream_open_memory", "9 channels",
         [=]() mutable {
             // The bytes belong to this lambda's own copy of the vector, which lives as long as
             // the table entry.
             return zeb_stream_open_memory(nine_channels.data(), nine_channels.size(), nullptr, &s);
         },
         ZEB_ERROR_CHANNELS, "more than 8 channels"},
        {"zeb_stream_open_memory", "9 channels, the probe's figures asked for",
         [=]() mutable {
             // Starts with 0 channels, so a 9 afterwards can only have come from the library. The
             // figures have to be filled in although the open is refused, so that a caller can say
             // what it was that could not be opened.
             zeb_info probed{};
             const zeb_open_options options = {sizeof options, 0, nullptr, 0, &probed};
             const zeb_status status =
                 zeb_stream_open_memory(nine_channels.data(), nine_channels.size(), &options, &s);
             return probed.channels == 9 ? status : ZEB_ERROR_STATE;
         },
         ZEB_ERROR_CHANNELS, "more than 8 channels"},
        {"zeb_stream_open_callbacks", "null callbacks",
         [=]() mutable { return zeb_stream_open_callbacks(nullptr, nullptr, nullptr, &s); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_open_callbacks", "null read",
         [=]() mutable { return zeb_stream_open_callbacks(&no_reader, nullptr, nullptr, &s); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_open_callbacks", "struct_size below the first layout",
         [=]() mutable { return zeb_stream_open_callbacks(&too_small, nullptr, nullptr, &s); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_open_callbacks", "struct_size 0",
         [=]() mutable {
             // `reads` is valid in everything else, so only the 0 can cause the refusal.
             zeb_callbacks zero = reads;
             zero.struct_size = 0;
             return zeb_stream_open_callbacks(&zero, nullptr, nullptr, &s);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_open_callbacks", "null handle",
         [=] { return zeb_stream_open_callbacks(&reads, nullptr, nullptr, nullptr); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_open_callbacks", "a later, longer struct",
         [=]() mutable {
             // The extra member holds an address that must not be followed. The library may use
             // the part it knows and has to ignore the rest, even though struct_size says it is
             // there.
             CallbacksFromLater later{reads, reinterpret_cast<void*>(1)};
             later.known.struct_size = sizeof later;
             // It reads nothing: a valid open that finds no stream.
             return zeb_stream_open_callbacks(&later.known, nullptr, nullptr, &s);
         },
         ZEB_ERROR_NOT_ZEB, "not a ZEB stream"},
        // Reading streams: null handles and pointers.
        {"zeb_stream_next_frame", "null stream",
         [&f, n]() mutable { return zeb_stream_next_frame(nullptr, f.pcm.data(), &n); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_next_frame", "null samples",
         [&f, n]() mutable { return zeb_stream_next_frame(f.stream, nullptr, &n); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_next_frame", "null count",
         [&f] { return zeb_stream_next_frame(f.stream, f.pcm.data(), nullptr); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_read", "null stream",
         [&f, n]() mutable { return zeb_stream_read(nullptr, f.pcm.data(), 1, &n); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_read", "null samples",
         [&f, n]() mutable { return zeb_stream_read(f.stream, nullptr, 1, &n); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_read", "null count",
         [&f] { return zeb_stream_read(f.stream, f.pcm.data(), 1, nullptr); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_stream_pass_length", "null stream",
         [] {
             // Starts at 7 so that the check below can tell whether the call wrote 0. Even with a
             // null stream the output must be cleared before the error is returned.
             uint64_t samples = 7;
             const zeb_status status = zeb_stream_pass_length(nullptr, &samples);
             return samples == 0 ? status : ZEB_ERROR_STATE;
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_pass_length", "null samples",
         [&f] { return zeb_stream_pass_length(f.stream, nullptr); }, ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_pass_length", "a source that cannot seek",
         [&f] {
             // Reads real stream bytes but has no seek, so the open can succeed and only the pass
             // length is out of reach.
             const zeb_callbacks pipe = {sizeof(zeb_callbacks), read_fixture, nullptr, nullptr};
             zeb_stream* piped = nullptr;
             // Rewinds the fixture's reader, so that the open starts at the stream header whatever
             // has been read before.
             f.pos = 0;
             // The status is not checked here because a failure shows anyway: `piped` would be
             // null, and the next call would give ZEB_ERROR_ARGUMENT and not ZEB_ERROR_SEEK.
             zeb_stream_open_callbacks(&pipe, &f, nullptr, &piped);
             uint64_t samples = 0;
             const zeb_status status = zeb_stream_pass_length(piped, &samples);
             zeb_stream_close(piped);
             return status;
         },
         ZEB_ERROR_SEEK, "seek"},
        {"zeb_stream_source_end", "null stream",
         [] {
             // The same check as for the pass length: the 7 has to become 0 although the stream is
             // null.
             uint64_t end = 7;
             const zeb_status status = zeb_stream_source_end(nullptr, &end);
             return end == 0 ? status : ZEB_ERROR_STATE;
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_source_end", "null end",
         [&f] { return zeb_stream_source_end(f.stream, nullptr); }, ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_next_frame", "a damaged frame before the stream's end",
         [&f] {
             // Works on a copy, since the fixture's own bytes are still needed by later cases and
             // by the open stream.
             Bytes damaged = f.bytes;
             // Flips the low three bits, so a count of 2 (binary 010) becomes 5 (binary 101). That
             // is still a count the library takes, just not the true one. The expected result is
             // ZEB_END: the pass ends at the damage and does not report a frame error.
             damaged[ZEB_HEADER_BYTES] ^= 0x07; // the first frame's channel count
             zeb_stream* opened = nullptr;
             zeb_stream_open_memory(damaged.data(), damaged.size(), nullptr, &opened);
             uint32_t got = 0;
             const zeb_status status = zeb_stream_next_frame(opened, f.pcm.data(), &got);
             zeb_stream_close(opened);
             return status;
         },
         ZEB_END, "end of the pass"},
        {"zeb_stream_seek", "null stream", [] { return zeb_stream_seek(nullptr, 0); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_seek_sample", "null stream", [] { return zeb_stream_seek_sample(nullptr, 0); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_decode_all", "null stream",
         [] { return zeb_stream_decode_all(nullptr, 1, discard, nullptr); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_stream_decode_all", "null callback",
         [&f] { return zeb_stream_decode_all(f.stream, 1, nullptr, nullptr); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_stream_decode_all", "threads above the most",
         [&f] { return zeb_stream_decode_all(f.stream, ZEB_MAX_THREADS + 1, discard, nullptr); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_stream_decode_all", "100000 threads",
         [&f] { return zeb_stream_decode_all(f.stream, 100000, discard, nullptr); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        // Opening encoders: every value out of range, and the edges that are not.
        {"zeb_encoder_open", "null handle",
         [] {
             // Calls the library directly, because open_encoder always passes a handle.
             return zeb_encoder_open(2, RATE, encoder_options(ZEB_LEVEL_FAST, 1, 0), nullptr,
                                     nullptr, nullptr);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encoder_open", "no channels",
         [=] { return open_encoder(0, RATE, ZEB_LEVEL_FAST, 1, 0, nullptr); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_encoder_open", "9 channels",
         [=] { return open_encoder(9, RATE, ZEB_LEVEL_FAST, 1, 0, nullptr); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_encoder_open", "8 channels",
         [=] { return open_encoder(8, RATE, ZEB_LEVEL_FAST, 1, 0, nullptr); }, ZEB_OK, "success"},
        {"zeb_encoder_open", "rate 0",
         [=] { return open_encoder(2, 0, ZEB_LEVEL_FAST, 1, 0, nullptr); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_encoder_open", "rate above the most",
         [=] { return open_encoder(2, big, ZEB_LEVEL_FAST, 1, 0, nullptr); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_encoder_open", "level 9",
         [=] { return open_encoder(2, RATE, level(9), 1, 0, nullptr); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_encoder_open", "level -1",
         [=] { return open_encoder(2, RATE, level(-1), 1, 0, nullptr); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_encoder_open", "threads above the most",
         [=] { return open_encoder(2, RATE, ZEB_LEVEL_BEST, ZEB_MAX_THREADS + 1, 0, nullptr); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encoder_open", "the most threads",
         [=] { return open_encoder(2, RATE, ZEB_LEVEL_BEST, ZEB_MAX_THREADS, 0, nullptr); }, ZEB_OK,
         "success"},
        {"zeb_encoder_open", "one thread per core",
         [=] { return open_encoder(2, RATE, ZEB_LEVEL_DEFAULT, 0, 0, nullptr); }, ZEB_OK,
         "success"},
        {"zeb_encoder_open", "an output without write",
         [=] { return open_encoder(2, RATE, ZEB_LEVEL_FAST, 1, 0, &no_writer); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encoder_open", "output struct_size below the first layout",
         [=] { return open_encoder(2, RATE, ZEB_LEVEL_FAST, 1, 0, &writer_too_small); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encoder_open", "a later, longer output struct",
         [=] {
             // The library's own struct comes first, so its address is also that of the longer
             // one. Unlike the callbacks case, nothing has to be read here, and the open must
             // succeed outright.
             struct {
                 zeb_output known;
                 void* later;
             } longer = {writes, nullptr};
             longer.known.struct_size = sizeof longer;
             return open_encoder(2, RATE, ZEB_LEVEL_FAST, 1, 0, &longer.known);
         },
         ZEB_OK, "success"},
        {"zeb_encoder_open", "unknown length to an output that cannot seek",
         [=] {
             // Takes the seek function from a valid output. With length 0 no length has been
             // announced, and an encoder that might need to go back must refuse such an output at
             // the open, not at the end.
             zeb_output pipe = writes;
             pipe.seek = nullptr;
             return open_encoder(2, RATE, ZEB_LEVEL_FAST, 1, 0, &pipe);
         },
         ZEB_ERROR_SEEK, "seek"},
        {"zeb_encoder_open", "an unknown length announced to an output that cannot seek",
         [=] {
             // Differs from the case above only in the length: ZEB_LENGTH_UNKNOWN states outright
             // that the length is not known, and with that the same output is accepted.
             zeb_output pipe = writes;
             pipe.seek = nullptr;
             return open_encoder(2, RATE, ZEB_LEVEL_FAST, 1, ZEB_LENGTH_UNKNOWN, &pipe);
         },
         ZEB_OK, "success"},
        {"zeb_encoder_open", "null options: the defaults",
         [] {
             // Null options have to work like the defaults, so that a caller need not fill in a
             // struct at all.
             zeb_encoder* made = nullptr;
             const zeb_status status = zeb_encoder_open(2, RATE, nullptr, nullptr, nullptr, &made);
             zeb_encoder_close(made);
             return status;
         },
         ZEB_OK, "success"},
        {"zeb_encoder_open", "options struct_size below the first layout",
         [] {
             // Not closed afterwards, as a refused open gives no encoder; open_encoder checks that
             // the handle is null then.
             zeb_encoder* made = nullptr;
             // Left uninitialized on purpose: zeb_encoder_options_init has to fill it in, and the
             // case then spoils a single member.
             zeb_encoder_options options;
             zeb_encoder_options_init(&options);
             // Covers the struct_size member and nothing after it, so no option would be inside
             // the stated size.
             options.struct_size = sizeof(size_t);
             return zeb_encoder_open(2, RATE, &options, nullptr, nullptr, &made);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encoder_open", "options with a level out of range",
         [] {
             zeb_encoder* made = nullptr;
             zeb_encoder_options options;
             zeb_encoder_options_init(&options);
             // Everything else holds its default, so the level alone must be refused.
             options.level = level(3);
             return zeb_encoder_open(2, RATE, &options, nullptr, nullptr, &made);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encoder_open", "any bound on the frames held",
         [] {
             zeb_encoder* made = nullptr;
             zeb_status status = ZEB_OK;
             // From the smallest bound to the largest 32-bit value, with the most channels. Each
             // of them must open, so a large bound may not be refused or overflow.
             for (const uint32_t pending : {1u, 2u, 1000u, UINT32_MAX}) {
                 zeb_encoder_options options;
                 zeb_encoder_options_init(&options);
                 options.max_pending_frames = pending;
                 status = zeb_encoder_open(8, RATE, &options, nullptr, nullptr, &made);
                 zeb_encoder_close(made);
                 // Stops at the first failure, since the next round would overwrite `status` and a
                 // later success would hide it.
                 if (status != ZEB_OK)
                     break;
             }
             return status;
         },
         ZEB_OK, "success"},
        // Encoding.
        {"zeb_encoder_push", "null encoder",
         [&f] { return zeb_encoder_push(nullptr, f.pcm.data(), 1); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_encoder_push", "null samples",
         [&f] { return zeb_encoder_push(f.encoder, nullptr, 1); }, ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encoder_push", "more than announced",
         [&f] {
             zeb_encoder* made = nullptr;
             // Has no seek function, which is allowed here because the length of 10 is announced.
             const zeb_output out = {sizeof(zeb_output), no_write, nullptr};
             zeb_encoder_open(2, RATE, encoder_options(ZEB_LEVEL_FAST, 1, 10), &out, nullptr,
                              &made);
             // 11 sample frames against the 10 announced. The surplus must be reported by this
             // push and not wait for the finish.
             const zeb_status status = zeb_encoder_push(made, f.pcm.data(), 11);
             zeb_encoder_close(made);
             return status;
         },
         ZEB_ERROR_LENGTH, "not the number announced"},
        {"zeb_encoder_finish", "null encoder", [] { return zeb_encoder_finish(nullptr); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encoder_finish", "no samples, none announced",
         [=]() mutable {
             // `e` is this lambda's own copy. Length 0 announces nothing, so there is no number to
             // miss; the error is that nothing was pushed. It is the same status as for a wrong
             // number, so its one text must hold both "no samples" and "not the number announced".
             zeb_encoder_open(2, RATE, encoder_options(ZEB_LEVEL_FAST, 1, 0), nullptr, nullptr, &e);
             const zeb_status status = zeb_encoder_finish(e);
             zeb_encoder_close(e);
             return status;
         },
         ZEB_ERROR_LENGTH, "no samples"},
        {"zeb_encoder_finish", "fewer than announced",
         [&f] {
             zeb_encoder* made = nullptr;
             zeb_encoder_open(2, RATE, encoder_options(ZEB_LEVEL_FAST, 1, 10), nullptr, nullptr,
                              &made);
             // 9 of 10 is no error yet, as more could follow. Only the finish can know that the
             // last one is missing.
             zeb_encoder_push(made, f.pcm.data(), 9);
             const zeb_status status = zeb_encoder_finish(made);
             zeb_encoder_close(made);
             return status;
         },
         ZEB_ERROR_LENGTH, "not the number announced"},
        {"zeb_encoder_finish", "finished twice",
         [&f] {
             zeb_encoder* made = nullptr;
             zeb_encoder_open(2, RATE, encoder_options(ZEB_LEVEL_FAST, 1, 0), nullptr, nullptr,
                              &made);
             zeb_encoder_push(made, f.pcm.data(), 9);
             // The result of the first finish is not checked here; the case is about the second
             // call. ZEB_ERROR_STATE is the library's own answer in this case, not the marker some
             // of the helpers return.
             zeb_encoder_finish(made);
             const zeb_status status = zeb_encoder_finish(made);
             zeb_encoder_close(made);
             return status;
         },
         ZEB_ERROR_STATE, "already finished"},
        // Frames.
        {"zeb_probe", "null bytes", [=]() mutable { return zeb_probe(nullptr, 16, &info); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_probe", "null info",
         [&f] { return zeb_probe(f.bytes.data(), f.bytes.size(), nullptr); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_probe", "fewer bytes than a probe takes",
         [&f, info]() mutable { return zeb_probe(f.bytes.data(), ZEB_PROBE_BYTES - 1, &info); },
         ZEB_ERROR_NOT_ZEB, "not a ZEB stream"},
        {"zeb_decode_frame", "null info",
         [&f] {
             return zeb_decode_frame(nullptr, f.bytes.data(), f.bytes.size(), f.pcm.data(), nullptr,
                                     nullptr);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_decode_frame", "null bytes",
         [&f, stereo] {
             // The size is not 0, so the null pointer cannot pass as an empty input.
             return zeb_decode_frame(&stereo, nullptr, 100, f.pcm.data(), nullptr, nullptr);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_decode_frame", "null samples",
         [&f, stereo] {
             return zeb_decode_frame(&stereo, f.bytes.data(), f.bytes.size(), nullptr, nullptr,
                                     nullptr);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_decode_frame", "no channels",
         [=] {
             return decode({0, RATE, 0});
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_decode_frame", "9 channels",
         [=] {
             return decode({9, RATE, 0});
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_decode_frame", "rate 0",
         [=] {
             return decode({2, 0, 0});
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_decode_frame", "rate above the most",
         [=] {
             return decode({2, big, 0});
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_decode_frame", "another rate than the frame's",
         [=] {
             // One off the frame's rate but still in range, so the arguments pass and the mismatch
             // is found in the frame itself: ZEB_ERROR_FRAME, not ZEB_ERROR_ARGUMENT.
             return decode({2, RATE + 1, 0});
         },
         ZEB_ERROR_FRAME, "does not decode"},
        {"zeb_decode_frame", "the frame's own figures", [=] { return decode(stereo); }, ZEB_OK,
         "success"},
        {"zeb_decode_frames", "null info",
         [&f] {
             return zeb_decode_frames(nullptr, f.bytes.data() + ZEB_HEADER_BYTES,
                                      f.bytes.size() - ZEB_HEADER_BYTES, 1, f.pcm.data(), nullptr,
                                      nullptr, nullptr);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_decode_frames", "null bytes",
         [&f, stereo] {
             return zeb_decode_frames(&stereo, nullptr, 100, 1, f.pcm.data(), nullptr, nullptr,
                                      nullptr);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_decode_frames", "null samples",
         [&f, stereo] {
             return zeb_decode_frames(&stereo, f.bytes.data() + ZEB_HEADER_BYTES,
                                      f.bytes.size() - ZEB_HEADER_BYTES, 1, nullptr, nullptr,
                                      nullptr, nullptr);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_decode_frames", "no frames asked for",
         [&f, stereo] {
             // Asking for 0 frames is an error and not a success that does nothing.
             return zeb_decode_frames(&stereo, f.bytes.data() + ZEB_HEADER_BYTES,
                                      f.bytes.size() - ZEB_HEADER_BYTES, 0, f.pcm.data(), nullptr,
                                      nullptr, nullptr);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_decode_frames", "9 channels",
         [&f] {
             const zeb_info nine{9, RATE, 0};
             return zeb_decode_frames(&nine, f.bytes.data() + ZEB_HEADER_BYTES,
                                      f.bytes.size() - ZEB_HEADER_BYTES, 1, f.pcm.data(), nullptr,
                                      nullptr, nullptr);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_decode_frames", "another rate than the frame's",
         [&f] {
             // The same mismatch as in the single-frame case, to hold both functions to the same
             // answer.
             const zeb_info other{2, RATE + 1, 0};
             return zeb_decode_frames(&other, f.bytes.data() + ZEB_HEADER_BYTES,
                                      f.bytes.size() - ZEB_HEADER_BYTES, 1, f.pcm.data(), nullptr,
                                      nullptr, nullptr);
         },
         ZEB_ERROR_FRAME, "does not decode"},
        {"zeb_decode_frames", "the frame's own figures",
         [&f, stereo] {
             // The valid call that the refused ones above vary by one argument each; it shows that
             // they fail for that argument alone.
             return zeb_decode_frames(&stereo, f.bytes.data() + ZEB_HEADER_BYTES,
                                      f.bytes.size() - ZEB_HEADER_BYTES, 1, f.pcm.data(), nullptr,
                                      nullptr, nullptr);
         },
         ZEB_OK, "success"},
        {"zeb_read_frame_header", "null bytes",
         [] {
             zeb_frame_header header;
             return zeb_read_frame_header(nullptr, 8, &header);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_read_frame_header", "null header",
         [&f] { return zeb_read_frame_header(f.bytes.data() + 8, 8, nullptr); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_read_frame_header", "fewer bytes than a frame header",
         [&f] {
             // One byte short. The arguments are valid, so this counts as a frame that does not
             // decode. Together with the next case it fixes the limit: ZEB_FRAME_HEADER_BYTES - 1
             // fails, ZEB_FRAME_HEADER_BYTES is enough.
             zeb_frame_header header;
             return zeb_read_frame_header(f.bytes.data() + 8, ZEB_FRAME_HEADER_BYTES - 1, &header);
         },
         ZEB_ERROR_FRAME, "does not decode"},
        {"zeb_read_frame_header", "a frame header",
         [&f] {
             zeb_frame_header header;
             return zeb_read_frame_header(f.bytes.data() + 8, ZEB_FRAME_HEADER_BYTES, &header);
         },
         ZEB_OK, "success"},
        {"zeb_encode_frame", "null samples",
         [&f, size]() mutable {
             // The null pointer cases call the library directly, since the `encode` helper fills
             // in every pointer itself.
             return zeb_encode_frame(ZEB_LEVEL_FAST, 2, RATE, nullptr, 1, f.predictors,
                                     f.frame.data(), &size);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encode_frame", "null predictors",
         [&f, size]() mutable {
             return zeb_encode_frame(ZEB_LEVEL_FAST, 2, RATE, f.pcm.data(), 1, nullptr,
                                     f.frame.data(), &size);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encode_frame", "null output",
         [&f, size]() mutable {
             return zeb_encode_frame(ZEB_LEVEL_FAST, 2, RATE, f.pcm.data(), 1, f.predictors,
                                     nullptr, &size);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encode_frame", "null size",
         [&f] {
             return zeb_encode_frame(ZEB_LEVEL_FAST, 2, RATE, f.pcm.data(), 1, f.predictors,
                                     f.frame.data(), nullptr);
         },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encode_frame", "level 7", [=] { return encode(level(7), 2, RATE, 1); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encode_frame", "level 3", [=] { return encode(level(3), 2, RATE, 1); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encode_frame", "no channels", [=] { return encode(ZEB_LEVEL_FAST, 0, RATE, 1); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encode_frame", "9 channels", [=] { return encode(ZEB_LEVEL_FAST, 9, RATE, 1); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encode_frame", "rate 0", [=] { return encode(ZEB_LEVEL_FAST, 2, 0, 1); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encode_frame", "rate above the most",
         [=] { return encode(ZEB_LEVEL_FAST, 2, big, 1); }, ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encode_frame", "no sample frames", [=] { return encode(ZEB_LEVEL_FAST, 2, RATE, 0); },
         ZEB_ERROR_ARGUMENT, "invalid"},
        {"zeb_encode_frame", "more than a frame",
         [=] { return encode(ZEB_LEVEL_FAST, 2, RATE, ZEB_FRAME_SAMPLES + 1); }, ZEB_ERROR_ARGUMENT,
         "invalid"},
        {"zeb_encode_frame", "a full frame of 8 channels at the highest rate",
         [=] { return encode(ZEB_LEVEL_BEST, 8, ZEB_MAX_SAMPLE_RATE, ZEB_FRAME_SAMPLES); }, ZEB_OK,
         "success"},
    };
}

// The functions that return no status: each with a null handle or
// pointer, and whether it gave the zero value its comment states.
struct ValueCase {
    const char* function;
    // True when the stated value came back, which is not 0 for all of them: zeb_stream_size gives
    // -1. For functions that return nothing, it is true once the call has come back at all.
    std::function<bool()> gives_zero;
};

// Needs no fixture: each lambda brings its own values, so the table can be built and run at any
// time.
std::vector<ValueCase> value_cases()
{
    return {
        {"zeb_stream_info",
         [] {
             const zeb_info info = zeb_stream_info(nullptr);
             return info.channels == 0 && info.sample_rate == 0 && info.samples_per_channel == 0;
         }},
        {"zeb_stream_can_seek", [] { return zeb_stream_can_seek(nullptr) == 0; }},
        {"zeb_stream_size", [] { return zeb_stream_size(nullptr) == -1; }},
        {"zeb_stream_frame_slots", [] { return zeb_stream_frame_slots(nullptr) == 0; }},
        {"zeb_stream_position", [] { return zeb_stream_position(nullptr) == 0; }},
        // Not a handle but a count: beyond any stream's, the stated 0.
        {"zeb_stream_block_bytes",
         [] {
             // A count of 9 gives 0, but 0 as a count is not out of range: it must ask for at
             // least as much memory as a 1-channel stream, so a block of that size is never
             // smaller than the one for mono.
             return zeb_stream_block_bytes(ZEB_MAX_CHANNELS + 1) == 0 &&
                    zeb_stream_block_bytes(0) >= zeb_stream_block_bytes(1);
         }},
        {"zeb_stream_close",
         [] {
             // The result is fixed; a crash on null is what would fail this case.
             zeb_stream_close(nullptr);
             return true;
         }},
        {"zeb_encoder_close",
         [] {
             zeb_encoder_close(nullptr);
             return true;
         }},
        {"zeb_encoder_bytes",
         [] {
             // The 99 shows whether the size is set to 0 along with the null result. The && runs
             // the calls from left to right, so `size` is read only after the first one, and the
             // last call leaves out the size pointer too.
             size_t size = 99;
             return zeb_encoder_bytes(nullptr, &size) == nullptr && size == 0 &&
                    zeb_encoder_bytes(nullptr, nullptr) == nullptr;
         }},
        {"zeb_encoder_options_init",
         [] {
             zeb_encoder_options_init(nullptr);
             return true;
         }},
        // Not handles but channel counts: outside 1 to 8, the stated 0.
        {"zeb_frame_slots_in_bytes",
         [] {
             // A megabyte is plenty, so the zeros for 0 and 9 channels come from the count. The
             // third call turns this round: 8 channels are valid, but a buffer that holds only the
             // stream header has no room for a frame.
             return zeb_frame_slots_in_bytes(0, 1u << 20) == 0 &&
                    zeb_frame_slots_in_bytes(9, 1u << 20) == 0 &&
                    zeb_frame_slots_in_bytes(8, ZEB_HEADER_BYTES) == 0;
         }},
        {"zeb_samples_in_bytes",
         [] {
             // The same three edges as for the frame slots, so that the two functions agree on
             // when nothing fits.
             return zeb_samples_in_bytes(0, 1u << 20) == 0 &&
                    zeb_samples_in_bytes(9, 1u << 20) == 0 &&
                    zeb_samples_in_bytes(8, ZEB_HEADER_BYTES) == 0;
         }},
        {"zeb_predictor_init",
         [] {
             zeb_predictor_init(nullptr);
             return true;
         }},
        {"zeb_write_header",
         [] {
             zeb_write_header(nullptr, 1);
             return true;
         }},
        {"zeb_status_text",
         [] {
             // No status has the value -1, yet the text must be neither null nor empty, so callers
             // can print whatever they were given, as this test does.
             const char* text = zeb_status_text(static_cast<zeb_status>(-1));
             return text != nullptr && *text != '\0';
         }},
        {"zeb_version", [] { return zeb_version() >> 16 == ZEB_VERSION_MAJOR; }},
        // Not a handle but a count: above the most, the stated 0.
        {"zeb_thread_count",
         [] {
             // Above the most gives 0, even at the largest 32-bit value. A request of 0 is valid
             // and leaves the number to the library, which must choose at least 1 and at most
             // ZEB_MAX_THREADS.
             return zeb_thread_count(ZEB_MAX_THREADS + 1) == 0 &&
                    zeb_thread_count(UINT32_MAX) == 0 && zeb_thread_count(0) >= 1 &&
                    zeb_thread_count(0) <= ZEB_MAX_THREADS;
         }},
        {"zeb_version_string", [] { return zeb_version_string() != nullptr; }},
        // Not a pointer but a value: NaN and values beyond full scale.
        {"zeb_sample_from_float",
         [] {
             // NaN becomes 0, and 2.0 and -2.0 are held at the ends of the 16-bit range instead of
             // wrapping. 0.5 / 32768 is half a step, which scales to 0.5 and must round away from
             // zero to 1, and its negative to -1; truncating or rounding half to even would give 0
             // for both.
             return zeb_sample_from_float(std::nan("")) == 0 &&
                    zeb_sample_from_float(2.0) == 32767 && zeb_sample_from_float(-2.0) == -32768 &&
                    zeb_sample_from_float(0.5 / 32768) == 1 &&
                    zeb_sample_from_float(-0.5 / 32768) == -1;
         }},
    };
}

// The names of the functions zeb.h declares.
std::set<std::string> declared_functions()
{
    // If the file cannot be opened, no error is raised here: the text stays empty, and so does the
    // set of names. The test's check on the number of names catches that.
    std::ifstream header(ZEB_PUBLIC_HEADER);
    std::stringstream text;
    text << header.rdbuf();
    const std::string all = text.str();
    // Looks for ZEB_API, then the last name before the first parenthesis. In "ZEB_API zeb_status
    // zeb_probe(" the group catches zeb_probe, as zeb_status is not followed by a parenthesis. The
    // class [^;(] also matches line breaks, so a declaration may be split over lines, but it
    // cannot run on into the next one.
    const std::regex declaration(R"(ZEB_API[^;(]*\b(zeb_\w+)\s*\()");
    std::set<std::string> names;
    // A default-constructed iterator marks the end of the matches.
    for (std::sregex_iterator it(all.begin(), all.end(), declaration), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
}

} // namespace

// Runs both tables, noting each function's name, then checks that the shared handles still work,
// and last compares the names with those in the header. The comparison proves only that every
// function has some case, not that each of its arguments is covered.
TEST(Api, EveryFunctionTakesNullAndOutOfRangeValuesByOneRule)
{
    Fixture f;
    // Fatal, because with a null handle many cases would still pass, but for the wrong reason:
    // "null samples" on a null stream is also ZEB_ERROR_ARGUMENT.
    ASSERT_NE(f.stream, nullptr);
    ASSERT_NE(f.encoder, nullptr);
    std::set<std::string> covered;
    // The table holds references to `f`, which is declared before it and so outlives it. The loop
    // keeps the returned vector alive until its end.
    for (const Case& c : status_cases(f)) {
        // Names the case in each failure below, as the assertions' own line numbers are the same
        // for the whole table.
        SCOPED_TRACE(testing::Message() << c.function << ": " << c.what);
        covered.insert(c.function);
        // Kept in a variable so that the call is made once; a second call could find other state.
        // The check that follows uses the text of the expected status, so it still tells something
        // when the returned one is wrong.
        const zeb_status status = c.call();
        EXPECT_EQ(status, c.status) << zeb_status_text(status);
        // The text must be true of this case, not only of some other one.
        EXPECT_NE(std::strstr(zeb_status_text(c.status), c.text_says), nullptr)
            << '"' << zeb_status_text(c.status) << "\" does not say \"" << c.text_says << '"';
    }
    for (const ValueCase& c : value_cases()) {
        SCOPED_TRACE(c.function);
        covered.insert(c.function);
        EXPECT_TRUE(c.gives_zero());
    }
    // The fixture's handles survived every case aimed at them.
    uint32_t got = 0;
    // Reads from the stream that the refused calls were aimed at. If one of them had moved it to
    // its end or left it in an error, the status or the count of 10 would differ.
    EXPECT_EQ(zeb_stream_read(f.stream, f.pcm.data(), 10, &got), ZEB_OK);
    EXPECT_EQ(got, 10u);

    const std::set<std::string> declared = declared_functions();
    // Without this limit a header that was not found would give an empty set, and the first loop
    // below would pass without checking a name. It is fatal so that the second loop does not then
    // report every covered name as unknown.
    ASSERT_GT(declared.size(), 25u) << "zeb.h not read from " << ZEB_PUBLIC_HEADER;
    for (const std::string& name : declared)
        EXPECT_TRUE(covered.count(name)) << name << " has no case in the table";
    // The other direction: it finds cases whose name is misspelt or whose function has left the
    // header.
    for (const std::string& name : covered)
        EXPECT_TRUE(declared.count(name)) << name << " is not in zeb.h";
}

TEST(Api, TheVersionIsTheProjects)
{
    // One byte each for minor and patch, with the major number above them: 1.2.3 would be
    // 0x010203, or 66051. Minor and patch must stay below 256, or they would run into the next
    // field.
    EXPECT_EQ(zeb_version(), uint32_t{ZEB_VERSION_MAJOR} << 16 | uint32_t{ZEB_VERSION_MINOR} << 8 |
                                 ZEB_VERSION_PATCH);
    // Compares the string inside the built library with the one in the header this test was
    // compiled against, so a library and header that do not belong together are noticed.
    EXPECT_STREQ(zeb_version_string(), ZEB_VERSION_STRING);
    // Ties the header's string to the version the build passes in. With the line above, the
    // library, the header and the build must all name the same version.
    EXPECT_STREQ(ZEB_VERSION_STRING, ZEB_PROJECT_VERSION);
}
