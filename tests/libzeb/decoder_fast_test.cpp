// The fast decoder against the plain reference: same return value, same
// samples, nothing written beyond them, same final predictor states, and the
// same refusals, on encoded test signals and on random and damaged frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <random>

#include "libzeb/decode/frame_decoder.h"
#include "libzeb/yardsticks/frame_decoder_reference.h"
#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

// Room for the most samples any frame of at most 65535 bytes can state.
constexpr size_t OUT_SAMPLES = 65536 * MAX_CHANNELS;
constexpr int16_t SENTINEL = 0x5a5a;

struct Decoded {
    uint32_t used = 0;
    uint32_t frame_samples = 0;
    StreamInfo info{};
    std::vector<int16_t> samples = std::vector<int16_t>(OUT_SAMPLES);
};

using DecodeFn = uint32_t (*)(const uint8_t*, uint32_t, StreamInfo*, int16_t*, uint32_t*);

void run(DecodeFn decode, const uint8_t* bytes, uint32_t size, const StreamInfo& info, Decoded* out)
{
    out->info = info;
    std::fill(out->samples.begin(), out->samples.end(), SENTINEL);
    out->frame_samples = 12345;
    out->used = decode(bytes, size, &out->info, out->samples.data(), &out->frame_samples);
}

void expect_same(const Decoded& fast, const Decoded& ref, const std::string& what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(fast.used, ref.used);
    EXPECT_EQ(fast.frame_samples, ref.frame_samples);
    EXPECT_EQ(std::memcmp(&fast.info, &ref.info, sizeof(StreamInfo)), 0) << "stream info differs";
    // The whole buffer, so a write past the frame's samples shows too.
    EXPECT_TRUE(fast.samples == ref.samples) << "samples differ";
}

// Compares both decoders on an exactly sized copy of the bytes, so reading
// past `size` shows under the address sanitizer.
void compare(const uint8_t* bytes, uint32_t size, const StreamInfo& info, const std::string& what)
{
    const Bytes exact(bytes, bytes + size);
    static Decoded ref, fast;
    run(decode_frame_reference, exact.data(), size, info, &ref);
    run(decode_frame, exact.data(), size, info, &fast);
    expect_same(fast, ref, what);
}

const DecodeKernel ALL_KERNELS[] = {DecodeKernel::Portable, DecodeKernel::Avx2,
                                    DecodeKernel::Avx2Wide, DecodeKernel::Avx512};

// Every test runs with every kernel the build has and the processor runs;
// the others are skipped, saying so.
class FastDecoder : public testing::TestWithParam<DecodeKernel>
{
  protected:
    void SetUp() override
    {
        if (!decoder_force_kernel(GetParam()))
            GTEST_SKIP() << "kernel " << decoder_kernel_name(GetParam())
                         << " is not in this build or not on this processor";
    }
    void TearDown() override { decoder_force_portable(false); }
};

