#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libzeb/common/probe.h"
#include "libzeb/decode/frame_decoder.h"
#include "libzeb/encode/beam_ends.h"
#include "libzeb/encode/fast_search.h"
#include "libzeb/encode/fast_search_lanes.h"
#include "libzeb/encode/frame_encoder.h"
#include "libzeb/encode/nearest_level.h"
#include "libzeb/encode/stream_encoder.h"
#include "libzeb/encode/weight_fit.h"
#include "libzeb/yardsticks/any_search.h"
#include "tests/support/stream_builder.h"

namespace
{

constexpr uint32_t RATE = 44100;

const char* signal_name(Signal signal)
{
    switch (signal) {
    case Signal::Silence: return "Silence";
    case Signal::Dc: return "Dc";
    case Signal::Sine: return "Sine";
    case Signal::FullScaleSquare: return "FullScaleSquare";
    case Signal::Clipping: return "Clipping";
    case Signal::WhiteNoise: return "WhiteNoise";
    case Signal::Chirp: return "Chirp";
    case Signal::Music: return "Music";
    }
    return "?";
}

const char* search_name(EncoderSearch search)
{
    switch (search) {
    case EncoderSearch::Exhaustive: return "Exhaustive";
    case EncoderSearch::Fast: return "Fast";
    case EncoderSearch::Refined: return "Refined";
    case EncoderSearch::Best: return "Best";
    }
    return "?";
}

constexpr EncoderSearch ALL_SEARCHES[] = {EncoderSearch::Exhaustive, EncoderSearch::Fast,
                                          EncoderSearch::Refined, EncoderSearch::Best};

constexpr Signal ALL_SIGNALS[] = {Signal::Silence,         Signal::Dc,       Signal::Sine,
                                  Signal::FullScaleSquare, Signal::Clipping, Signal::WhiteNoise,
                                  Signal::Chirp,           Signal::Music};

uint32_t be(const Bytes& bytes, size_t at, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[at + i];
    return value;
}

struct StreamCheck {
    std::vector<int16_t> decoded;
    std::vector<LmsState> stored;    // per frame and channel, as in the headers
    std::vector<LmsState> end_state; // per frame and channel, after decoding
};

// Decodes an encoded stream frame by frame as a player does, each frame
// into a fresh record, checking the layout on the way.
StreamCheck decode_stream(const Bytes& bytes, uint32_t samples, uint32_t channels)
{
    StreamCheck out;
    StreamInfo info{};
    EXPECT_EQ(probe_stream(bytes.data(), &info), STREAM_HEADER_BYTES);
    EXPECT_EQ(info.channels, channels);
    EXPECT_EQ(info.sample_rate, RATE);
    EXPECT_EQ(info.samples_per_channel, samples);
    const uint32_t frames = (samples + FRAME_SAMPLES - 1) / FRAME_SAMPLES;
    std::vector<int16_t> pcm(FRAME_SAMPLES * channels);
    size_t offset = STREAM_HEADER_BYTES;
    for (uint32_t k = 0; k < frames; ++k) {
        const bool last = k + 1 == frames;
        const uint32_t n = last ? samples - k * FRAME_SAMPLES : FRAME_SAMPLES;
        const uint32_t size = frame_size_for(channels, n);
        if (!last) {
            EXPECT_EQ(size, max_frame_size(channels));
        }
        EXPECT_EQ(offset, STREAM_HEADER_BYTES + size_t{k} * max_frame_size(channels));
        EXPECT_EQ(be(bytes, offset, 1), channels);
        EXPECT_EQ(be(bytes, offset + 1, 3), RATE);
        EXPECT_EQ(be(bytes, offset + 4, 2), n);
        EXPECT_EQ(be(bytes, offset + 6, 2), size);
        for (uint32_t c = 0; c < channels; ++c) {
            LmsState stored;
            for (int i = 0; i < 4; ++i) {
                stored.history[i] = static_cast<int16_t>(be(bytes, offset + 8 + 16 * c + 2 * i, 2));
                stored.weights[i] =
                    static_cast<int16_t>(be(bytes, offset + 16 + 16 * c + 2 * i, 2));
            }
            out.stored.push_back(stored);
        }
        StreamInfo fresh{};
        fresh.channels = channels;
        fresh.sample_rate = RATE;
        uint32_t got = 0;
        const uint32_t chunk = static_cast<uint32_t>(
            std::min<size_t>(bytes.size() - offset, max_frame_size(channels)));
        EXPECT_EQ(decode_frame(bytes.data() + offset, chunk, &fresh, pcm.data(), &got), size);
        EXPECT_EQ(got, n);
        out.decoded.insert(out.decoded.end(), pcm.begin(), pcm.begin() + size_t{n} * channels);
        for (uint32_t c = 0; c < channels; ++c)
            out.end_state.push_back(fresh.lms[c]);
        offset += size;
    }
    EXPECT_EQ(offset, bytes.size());
    return out;
}

// Signals where samples clamp and scale factors tie, beyond make_signal's:
// interleaved stereo, FRAME_SAMPLES * 2 + 13 sample frames.
struct HardSignal {
    const char* name;
    std::vector<int16_t> pcm;
};

constexpr uint32_t HARD_FRAMES = 2 * FRAME_SAMPLES + 13;

std::vector<HardSignal> hard_signals()
{
    const size_t n = size_t{HARD_FRAMES} * 2;
    std::vector<HardSignal> out;
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 16;
    };
    std::vector<int16_t> noise(n), rails(n), impulses(n, 0), alternating(n), clipped(n), sine(n);
    for (size_t i = 0; i < n; ++i) {
        noise[i] = static_cast<int16_t>(next()); // every value, the rails included
        rails[i] = next() & 1 ? 32767 : -32768;
        alternating[i] = (i / 2) % 2 ? -32768 : 32767;
        const double t = static_cast<double>(i / 2);
        clipped[i] =
            static_cast<int16_t>(std::clamp(400000.0 * std::sin(t * 0.05), -32768.0, 32767.0));
        sine[i] = static_cast<int16_t>(std::lround(32767.0 * std::sin(t * 0.9)));
    }
    for (size_t i = 0; i < n; i += 2 * 7) {
        impulses[i] = 32767;
        impulses[i + 1] = -32768;
    }
    out.push_back({"FullScaleNoise", noise});
    out.push_back({"RandomRails", rails});
    out.push_back({"ImpulseTrain", impulses});
    out.push_back({"NyquistSquare", alternating});
    out.push_back({"HardClippedSine", clipped});
    out.push_back({"FullScaleSine0.9", sine});
    return out;
}