INSTANTIATE_TEST_SUITE_P(Kernels, FastDecoder, testing::ValuesIn(ALL_KERNELS),
                         [](const testing::TestParamInfo<DecodeKernel>& info) {
                             std::string name = decoder_kernel_name(info.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Which kernels this run tied to the reference, in the test's output.
TEST(DecoderKernels, SayWhichRun)
{
    std::string ran, skipped;
    for (DecodeKernel kernel : ALL_KERNELS)
        (decoder_has_kernel(kernel) ? ran : skipped) +=
            std::string(" ") + decoder_kernel_name(kernel);
    std::cout << "decoder kernels run:" << ran
              << "; not run here:" << (skipped.empty() ? " none" : skipped) << "\n";
    RecordProperty("kernels_run", ran);
    EXPECT_TRUE(decoder_has_kernel(DecodeKernel::Portable));
}

const Signal ALL_SIGNALS[] = {Signal::Silence,         Signal::Dc,       Signal::Sine,
                              Signal::FullScaleSquare, Signal::Clipping, Signal::WhiteNoise,
                              Signal::Chirp,           Signal::Music};

// decode_frames over a whole stream against the reference frame by frame;
// eight full frames fill every channel count's lane batches.
void expect_bulk_equals_reference(const Bytes& stream, const StreamInfo& info, uint32_t slots)
{
    const uint32_t channels = info.channels;
    const size_t slot_samples = static_cast<size_t>(FRAME_SAMPLES) * channels;
    // One sample in, so the output is only as aligned as a sample must be.
    std::vector<int16_t> buffer(1 + slot_samples * slots, SENTINEL);
    int16_t* const bulk = buffer.data() + 1;
    std::vector<FrameJob> jobs(slots);
    for (uint32_t k = 0; k < slots; ++k) {
        const size_t at = STREAM_HEADER_BYTES + k * size_t{max_frame_size(channels)};
        jobs[k] = {
            stream.data() + at,
            static_cast<uint32_t>(std::min<size_t>(max_frame_size(channels), stream.size() - at)),
            bulk + k * slot_samples, 0, 0};
    }
    decode_frames(&info, jobs.data(), slots);
    for (uint32_t k = 0; k < slots; ++k) {
        StreamInfo alone = info;
        std::vector<int16_t> expected(slot_samples, SENTINEL);
        uint32_t n = 0;
        const uint32_t used =
            decode_frame_reference(jobs[k].bytes, jobs[k].size, &alone, expected.data(), &n);
        EXPECT_EQ(jobs[k].used, used) << "slot " << k;
        EXPECT_EQ(jobs[k].frame_samples, n) << "slot " << k;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bulk + k * slot_samples))
            << "slot " << k << " samples differ";
    }
}

TEST_P(FastDecoder, EqualsReferenceOnEveryTestSignal)
{
    for (Signal signal : ALL_SIGNALS) {
        for (uint32_t channels : {1u, 2u, 3u, 4u, 5u, 8u}) {
            SCOPED_TRACE("signal " + std::to_string(static_cast<int>(signal)) + ", " +
                         std::to_string(channels) + " channels");
            const uint32_t frames = 8 * FRAME_SAMPLES + 37; // ends with a partial frame
            // Encoded once for both kernels.
            static std::map<std::pair<Signal, uint32_t>, Bytes> streams;
            Bytes& stream = streams[{signal, channels}];
            if (stream.empty())
                stream = encode_pcm(make_signal(signal, frames, channels, 7), channels, 44100);
            ASSERT_FALSE(stream.empty());
            const StreamInfo info = stream_info(channels, 44100);
            uint32_t decoded = 0;
            for (size_t at = STREAM_HEADER_BYTES; at < stream.size();
                 at += max_frame_size(channels)) {
                const uint32_t size = static_cast<uint32_t>(
                    std::min<size_t>(max_frame_size(channels), stream.size() - at));
                compare(stream.data() + at, size, info, "byte " + std::to_string(at));
                ++decoded;
            }
            EXPECT_EQ(decoded, 9u);
            expect_bulk_equals_reference(stream, info, decoded);
        }
    }
}

// A random frame: random states (often at the 16-bit extremes, so sums
// wrap and samples clamp), random slices, and a header that is mostly
// right but sometimes wrong in each field.
struct RandomFrame {
    Bytes bytes;
    uint32_t size; // bytes handed to the decoder
    StreamInfo info;
};

RandomFrame random_frame(std::mt19937& random)
{
    auto pick = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
    const uint32_t channels = 1 + pick(8);
    FrameSpec spec;
    spec.channels = channels;
    spec.sample_rate = pick(4) == 0 ? 1 + pick(MAX_SAMPLE_RATE) : 44100;
    const uint32_t kind = pick(6);
    spec.samples = kind == 0   ? pick(3) * SLICE_SAMPLES + pick(2)
                   : kind == 1 ? pick(65536) / channels / 4
                               : (pick(2) ? FRAME_SAMPLES : pick(FRAME_SAMPLES + 1));
    const uint32_t well_formed = frame_size_for(channels, spec.samples);
    const uint32_t size_kind = pick(5);
    if (size_kind == 1)
        spec.size = well_formed - 1 - pick(20);
    else if (size_kind == 2)
        spec.size = well_formed + pick(20);
    else if (size_kind == 3)
        spec.size = pick(65536);
    auto s16 = [&] {
        const uint32_t k = pick(4);
        return k == 0 ? INT16_MIN : k == 1 ? INT16_MAX : static_cast<int32_t>(pick(65536)) - 32768;
    };
    for (uint32_t c = 0; c < channels; ++c) {
        LmsState state{};
        for (int i = 0; i < 4; ++i) {
            state.history[i] = s16();
            state.weights[i] = s16();
        }
        spec.states.push_back(state);
    }
    const uint32_t slices = (spec.samples + SLICE_SAMPLES - 1) / SLICE_SAMPLES * channels;
    for (uint32_t s = 0; s < slices; ++s)
        spec.slices.push_back((static_cast<uint64_t>(random()) << 32) | random());

    RandomFrame frame;
    frame.bytes = build_frame(spec);
    // The frame size field is 16 bits; frames beyond it are cut short.
    const uint32_t built = static_cast<uint32_t>(frame.bytes.size());
    const uint32_t cut = pick(8);
    frame.size = cut == 0   ? pick(built + 1)
                 : cut == 1 ? pick(FRAME_HEADER_BYTES + 16 * channels + 1)
                            : std::min<uint32_t>(built, 65535 + 200);
    frame.bytes.resize(std::max<uint32_t>(frame.size, built), static_cast<uint8_t>(pick(256)));
    frame.info = stream_info(channels, 44100);
    const uint32_t info_kind = pick(12);
    if (info_kind == 0)
        frame.info.channels = pick(2) ? 0 : 9 + pick(3);
    else if (info_kind == 1)
        frame.info.channels = 1 + pick(8);
    else if (info_kind == 2)
        frame.info.sample_rate = spec.sample_rate;
    else if (spec.sample_rate != 44100 && pick(2))
        frame.info.sample_rate = spec.sample_rate;
    // Stale states from an earlier frame must be overwritten identically.
    for (uint32_t c = 0; c < MAX_CHANNELS; ++c)
        for (int i = 0; i < 4; ++i)
            frame.info.lms[c].history[i] = frame.info.lms[c].weights[i] =
                static_cast<int32_t>(random());
    return frame;
}

TEST_P(FastDecoder, EqualsReferenceOnRandomAndMalformedFrames)
{
    std::mt19937 random(20261222);
    int accepted = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        const RandomFrame frame = random_frame(random);
        const Bytes exact(frame.bytes.begin(), frame.bytes.begin() + frame.size);
        static Decoded ref, fast;
        run(decode_frame_reference, exact.data(), frame.size, frame.info, &ref);
        run(decode_frame, exact.data(), frame.size, frame.info, &fast);
        expect_same(fast, ref, "round " + std::to_string(round));
        (ref.used ? accepted : refused)++;
        if (testing::Test::HasFailure())
            break;
    }
    // The table must exercise both outcomes in earnest.
    EXPECT_GT(accepted, 500);
    EXPECT_GT(refused, 500);
}