// Squared error of each channel of interleaved `recon` against `pcm`.
std::vector<int64_t> channel_errors(const int16_t* pcm, const int16_t* recon, size_t frames,
                                    uint32_t channels)
{
    std::vector<int64_t> errors(channels, 0);
    for (size_t i = 0; i < frames * channels; ++i) {
        const int64_t d = int64_t{pcm[i]} - recon[i];
        errors[i % channels] += d * d;
    }
    return errors;
}

} // namespace

// ---- encode -> decode agreement ----------------------------------------

struct AgreementCase {
    Signal signal;
    uint32_t channels;
};

class EncoderAgreement : public testing::TestWithParam<AgreementCase>
{
};

TEST_P(EncoderAgreement, DecoderYieldsTheEncodersReconstruction)
{
    const AgreementCase& test = GetParam();
    for (uint32_t samples :
         {1u, 19u, 20u, 21u, FRAME_SAMPLES, FRAME_SAMPLES + 1, 3 * FRAME_SAMPLES + 77}) {
        const std::vector<int16_t> pcm = make_signal(test.signal, samples, test.channels);
        Bytes exhaustive_bytes;
        for (EncoderSearch search : ALL_SEARCHES) {
            SCOPED_TRACE(std::to_string(samples) + " samples, " + search_name(search));
            Bytes bytes;
            std::vector<int16_t> recon;
            ASSERT_TRUE(encode_stream_with(pcm.data(), samples, test.channels, RATE, &bytes, &recon,
                                           search));
            ASSERT_EQ(recon.size(), pcm.size());
            const StreamCheck check = decode_stream(bytes, samples, test.channels);
            ASSERT_EQ(check.decoded.size(), recon.size());
            EXPECT_TRUE(check.decoded == recon);
            // Fast prunes only what cannot win: the exhaustive bytes.
            if (search == EncoderSearch::Exhaustive)
                exhaustive_bytes = bytes;
            if (search == EncoderSearch::Fast) {
                EXPECT_TRUE(bytes == exhaustive_bytes);
            }
            for (size_t k = 1; k * test.channels < check.stored.size(); ++k)
                for (uint32_t c = 0; c < test.channels; ++c) {
                    const LmsState& end = check.end_state[(k - 1) * test.channels + c];
                    const LmsState& next = check.stored[k * test.channels + c];
                    for (int i = 0; i < 4; ++i) {
                        if (search_chains_frames(search)) {
                            // Every frame continues from exactly the state the
                            // previous one ended in, as far as 16 bits hold it.
                            EXPECT_EQ(next.history[i], end.history[i]);
                            EXPECT_EQ(next.weights[i], std::clamp(end.weights[i], -32768, 32767));
                        } else {
                            // A frame on its own starts from the input before it.
                            const size_t at = (k * FRAME_SAMPLES - 4 + i) * test.channels + c;
                            EXPECT_EQ(next.history[i], pcm[at]);
                        }
                    }
                }
        }
    }
}