// Bulk decoding: every job gets what decode_frame gives it alone, whatever
// mix of full, short and refused frames the batch holds.
TEST_P(FastDecoder, DecodeFramesEqualsOneByOne)
{
    for (uint32_t channels = 1; channels <= MAX_CHANNELS; ++channels) {
        const uint32_t frames = 11 * FRAME_SAMPLES + 700;
        const Bytes stream =
            encode_pcm(make_signal(Signal::Clipping, frames, channels, 3), channels, 44100);
        const StreamInfo info = stream_info(channels, 44100);
        std::vector<Bytes> copies;
        for (size_t at = STREAM_HEADER_BYTES; at < stream.size(); at += max_frame_size(channels))
            copies.emplace_back(stream.begin() + at,
                                stream.begin() +
                                    std::min(stream.size(), at + max_frame_size(channels)));
        // Damage a few frames so the batches have gaps and odd lengths.
        copies[2][0] ^= 1;                                // channel count
        copies[5].resize(copies[5].size() / 2);           // cut short
        copies.insert(copies.begin() + 7, copies.back()); // a short frame mid-batch
        std::vector<FrameJob> jobs(copies.size());
        std::vector<std::vector<int16_t>> outs(
            copies.size(), std::vector<int16_t>(FRAME_SAMPLES * channels, SENTINEL));
        for (size_t k = 0; k < copies.size(); ++k)
            jobs[k] = {copies[k].data(), static_cast<uint32_t>(copies[k].size()), outs[k].data(), 7,
                       7};
        decode_frames(&info, jobs.data(), static_cast<uint32_t>(jobs.size()));
        for (size_t k = 0; k < copies.size(); ++k) {
            SCOPED_TRACE(std::to_string(channels) + " channels, job " + std::to_string(k));
            StreamInfo alone = info;
            std::vector<int16_t> expected(FRAME_SAMPLES * channels, SENTINEL);
            uint32_t n = 0;
            const uint32_t used =
                decode_frame_reference(copies[k].data(), static_cast<uint32_t>(copies[k].size()),
                                       &alone, expected.data(), &n);
            EXPECT_EQ(jobs[k].used, used);
            EXPECT_EQ(jobs[k].frame_samples, n);
            EXPECT_TRUE(outs[k] == expected);
        }
        EXPECT_EQ(jobs[2].used, 0u);
        EXPECT_EQ(jobs[5].used, 0u);
        EXPECT_EQ(jobs[7].frame_samples, 700u);
    }
}

} // namespace