namespace
{

std::vector<AgreementCase> agreement_cases()
{
    std::vector<AgreementCase> cases;
    for (Signal signal : ALL_SIGNALS)
        for (uint32_t channels : {1u, 2u, 3u, 8u})
            cases.push_back({signal, channels});
    return cases;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Signals, EncoderAgreement, testing::ValuesIn(agreement_cases()),
                         [](const auto& info) {
                             return std::string(signal_name(info.param.signal)) + "_" +
                                    std::to_string(info.param.channels) + "ch";
                         });

TEST(FrameEncoder, StoresSaturatedStateAndContinuesFromIt)
{
    // A state beyond 16 bits, as a predictor that ran away would leave it:
    // stored wrapped, 100000 would turn into -31072.
    const LmsState wild{{0, -50, 20, 40000}, {100000, -100000, 32768, -32769}};
    const std::vector<int16_t> pcm = make_signal(Signal::Chirp, 100, 1);
    for (EncoderSearch search : ALL_SEARCHES) {
        SCOPED_TRACE(search_name(search));
        LmsState lms = wild;
        Bytes frame(frame_size_for(1, 100));
        std::vector<int16_t> recon(100);
        ASSERT_EQ(
            encode_frame_with(pcm.data(), 100, 1, RATE, &lms, frame.data(), recon.data(), search),
            frame.size());
        // The searches of the header keep the history and choose weights
        // of their own, from the given ones on.
        const int32_t stored_history[4] = {0, -50, 20, 32767};
        const int32_t stored_weights[4] = {32767, -32768, 32767, -32768};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(static_cast<int16_t>(be(frame, 8 + 2 * i, 2)), stored_history[i]);
            if (search_chains_frames(search)) {
                EXPECT_EQ(static_cast<int16_t>(be(frame, 16 + 2 * i, 2)), stored_weights[i]);
            }
        }
        StreamInfo info = stream_info(1, RATE);
        std::vector<int16_t> decoded(FRAME_SAMPLES);
        uint32_t n = 0;
        ASSERT_EQ(decode_frame(frame.data(), frame.size(), &info, decoded.data(), &n),
                  frame.size());
        decoded.resize(n);
        EXPECT_EQ(decoded, recon);
        EXPECT_EQ(std::memcmp(&info.lms[0], &lms, sizeof lms), 0); // both end alike
    }
}

TEST(FrameEncoder, FrameDependsOnlyOnItsInputs)
{
    // Re-encoding any frame on its own gives the same bytes: no hidden
    // state carries over between frames. The chained searches start from
    // the state the header holds; the others from the input alone, with
    // as much of the input before the frame as they read.
    const uint32_t samples = 4 * FRAME_SAMPLES;
    const std::vector<int16_t> pcm = make_signal(Signal::Music, samples, 2);
    for (EncoderSearch search : ALL_SEARCHES) {
        SCOPED_TRACE(search_name(search));
        Bytes bytes;
        ASSERT_TRUE(encode_stream_with(pcm.data(), samples, 2, RATE, &bytes, nullptr, search));
        const StreamCheck check = decode_stream(bytes, samples, 2);
        for (uint32_t k = 3; k > 0; --k) { // backwards: nothing to inherit
            LmsState lms[2] = {check.stored[2 * k], check.stored[2 * k + 1]};
            Bytes frame(max_frame_size(2));
            const int16_t* at_frame = pcm.data() + size_t{k} * FRAME_SAMPLES * 2;
            if (search_chains_frames(search))
                encode_frame_with(at_frame, FRAME_SAMPLES, 2, RATE, lms, frame.data(), nullptr,
                                  search);
            else
                encode_frames_with(at_frame, FRAME_CONTEXT, FRAME_SAMPLES, 2, RATE, search, lms,
                                   frame.data(), nullptr, nullptr);
            const size_t at = STREAM_HEADER_BYTES + size_t{k} * max_frame_size(2);
            EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bytes.begin() + at)) << k;
        }
    }
}

TEST(StreamEncoder, SameBytesForAnyThreadCountAndBlocking)
{
    // Frames coded on their own run side by side; neither the number of
    // threads nor where a caller cuts the input into blocks may show in
    // the bytes. Blocks end on frame boundaries and hand on the input
    // before them, as zebtool's reading loop does.
    // Noise: a state that any of the input before a frame went into shows
    // in its bytes; smoother signals can hide a missing sample.
    const uint32_t samples = 7 * FRAME_SAMPLES + 333;
    for (Signal signal : {Signal::Music, Signal::WhiteNoise})
        for (EncoderSearch search : {EncoderSearch::Refined, EncoderSearch::Best}) {
            SCOPED_TRACE(std::string(search_name(search)) + " " + signal_name(signal));
            const std::vector<int16_t> pcm = make_signal(signal, samples, 3);
            Bytes one;
            std::vector<int16_t> one_recon;
            ASSERT_TRUE(
                encode_stream_with(pcm.data(), samples, 3, RATE, &one, &one_recon, search, 1));
            for (uint32_t threads : {2u, 3u, 8u, 0u}) {
                Bytes many;
                std::vector<int16_t> recon;
                ASSERT_TRUE(encode_stream_with(pcm.data(), samples, 3, RATE, &many, &recon, search,
                                               threads));
                EXPECT_TRUE(many == one) << threads << " threads";
                EXPECT_TRUE(recon == one_recon) << threads << " threads";
            }
            for (uint32_t block_frames : {1u, 3u}) {
                Bytes blocked = stream_header(samples);
                LmsState lms[3];
                for (uint32_t at = 0; at < samples; at += block_frames * FRAME_SAMPLES) {
                    const uint32_t count = std::min(block_frames * FRAME_SAMPLES, samples - at);
                    Bytes block(size_t{block_frames} * max_frame_size(3));
                    const size_t size = encode_frames_with(
                        pcm.data() + size_t{at} * 3, std::min(at, FRAME_CONTEXT), count, 3, RATE,
                        search, lms, block.data(), nullptr, nullptr);
                    blocked.insert(blocked.end(), block.begin(), block.begin() + size);
                }
                EXPECT_TRUE(blocked == one) << block_frames << " frames a block";
            }
        }
}

TEST(FrameEncoder, RefusesWhatTheFormatCannotHold)
{
    struct Case {
        uint32_t samples, channels, rate;
    };
    const std::vector<int16_t> pcm(FRAME_SAMPLES * 9 + 9);
    std::vector<uint8_t> out(max_frame_size(9) + 64, 0xee);
    for (const Case& test : {Case{0, 1, RATE}, Case{FRAME_SAMPLES + 1, 1, RATE}, Case{20, 0, RATE},
                             Case{20, 9, RATE}, Case{20, 1, 0}, Case{20, 1, 0x1000000}}) {
        SCOPED_TRACE(std::to_string(test.samples) + " " + std::to_string(test.channels) + " " +
                     std::to_string(test.rate));
        LmsState lms[9];
        for (LmsState& state : lms)
            state = lms_initial_state();
        EXPECT_EQ(encode_frame_with(pcm.data(), test.samples, test.channels, test.rate, lms,
                                    out.data(), nullptr),
                  0u);
        Bytes stream;
        if (test.samples <= FRAME_SAMPLES) {
            EXPECT_FALSE(
                encode_stream_with(pcm.data(), test.samples, test.channels, test.rate, &stream));
        }
    }
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xee; }));
    // The largest legal values are fine.
    LmsState lms[8];
    for (LmsState& state : lms)
        state = lms_initial_state();
    EXPECT_EQ(encode_frame_with(pcm.data(), FRAME_SAMPLES, 8, 0xffffff, lms, out.data(), nullptr),
              max_frame_size(8));
}

// ---- quality ------------------------------------------------------------

struct QualityCase {
    Signal signal;
    uint32_t channels;
    double floor_db; // for the refined search; measured, with a margin
};

class EncoderQuality : public testing::TestWithParam<QualityCase>
{
};

TEST_P(EncoderQuality, ReachesItsFloorAndNeverTrailsExhaustive)
{
    const QualityCase& test = GetParam();
    const uint32_t samples = 6 * FRAME_SAMPLES;
    const std::vector<int16_t> pcm = make_signal(test.signal, samples, test.channels);
    double db[std::size(ALL_SEARCHES)];
    for (EncoderSearch search : ALL_SEARCHES) {
        std::vector<int16_t> recon;
        Bytes bytes;
        ASSERT_TRUE(
            encode_stream_with(pcm.data(), samples, test.channels, RATE, &bytes, &recon, search));
        db[static_cast<int>(search)] = snr_db(pcm, recon);
    }
    const double exhaustive = db[static_cast<int>(EncoderSearch::Exhaustive)];
    const double fast = db[static_cast<int>(EncoderSearch::Fast)];
    for (EncoderSearch search : {EncoderSearch::Refined, EncoderSearch::Best}) {
        const double searched = db[static_cast<int>(search)];
        EXPECT_GE(searched, test.floor_db) << search_name(search);
        EXPECT_GE(searched, exhaustive) << search_name(search);
    }
    EXPECT_EQ(fast, exhaustive); // the same bytes, so the same reconstruction
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EncoderQuality,
    testing::Values(QualityCase{Signal::Dc, 1, 55}, QualityCase{Signal::Sine, 1, 70},
                    QualityCase{Signal::Sine, 2, 58}, QualityCase{Signal::FullScaleSquare, 1, 10},
                    QualityCase{Signal::FullScaleSquare, 2, 10},
                    QualityCase{Signal::Clipping, 1, 50}, QualityCase{Signal::Clipping, 2, 48},
                    QualityCase{Signal::WhiteNoise, 1, 4.5},
                    QualityCase{Signal::WhiteNoise, 2, 4.5}, QualityCase{Signal::Chirp, 1, 68},
                    QualityCase{Signal::Chirp, 2, 63}, QualityCase{Signal::Music, 2, 42},
                    QualityCase{Signal::Music, 3, 42}),
    [](const auto& info) {
        return std::string(signal_name(info.param.signal)) + "_" +
               std::to_string(info.param.channels) + "ch";
    });

TEST(NearestLevel, IsTheExhaustiveRulesChoiceForEveryRowAndWant)
{
    // Every row, every want a sample can have near the levels, and the
    // farthest any prediction reaches: the nearest level must be the code
    // the exhaustive loop keeps (the lowest code on equal distance), and
    // the other the level on the far side of what is wanted, or the end
    // level's neighbour past the row's ends.
    std::vector<int32_t> wants;
    for (int32_t w = -40000; w <= 40000; ++w)
        wants.push_back(w);
    for (int32_t w : {-294912, -100000, 100000, 294912})
        wants.push_back(w);
    for (uint32_t s = 0; s < 16; ++s) {
        const int32_t* row = dequant_table[s];
        const int32_t* levels = ascending_rows().level[s];
        for (int32_t wanted : wants) {
            uint32_t code = 0;
            for (uint32_t c = 1; c < 8; ++c)
                if (std::abs(row[c] - wanted) < std::abs(row[code] - wanted))
                    code = c;
            const NearestPair pair = nearest_pair(levels, wanted);
            ASSERT_EQ(CODES_ASCENDING[pair.first], code) << "row " << s << " wanted " << wanted;
            ASSERT_EQ(std::abs(pair.first - pair.second), 1) << "row " << s << " wanted " << wanted;
            const int32_t low = std::min(pair.first, pair.second);
            const bool brackets = levels[low] < wanted && wanted <= levels[low + 1];
            const bool past_an_end =
                (low == 0 && wanted <= levels[0]) || (low == 6 && wanted > levels[7]);
            ASSERT_TRUE(brackets || past_an_end) << "row " << s << " wanted " << wanted;
        }
    }
}