namespace
{

// zeb_decode_frame one frame after another from `at`, as the reference for
// zeb_decode_frames: the frames it would take, their samples and bytes.
struct FrameRun {
    uint32_t frames = 0;
    std::vector<int16_t> samples;
    size_t bytes = 0;
};

FrameRun frame_by_frame(const zeb_info& info, const Bytes& stream, size_t at, uint32_t most)
{
    FrameRun run;
    std::vector<int16_t> frame(FRAME_SAMPLES * info.channels);
    while (run.frames < most && at < stream.size()) {
        uint32_t n = 0;
        size_t used = 0;
        if (zeb_decode_frame(&info, stream.data() + at, stream.size() - at, frame.data(), &n,
                             &used) != ZEB_OK)
            break;
        run.samples.insert(run.samples.end(), frame.begin(), frame.begin() + n * info.channels);
        run.bytes += used;
        at += used;
        ++run.frames;
        if (n < FRAME_SAMPLES)
            break;
    }
    return run;
}

} // namespace

// The multi-frame door of zeb.h: from every start, with every bound, what
// zeb_decode_frame gives frame after frame, stopping before a damaged
// frame and after the short last one; nothing written beyond.
TEST_P(FastDecoder, DecodeFramesOfTheHeaderEqualsFrameByFrame)
{
    for (uint32_t channels : {1u, 2u, 3u, 6u}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const uint32_t frames = 21 * FRAME_SAMPLES + 333;
        Bytes stream = encode_pcm(make_signal(Signal::Music, frames, channels, 4), channels, 44100);
        const size_t slot = max_frame_size(channels);
        stream[STREAM_HEADER_BYTES + 13 * slot] ^= 0x10; // frame 13's channel count
        const zeb_info info{channels, 44100, frames};
        for (uint32_t first : {0u, 3u, 13u, 14u, 21u}) {
            for (uint32_t most : {1u, 5u, 16u, 100u}) {
                SCOPED_TRACE("from frame " + std::to_string(first) + ", at most " +
                             std::to_string(most));
                const size_t at = STREAM_HEADER_BYTES + first * slot;
                const FrameRun expected = frame_by_frame(info, stream, at, most);
                const size_t room = size_t{most} * FRAME_SAMPLES * channels;
                std::vector<int16_t> got(room + 64, SENTINEL);
                uint32_t decoded = 7;
                size_t sample_frames = 7, used = 7;
                const zeb_status status =
                    zeb_decode_frames(&info, stream.data() + at, stream.size() - at, most,
                                      got.data(), &decoded, &sample_frames, &used);
                EXPECT_EQ(status, expected.frames ? ZEB_OK : ZEB_ERROR_FRAME);
                EXPECT_EQ(decoded, expected.frames);
                EXPECT_EQ(sample_frames * channels, expected.samples.size());
                EXPECT_EQ(used, expected.bytes);
                EXPECT_TRUE(
                    std::equal(expected.samples.begin(), expected.samples.end(), got.begin()));
                EXPECT_TRUE(std::all_of(got.begin() + expected.samples.size(), got.end(),
                                        [](int16_t s) { return s == SENTINEL; }))
                    << "written beyond the frames' samples";
            }
        }
        std::vector<int16_t> room(FRAME_SAMPLES * channels);
        EXPECT_EQ(zeb_decode_frames(&info, stream.data() + STREAM_HEADER_BYTES, stream.size(), 0,
                                    room.data(), nullptr, nullptr, nullptr),
                  ZEB_ERROR_ARGUMENT);
    }
}