TEST(FastSearchLanes, EveryLaneIsTheOneLaneSearch)
{
    // The four-lane kernel (and the eight-lane one, where AVX2 runs it)
    // keeps its own predictor step and nearest-level choice; each lane, in
    // every build the processor runs, must give
    // exactly greedy_try's word, cost and end state at its scale factor,
    // from ordinary, saturated and run-away states, on samples that reach
    // the rails, for partial slices and interleaved channels.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    using Kernel = void (*)(const int16_t*, uint32_t, uint32_t, const uint32_t*, const LmsState&,
                            SliceResult*);
    std::vector<std::pair<const char*, Kernel>> kernels = {{"dispatch", greedy4},
                                                           {"baseline", greedy4_baseline}};
#ifdef ZEB_ENCODER_SSE41
    if (greedy4_has_sse41())
        kernels.push_back({"sse4.1", greedy4_sse41});
#endif
    const std::vector<int16_t> music = make_signal(Signal::Music, 2000, 3);
    for (int round = 0; round < 3000; ++round) {
        LmsState start{};
        for (int i = 0; i < 4; ++i) {
            start.history[i] = static_cast<int16_t>(next() >> 16);
            switch (round % 4) {
            case 0: start.weights[i] = static_cast<int16_t>(next() >> 19); break; // near usual
            case 1: start.weights[i] = next() & 1 ? 32767 : -32768; break;        // saturated
            case 2: start.weights[i] = static_cast<int32_t>(next()); break;       // run away
            default: start.weights[i] = static_cast<int16_t>(next() >> 16); break;
            }
        }
        const uint32_t stride = round % 3 == 0 ? 3 : 1;
        const uint32_t count = 1 + next() % SLICE_SAMPLES;
        int16_t pcm[SLICE_SAMPLES * 3];
        for (uint32_t i = 0; i < SLICE_SAMPLES * 3; ++i)
            pcm[i] = round % 5 == 0 ? (next() & 1 ? 32767 : -32768)
                                    : music[(static_cast<size_t>(round) * 7 + i) % music.size()];
        const uint32_t low = next() % 13;
        const uint32_t scales[4] = {low, low + 1, low + 2, next() % 16};
#ifdef ZEB_ENCODER_SSE41
        if (greedy8_has_avx2()) {
            uint32_t eight[8];
            for (int j = 0; j < 8; ++j)
                eight[j] = j < 7 ? std::min(15u, low + j) : next() % 16;
            SliceResult lanes[8];
            greedy8_avx2(pcm, count, stride, eight, start, lanes);
            for (int lane = 0; lane < 8; ++lane) {
                SliceResult one{};
                ASSERT_TRUE(greedy_try(pcm, count, stride, eight[lane], start, INT64_MAX, &one));
                ASSERT_EQ(lanes[lane].word, one.word) << "avx2 round " << round;
                ASSERT_EQ(lanes[lane].cost, one.cost) << "avx2 round " << round;
                ASSERT_EQ(std::memcmp(&lanes[lane].end_state, &one.end_state, sizeof(LmsState)), 0)
                    << "avx2 round " << round;
            }
        }
#endif
        for (const auto& [name, kernel] : kernels) {
            SliceResult lanes[4];
            kernel(pcm, count, stride, scales, start, lanes);
            for (int lane = 0; lane < 4; ++lane) {
                SliceResult one{};
                ASSERT_TRUE(greedy_try(pcm, count, stride, scales[lane], start, INT64_MAX, &one));
                ASSERT_EQ(lanes[lane].word, one.word) << name << " round " << round;
                ASSERT_EQ(lanes[lane].cost, one.cost) << name << " round " << round;
                ASSERT_EQ(std::memcmp(&lanes[lane].end_state, &one.end_state, sizeof(LmsState)), 0)
                    << name << " round " << round;
            }
        }
    }
}

TEST(BeamLanes, EveryJobIsTheOneLaneBeam)
{
    // The sixteen-lane beam ranks its offers by compares between lanes and
    // keeps its paths as records to trace back; every job, in every build
    // the processor runs, must give exactly beam_ends_one_lane's end paths
    // (count, words, costs, end states), from ordinary, saturated and
    // run-away states, at bounds that drop paths mid-slice or every path,
    // on samples that reach the rails, for partial slices, interleaved
    // channels and fewer than four jobs.
    uint32_t seed = 777;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    using Kernel = void (*)(const int16_t*, uint32_t, uint32_t, const BeamJob*, int, BeamEnds*);
    std::vector<std::pair<const char*, Kernel>> kernels = {{"dispatch", beam_ends},
                                                           {"baseline", beam_ends_baseline}};
#ifdef ZEB_BEAM_X86
    if (beam_has_avx2())
        kernels.push_back({"avx2", beam_ends_avx2});
    if (beam_has_avx512())
        kernels.push_back({"avx512", beam_ends_avx512});
#endif
    const std::vector<int16_t> music = make_signal(Signal::Music, 2000, 3);
    int partial = 0, dropped = 0;
    for (int round = 0; round < 3000; ++round) {
        const uint32_t stride = round % 3 == 0 ? 3 : 1;
        const uint32_t count = round % 2 ? SLICE_SAMPLES : 1 + next() % SLICE_SAMPLES;
        int16_t pcm[SLICE_SAMPLES * 3];
        for (uint32_t i = 0; i < SLICE_SAMPLES * 3; ++i)
            pcm[i] = round % 5 == 0 ? (next() & 1 ? 32767 : -32768)
                                    : music[(static_cast<size_t>(round) * 7 + i) % music.size()];
        BeamJob jobs[4];
        const int n = round % 7 == 0 ? 1 + static_cast<int>(next() % 4) : 4;
        for (BeamJob& job : jobs) {
            for (int i = 0; i < 4; ++i) {
                job.start.history[i] = static_cast<int16_t>(next() >> 16);
                switch (round % 4) {
                case 0: job.start.weights[i] = static_cast<int16_t>(next() >> 19); break;
                case 1: job.start.weights[i] = next() & 1 ? 32767 : -32768; break;
                case 2: job.start.weights[i] = static_cast<int32_t>(next()); break;
                default: job.start.weights[i] = static_cast<int16_t>(next() >> 16); break;
                }
            }
            job.scale = next() % 16;
            job.shift = round % 3 == 1 ? next() % 16 : 0;
            // Half the time just past the cheapest end path with no bound,
            // or between it and the dearest: some paths dropped, others
            // kept.
            if (next() % 2) {
                BeamEnds free;
                beam_ends_one_lane(pcm, count, stride, {job.start, job.scale, INT64_MAX, job.shift},
                                   &free);
                const int last = next() % 2 ? 1 : free.count - 1;
                if (free.count > 1)
                    job.bound = (free.path[0].cost + free.path[last].cost) / 2;
            }
            // Bounds from none at all to past the limit the lanes hold.
            switch (next() % 4) {
            case 0: job.bound = INT64_MAX; break;
            case 1: job.bound = -1 + static_cast<int64_t>(next() % 3); break;
            default: job.bound = next() % (1u << (8 + next() % 20)); break;
            }
        }
        BeamEnds one[4];
        for (int j = 0; j < n; ++j) {
            beam_ends_one_lane(pcm, count, stride, jobs[j], &one[j]);
            partial += one[j].count > 0 && one[j].count < BEAM_WIDTH;
            dropped += one[j].count == 0;
        }
        for (const auto& [name, kernel] : kernels) {
            BeamEnds lanes[4];
            kernel(pcm, count, stride, jobs, n, lanes);
            for (int j = 0; j < n; ++j) {
                ASSERT_EQ(lanes[j].count, one[j].count) << name << " round " << round;
                for (int e = 0; e < one[j].count; ++e) {
                    const SliceResult& a = lanes[j].path[e];
                    const SliceResult& b = one[j].path[e];
                    ASSERT_EQ(a.word, b.word) << name << " round " << round << " end " << e;
                    ASSERT_EQ(a.cost, b.cost) << name << " round " << round << " end " << e;
                    ASSERT_EQ(std::memcmp(&a.end_state, &b.end_state, sizeof(LmsState)), 0)
                        << name << " round " << round << " end " << e;
                }
            }
        }
    }
    // The cases above are reached, not just possible.
    EXPECT_GT(partial, 0);
    EXPECT_GT(dropped, 100);
}

// The exhaustive search is the yardsticks': the library's own entry points
// refuse it rather than run anything else in its place, and through the
// yardsticks it writes what the fast search writes.
TEST(FastEncoder, TheExhaustiveSearchIsTheYardsticksAlone)
{
    const std::vector<int16_t> pcm = make_signal(Signal::Music, FRAME_SAMPLES + 30, 2);
    Bytes bytes;
    EXPECT_FALSE(encode_stream(pcm.data(), FRAME_SAMPLES + 30, 2, RATE, &bytes, nullptr,
                               EncoderSearch::Exhaustive));
    LmsState lms[2] = {lms_initial_state(), lms_initial_state()};
    Bytes frame(max_frame_size(2));
    EXPECT_EQ(encode_frame(pcm.data(), 30, 2, RATE, lms, frame.data(), nullptr,
                           EncoderSearch::Exhaustive),
              0u);
    EXPECT_EQ(encode_frames(pcm.data(), 0, 30, 2, RATE, EncoderSearch::Exhaustive, lms,
                            frame.data(), nullptr, nullptr),
              0u);
    Bytes exhaustive, fast;
    ASSERT_TRUE(encode_stream_with(pcm.data(), FRAME_SAMPLES + 30, 2, RATE, &exhaustive, nullptr,
                                   EncoderSearch::Exhaustive));
    ASSERT_TRUE(encode_stream(pcm.data(), FRAME_SAMPLES + 30, 2, RATE, &fast, nullptr,
                              EncoderSearch::Fast));
    EXPECT_EQ(exhaustive, fast);
}

TEST(FastEncoder, WritesTheExhaustiveBytesWhereSamplesClamp)
{
    // Pruning only skips scale factors that cannot win, ties included, and
    // codes are chosen before clamping as the exhaustive search does, so
    // the streams are the same byte for byte even on the rails.
    for (const HardSignal& signal : hard_signals()) {
        SCOPED_TRACE(signal.name);
        for (uint32_t channels : {1u, 2u}) {
            const uint32_t frames = HARD_FRAMES * 2 / channels;
            Bytes exhaustive, fast;
            ASSERT_TRUE(encode_stream_with(signal.pcm.data(), frames, channels, RATE, &exhaustive,
                                           nullptr, EncoderSearch::Exhaustive));
            ASSERT_TRUE(encode_stream_with(signal.pcm.data(), frames, channels, RATE, &fast,
                                           nullptr, EncoderSearch::Fast));
            EXPECT_TRUE(exhaustive == fast) << channels << " channels";
        }
    }
}

TEST(FastEncoder, WritesTheExhaustiveBytesFromRunAwayStates)
{
    // Predictor states far from any the initial one leads to: large and
    // saturated weights make nearly every sample clamp at first.
    const std::vector<int16_t> music = make_signal(Signal::Music, 200, 1);
    const std::vector<int16_t> noise = make_signal(Signal::WhiteNoise, 200, 1, 7);
    uint32_t seed = 99;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int16_t>(seed >> 16);
    };
    for (int round = 0; round < 200; ++round) {
        LmsState start{};
        for (int i = 0; i < 4; ++i) {
            start.history[i] = next();
            start.weights[i] = round % 4 == 0 ? (next() < 0 ? -32768 : 32767) : next();
        }
        const std::vector<int16_t>& pcm = round % 2 ? noise : music;
        LmsState lms_exhaustive = start, lms_fast = start;
        Bytes exhaustive(frame_size_for(1, 200)), fast(frame_size_for(1, 200));
        encode_frame_with(pcm.data(), 200, 1, RATE, &lms_exhaustive, exhaustive.data(), nullptr,
                          EncoderSearch::Exhaustive);
        encode_frame_with(pcm.data(), 200, 1, RATE, &lms_fast, fast.data(), nullptr,
                          EncoderSearch::Fast);
        EXPECT_TRUE(exhaustive == fast) << round;
        EXPECT_EQ(std::memcmp(&lms_exhaustive, &lms_fast, sizeof(LmsState)), 0) << round;
    }
}

TEST(EncoderQuality, SearchesNeverTrailExhaustivePerFrameAndChannel)
{
    // The header search starts with the plain coding from the given state
    // and only takes what beats it: from the state a frame starts in, no
    // channel of a Refined or Best frame has more squared error than
    // Exhaustive's.
    std::vector<HardSignal> signals = hard_signals();
    for (Signal signal : ALL_SIGNALS)
        signals.push_back({signal_name(signal), make_signal(signal, HARD_FRAMES, 2)});
    for (const HardSignal& signal : signals) {
        SCOPED_TRACE(signal.name);
        Bytes bytes;
        ASSERT_TRUE(encode_stream_with(signal.pcm.data(), HARD_FRAMES, 2, RATE, &bytes, nullptr,
                                       EncoderSearch::Refined));
        const StreamCheck check = decode_stream(bytes, HARD_FRAMES, 2);
        for (uint32_t k = 0; k * FRAME_SAMPLES < HARD_FRAMES; ++k) {
            const uint32_t n = std::min(FRAME_SAMPLES, HARD_FRAMES - k * FRAME_SAMPLES);
            const int16_t* pcm = signal.pcm.data() + size_t{k} * FRAME_SAMPLES * 2;
            std::vector<int64_t> errors[3];
            const EncoderSearch searches[3] = {EncoderSearch::Exhaustive, EncoderSearch::Refined,
                                               EncoderSearch::Best};
            for (int s = 0; s < 3; ++s) {
                LmsState lms[2] = {check.stored[2 * k], check.stored[2 * k + 1]};
                Bytes frame(max_frame_size(2));
                std::vector<int16_t> recon(size_t{n} * 2);
                ASSERT_GT(encode_frame_with(pcm, n, 2, RATE, lms, frame.data(), recon.data(),
                                            searches[s]),
                          0u);
                errors[s] = channel_errors(pcm, recon.data(), n, 2);
            }
            for (int s = 1; s < 3; ++s)
                for (uint32_t c = 0; c < 2; ++c) {
                    EXPECT_LE(errors[s][c], errors[0][c])
                        << search_name(searches[s]) << " frame " << k << " channel " << c;
                }
        }
    }
}

TEST(EncoderQuality, SearchesNeverTrailFastWithinAFrame)
{
    // Within one frame the searches keep, channel by channel, the better of
    // their own coding and the fast one. An impulse train is where choices
    // that win slice by slice can come out behind over the frame.
    std::vector<std::vector<int16_t>> signals;
    for (Signal signal : ALL_SIGNALS)
        signals.push_back(make_signal(signal, FRAME_SAMPLES, 2));
    std::vector<int16_t> impulses(FRAME_SAMPLES * 2, 0);
    for (size_t i = 0; i < impulses.size(); i += 6)
        impulses[i] = impulses[i + 1] = 32767;
    signals.push_back(impulses);
    for (const std::vector<int16_t>& pcm : signals) {
        std::vector<int16_t> fast, refined, best;
        Bytes bytes;
        ASSERT_TRUE(encode_stream_with(pcm.data(), FRAME_SAMPLES, 2, RATE, &bytes, &fast,
                                       EncoderSearch::Fast));
        ASSERT_TRUE(encode_stream_with(pcm.data(), FRAME_SAMPLES, 2, RATE, &bytes, &refined,
                                       EncoderSearch::Refined));
        ASSERT_TRUE(encode_stream_with(pcm.data(), FRAME_SAMPLES, 2, RATE, &bytes, &best,
                                       EncoderSearch::Best));
        EXPECT_GE(snr_db(pcm, refined), snr_db(pcm, fast)) << &pcm - signals.data();
        EXPECT_GE(snr_db(pcm, best), snr_db(pcm, fast)) << &pcm - signals.data();
    }
}

TEST(EncoderQuality, SilenceStaysWithinOneStep)
{
    // No residual is 0, so silence cannot come back exactly; the smallest
    // residuals are +-1.
    const std::vector<int16_t> pcm = make_signal(Signal::Silence, 2 * FRAME_SAMPLES + 7, 2);
    std::vector<int16_t> recon;
    encode_pcm(pcm, 2, RATE, &recon);
    ASSERT_EQ(recon.size(), pcm.size());
    for (int16_t sample : recon)
        ASSERT_LE(std::abs(sample), 1);
}

// ---- header weights -----------------------------------------------------

// Squared error of predicting x[i] from the four samples before it, as
// the decoder's predictor computes it.
double prediction_error(const std::vector<int16_t>& x, const int32_t weights[4])
{
    double error = 0;
    for (size_t i = 4; i < x.size(); ++i) {
        LmsState state{{x[i - 4], x[i - 3], x[i - 2], x[i - 1]},
                       {weights[0], weights[1], weights[2], weights[3]}};
        const double miss = x[i] - lms_predict(&state);
        error += miss * miss;
    }
    return error;
}

TEST(WeightFit, PredictsAsWellAsThePredictorBehindASignal)
{
    // Signals made by a known 4-tap predictor (oldest tap first) plus a
    // little noise: the fitted weights must predict them at least as well
    // as that predictor's own taps do, and better than the initial weights.
    // (The taps themselves need not come back: with strongly
    // correlated history several sets predict alike.)
    struct Case {
        const char* name;
        double taps[4];
    };
    const Case cases[] = {
        {"Resonance", {0, 0, -0.9, 1.8}},
        {"FourTaps", {-0.2, 0.3, -0.5, 1.2}},
        {"Alternating", {0, 0, 0, -0.7}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<int16_t> x(FRAME_SAMPLES + 4);
        uint32_t seed = 7;
        double past[4] = {0, 0, 0, 0};
        for (int16_t& sample : x) {
            seed = seed * 1664525u + 1013904223u;
            double value = static_cast<double>(static_cast<int32_t>(seed >> 16) - 32768) / 256;
            for (int i = 0; i < 4; ++i)
                value += test.taps[i] * past[i];
            sample = static_cast<int16_t>(std::clamp(std::lround(value), -32768l, 32767l));
            std::copy(past + 1, past + 4, past);
            past[3] = sample;
        }
        const int32_t history[4] = {x[0], x[1], x[2], x[3]};
        int32_t weights[4];
        ASSERT_TRUE(fit_weights(x.data() + 4, x.data() + 4, FRAME_SAMPLES, 1, history, weights));
        int32_t truth[4];
        for (int i = 0; i < 4; ++i)
            truth[i] = static_cast<int32_t>(std::lround(test.taps[i] * 8192));
        const LmsState initial = lms_initial_state();
        EXPECT_LE(prediction_error(x, weights), prediction_error(x, truth) * 1.01);
        EXPECT_LT(prediction_error(x, weights), prediction_error(x, initial.weights));
    }
}

TEST(WeightFit, RefusesWhatDeterminesNoPredictorAndSaturatesTheRest)
{
    int32_t weights[4] = {1, 2, 3, 4};
    const int32_t silent[4] = {0, 0, 0, 0};
    const std::vector<int16_t> silence(FRAME_SAMPLES, 0);
    EXPECT_FALSE(fit_weights(silence.data(), silence.data(), FRAME_SAMPLES, 1, silent, weights));
    const std::vector<int16_t> music = make_signal(Signal::Music, 7, 1);
    EXPECT_FALSE(fit_weights(music.data(), music.data(), 7, 1, silent, weights)) << "too few";
    EXPECT_EQ(weights[0], 1) << "a refusal leaves the weights alone";
    // A target five times its context wants taps beyond 16 bits: they
    // saturate, never wrap.
    std::vector<int16_t> context(FRAME_SAMPLES), target(FRAME_SAMPLES);
    for (uint32_t i = 0; i < FRAME_SAMPLES; ++i) {
        context[i] = static_cast<int16_t>(i % 2 ? 3000 : -3000);
        target[i] = static_cast<int16_t>(i % 2 ? -15000 : 15000);
    }
    const int32_t before[4] = {3000, -3000, 3000, -3000};
    ASSERT_TRUE(fit_weights(target.data(), context.data(), FRAME_SAMPLES, 1, before, weights));
    for (int32_t weight : weights) {
        EXPECT_GE(weight, -32768);
        EXPECT_LE(weight, 32767);
    }
    EXPECT_TRUE(std::find(weights, weights + 4, -32768) != weights + 4 ||
                std::find(weights, weights + 4, 32767) != weights + 4);
}
