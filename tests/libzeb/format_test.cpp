/*
 * Checks the decoding side of the codec: the residual table, the predictor's predict and adapt
 * steps, whole frames, the byte layout of both headers, and the probe of a stream's first bytes.
 * Frame tests mostly build their bytes with the support helpers and pass them through decode(),
 * which hands decode_frame a prefilled, oversized output and its own copy of the StreamInfo. They
 * then compare the byte count, the samples and the predictor states left in that copy. Expected
 * values are worked out here by other means, such as floating point or 64-bit sums, so a shared
 * mistake is less likely to pass. Bad input runs as parameterised cases, one per reason to refuse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libzeb/common/headers.h"
#include "libzeb/common/probe.h"
#include "libzeb/decode/frame_decoder.h"
#include "libzeb/yardsticks/frame_decoder_reference.h"
#include "tests/support/stream_builder.h"

namespace
{

// Rate the frame builders below use unless a case needs another one, and the rate passed to
// encode_pcm.
constexpr uint32_t RATE = 44100;
// Fill value for output buffers. Tests read "still this value" as "not written", so a decoded
// sample that happened to equal it would be taken for an unwritten one.
constexpr int16_t UNTOUCHED = 0x5a5a;

// A recognisable predictor state, so a test can tell whether it was
// overwritten.
StreamInfo with_marked_states(StreamInfo info)
{
    // Fills all MAX_CHANNELS entries, including those beyond info.channels, so a write to an
    // unused channel shows too. The stride of 8 with i below 4 gives each history value its own
    // number: channel 0 holds 1000 to 1003, channel 1 holds 1008 to 1011.
    for (uint32_t c = 0; c < MAX_CHANNELS; ++c)
        for (int i = 0; i < 4; ++i) {
            info.lms[c].history[i] = 1000 + static_cast<int32_t>(c * 8 + i);
            info.lms[c].weights[i] = -2000 - static_cast<int32_t>(c * 8 + i);
        }
    return info;
}

bool same_states(const StreamInfo& a, const StreamInfo& b)
{
    // Compares the whole array, not just the channels in use. The other fields of StreamInfo are
    // left out of the comparison.
    return std::memcmp(a.lms, b.lms, sizeof a.lms) == 0;
}

// The predictor worked out in 64-bit arithmetic and reduced modulo 2^32 at
// the end, which is what 32-bit wrap-around amounts to.
int32_t model_predict(const LmsState& state)
{
    // The true sum must fit in 64 bits. Two 32-bit extremes multiply to about 2^62, so four such
    // products of one sign would overflow; a new case with full-range values needs signs that
    // cancel along the way.
    int64_t sum = 0;
    for (int i = 0; i < 4; ++i)
        sum += static_cast<int64_t>(state.history[i]) * state.weights[i];
    // The mask keeps the low 32 bits as a value from 0 to 2^32 - 1; the next line maps the upper
    // half to negatives, so 0xfffffffd becomes -3.
    const int64_t low = sum & 0xffffffff;
    const int64_t as_signed = low >= (int64_t{1} << 31) ? low - (int64_t{1} << 32) : low;
    // A 32-bit value and its division by a power of two are exact in a double, so only floor
    // rounds, and it rounds down: -3 / 8192 gives -1, as an arithmetic shift by 13 would, where
    // integer division would give 0.
    return static_cast<int32_t>(std::floor(static_cast<double>(as_signed) / 8192.0));
}

// What one decode_frame call returned and wrote: bytes consumed, samples per channel, the output
// buffer with its untouched rest, and the record after the call.
struct Decoded {
    uint32_t used;
    uint32_t frames;
    std::vector<int16_t> pcm;
    StreamInfo info;
};

// The size offered is separate from bytes.size(), so a test can offer less than the buffer holds.
// info comes by value, which leaves the caller's record free to serve as the "before" side of a
// comparison.
Decoded decode(const Bytes& bytes, StreamInfo info, uint32_t size)
{
    // 12345 is a frame count no test expects, so a decoder that forgets to store the count, even a
    // 0, is caught. The 64 extra samples past the largest frame stay UNTOUCHED unless the decoder
    // writes too far.
    Decoded out{0, 12345, std::vector<int16_t>(FRAME_SAMPLES * MAX_CHANNELS + 64, UNTOUCHED), info};
    out.used = decode_frame(bytes.data(), size, &out.info, out.pcm.data(), &out.frames);
    return out;
}

Decoded decode(const Bytes& bytes, StreamInfo info)
{
    return decode(bytes, info, static_cast<uint32_t>(bytes.size()));
}

} // namespace

TEST(DequantTable, EveryEntryFollowsTheRule)
{
    // Codes come in pairs of equal size and opposite sign, so code ^ 1 negates a residual. The
    // clamping test relies on this.
    const double multipliers[8] = {0.75, -0.75, 2.5, -2.5, 4.5, -4.5, 7, -7};
    for (int s = 0; s < 16; ++s) {
        // std::round rounds halves away from zero.
        const double scale = std::round(std::pow(static_cast<double>(s + 1), 2.75));
        // The scale is rounded before it is multiplied, and the product is rounded again. Row 1:
        // 2^2.75 is about 6.73, so the scale is 7; code 0 gives 5.25, stored as 5, and codes 2 and
        // 3 give 17.5 and -17.5, stored as 18 and -18.
        for (int code = 0; code < 8; ++code)
            EXPECT_EQ(dequant_table[s][code],
                      static_cast<int32_t>(std::round(scale * multipliers[code])))
                << "row " << s << " code " << code;
    }
}

TEST(FrameDecoder, WorkedExample)
{
    StreamInfo info = stream_info(1);
    // The prediction is (100 * -8192 + 200 * 16384) / 8192 = 300. Row 0, code 0 of the table is
    // round(0.75) = 1, so the sample is 301.
    const LmsState start{{0, 0, 100, 200}, {0, 0, -(1 << 13), 1 << 14}};
    const Bytes frame =
        build_frame({.samples = 1, .states = {start}, .slices = {slice_word(0, {0})}});
    int16_t pcm[FRAME_SAMPLES];
    uint32_t n = 0;
    // 8 header bytes, 16 for one channel's state and 8 for one slice make 32.
    ASSERT_EQ(decode_frame(frame.data(), frame.size(), &info, pcm, &n), 32u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(pcm[0], 301);
    // The history drops its oldest value and takes the sample at the end. The weights stay as they
    // were because a residual of 1 shifted right by 4 is a step of 0.
    const LmsState expected{{0, 100, 200, 301}, {0, 0, -(1 << 13), 1 << 14}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(info.lms[0].history[i], expected.history[i]);
        EXPECT_EQ(info.lms[0].weights[i], expected.weights[i]);
    }
}

// Prediction 32000 (or -32000) plus the largest residual of the same sign
// overshoots the rail; the second sample, pulled back by the largest
// residual of the other sign, shows whether the clamped value or the
// overshoot entered the history.
TEST(FrameDecoder, ClampsAtBothRailsAndFeedsTheClampedValueOn)
{
    struct Case {
        int32_t last;
        uint32_t code;
        int16_t rail;
    };
    // Row 15 has scale 16^2.75 = 2048, so codes 6 and 7 give 14336 and -14336. First case: 32000 +
    // 14336 = 46336, clamped to 32767.
    for (const Case& test : {Case{32000, 6, 32767}, Case{-32000, 7, -32768}}) {
        SCOPED_TRACE(test.rail);
        // Only the newest history value has a weight, and 1 << 13 is 1.0 in the predictor's scale,
        // so the first prediction equals test.last.
        const LmsState start{{0, 0, 0, test.last}, {0, 0, 0, 1 << 13}};
        const Bytes frame = build_frame({.samples = 2,
                                         .states = {start},
                                         .slices = {slice_word(15, {test.code, test.code ^ 1})}});
        const Decoded out = decode(frame, stream_info(1));
        ASSERT_EQ(out.frames, 2u);
        EXPECT_EQ(out.pcm[0], test.rail);

        const int32_t residual = dequant_table[15][test.code];
        LmsState clamped = start;
        LmsState unclamped = start;
        // Repeats the weight step of the first sample by hand. The signs come from the history
        // before it moves on, and the residual enters in full, not cut down by the clamp: 14336 >>
        // 4 = 896.
        for (int i = 0; i < 4; ++i) {
            const int32_t step = start.history[i] < 0 ? -(residual >> 4) : residual >> 4;
            clamped.weights[i] += step;
            unclamped.weights[i] += step;
        }
        clamped.history[2] = unclamped.history[2] = test.last;
        clamped.history[3] = test.rail;
        unclamped.history[3] = test.last + residual;
        const int32_t from_clamped = model_predict(clamped) + dequant_table[15][test.code ^ 1];
        const int32_t from_unclamped = model_predict(unclamped) + dequant_table[15][test.code ^ 1];
        const auto to16 = [](int32_t v) {
            return static_cast<int16_t>(std::clamp(v, -32768, 32767));
        };
        // For the positive rail the clamped history predicts 39850, giving 25514 after the
        // residual of -14336; the unclamped one predicts 54904, giving 40568, which clamps to
        // 32767. If a changed case made both equal, the check below would prove nothing.
        ASSERT_NE(to16(from_clamped), to16(from_unclamped)); // the case tells them apart
        EXPECT_EQ(out.pcm[1], to16(from_clamped));
        // The first sample sits at index 2 because the second one has since moved it down from
        // index 3.
        EXPECT_EQ(out.info.lms[0].history[2], test.rail);
    }
}

// One input the decoder must turn down. info is what the caller expects of the stream, bytes is
// what it hands over; name becomes the test's suffix.
struct Refusal {
    std::string name;
    StreamInfo info;
    Bytes bytes;
    int64_t size; // bytes offered; -1 means all of them
};

class DecodeRefusal : public testing::TestWithParam<Refusal>
{
};

TEST_P(DecodeRefusal, ReturnsZeroWritesNothingKeepsStates)
{
    const Refusal& test = GetParam();
    const StreamInfo before = with_marked_states(test.info);
    // Taken from test.bytes before the padding below, so the added bytes never count as offered.
    // This keeps the Empty case at size 0 while the pointer passed is still a real one.
    const uint32_t size = test.size >= 0 ? static_cast<uint32_t>(test.size)
                                         : static_cast<uint32_t>(test.bytes.size());
    Bytes bytes = test.bytes;
    bytes.resize(std::max<size_t>(bytes.size(), 16)); // never read, but never out of bounds
    const Decoded out = decode(bytes, before, size);
    EXPECT_EQ(out.used, 0u);
    EXPECT_EQ(out.frames, 0u);
    EXPECT_TRUE(same_states(out.info, before));
    for (int16_t sample : out.pcm)
        ASSERT_EQ(sample, UNTOUCHED);
    // The plain decoder and the measuring of a pass refuse it alike.
    StreamInfo plain = before;
    std::vector<int16_t> pcm(FRAME_SAMPLES * MAX_CHANNELS, UNTOUCHED);
    // Preset to a wrong count again, so the 0 checked below must have been stored by the call.
    uint32_t frames = 12345;
    EXPECT_EQ(decode_frame_reference(bytes.data(), size, &plain, pcm.data(), &frames), 0u);
    EXPECT_EQ(frames, 0u);
    EXPECT_TRUE(same_states(plain, before));
    EXPECT_EQ(frame_yield(bytes.data(), size, &before), 0u);
}

namespace
{

// A frame with no states or slices of its own set, for tests that care about the header and the
// lengths. size is the value to state in the header, which may contradict the samples; -1 leaves
// it to the builder.
Bytes frame_of(uint32_t channels, uint32_t samples, int64_t size = -1, uint32_t rate = RATE)
{
    FrameSpec spec;
    spec.channels = channels;
    spec.sample_rate = rate;
    spec.samples = samples;
    spec.size = size;
    return build_frame(spec);
}

std::vector<Refusal> refusals()
{
    // Cases with a matching frame and record isolate the lengths; the "Differs" cases break one
    // agreement each. For example, a mono frame of 40 samples takes 8 + 16 + 2 * 8 = 40 bytes,
    // exactly a header plus two states, so a length check alone would not reject it for a stereo
    // record. In PartialGroupPastStatedSize, 64 bytes leave three slices, or 60 codes, enough for
    // 42 samples by count, yet 21 samples need two slices in each channel, four in all.
    // NineChannels agrees on both sides, so the count itself must be refused.
    std::vector<Refusal> cases = {
        {"Empty", stream_info(1), {}, 0},
        {"ShorterThanStatesMono", stream_info(1), frame_of(1, 0), 8 + 16 - 1},
        {"ShorterThanStatesStereo", stream_info(2), frame_of(2, 0), 8 + 32 - 1},
        {"OnlyTheHeader", stream_info(2), frame_of(2, 20), 8},
        {"ChannelCountDiffers", stream_info(1), frame_of(2, 20), -1},
        {"ChannelCountDiffersOtherWay", stream_info(2), frame_of(1, 40), -1},
        {"SampleRateDiffers", stream_info(1, 48000), frame_of(1, 20), -1},
        {"StatedSizeBeyondBuffer", stream_info(1), frame_of(1, 20, frame_size_for(1, 20) + 1), -1},
        {"StatedSizeBeyondOfferedSize", stream_info(1), frame_of(1, 20), frame_size_for(1, 20) - 1},
        // n * channels beyond what the stated size holds in slices.
        {"SamplesNeedMoreSlicesThanStated", stream_info(1), frame_of(1, 20, 8 + 16), -1},
        // Within the sample bound, but a partial group needs one more slice
        // per channel than the stated size leaves room for.
        {"PartialGroupPastStatedSize", stream_info(2), frame_of(2, 21, frame_size_for(2, 20) + 8),
         -1},
        {"FullFrameOneSliceShort", stream_info(1),
         frame_of(1, FRAME_SAMPLES, max_frame_size(1) - 8), -1},
        {"NineChannels", stream_info(9), frame_of(9, 20), -1},
    };
    // Enough bytes in the buffer, but the size offered stops short.
    cases.push_back({"SizeArgumentBelowStates", stream_info(1), frame_of(1, 20), 23});
    return cases;
}

} // namespace

// GoogleTest needs these names to be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeRefusal, testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

TEST(FrameDecoder, EmptyFrameLoadsStatesAndDecodesNothing)
{
    for (uint32_t channels : {1u, 2u, 8u}) {
        SCOPED_TRACE(channels);
        FrameSpec spec;
        spec.channels = channels;
        // State values travel as 16-bit numbers, 8 to a channel, hence 16 bytes. The set includes
        // both 16-bit extremes and negatives, so a lost sign on widening to 32 bits shows, and
        // varies with c, so swapped channels show.
        for (uint32_t c = 0; c < channels; ++c)
            spec.states.push_back(LmsState{{static_cast<int32_t>(c), -5, 7, -32768},
                                           {32767, -1, static_cast<int32_t>(c) * 100, 0}});
        const Bytes frame = build_frame(spec);
        ASSERT_EQ(frame.size(), 8 + 16 * channels);
        const Decoded out = decode(frame, with_marked_states(stream_info(channels)));
        EXPECT_EQ(out.used, 8 + 16 * channels);
        EXPECT_EQ(out.frames, 0u);
        for (uint32_t c = 0; c < channels; ++c)
            EXPECT_EQ(std::memcmp(&out.info.lms[c], &spec.states[c], sizeof(LmsState)), 0);
        for (int16_t sample : out.pcm)
            ASSERT_EQ(sample, UNTOUCHED);
    }
}

TEST(FrameDecoder, PartialLastGroupUsesOnlyItsFirstCodes)
{
    // n = 25 in stereo: two slices per channel; of the second ones only the
    // first 5 codes count, so filling the other 15 differently changes
    // nothing.
    const LmsState start{{10, -20, 30, -40}, {100, -200, 3000, 6000}};
    FrameSpec plain;
    plain.channels = 2;
    plain.samples = 25;
    plain.states = {start, start};
    // Slices go group by group, channel by channel within a group: entries 0 and 1 hold samples 0
    // to 19 of the two channels, entries 2 and 3 hold samples 20 to 24.
    plain.slices = {slice_word(3, {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3}),
                    slice_word(5, {7, 6, 5, 4, 3, 2, 1, 0}), slice_word(2, {2, 4, 6, 1, 3}),
                    slice_word(4, {5, 4, 3, 2, 1})};
    FrameSpec noisy = plain;
    noisy.slices[2] = slice_word(2, {2, 4, 6, 1, 3, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
    noisy.slices[3] = slice_word(4, {5, 4, 3, 2, 1, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6});

    const Decoded a = decode(build_frame(plain), stream_info(2));
    const Decoded b = decode(build_frame(noisy), stream_info(2));
    EXPECT_EQ(a.used, 8u + 32 + 4 * 8);
    EXPECT_EQ(a.frames, 25u);
    EXPECT_EQ(a.pcm, b.pcm);
    // The spare codes must not reach the predictor either: matching output alone would not show
    // that they had moved the states after the last sample.
    EXPECT_TRUE(same_states(a.info, b.info));
    for (size_t i = 0; i < a.pcm.size(); ++i)
        ASSERT_EQ(a.pcm[i] == UNTOUCHED, i >= 50) << i; // exactly 25 x 2 samples written

    // The codes that do count: a different 5th code of the second group
    // changes the output.
    FrameSpec changed = plain;
    // Code 3 becomes code 2, which turns the last residual of channel 0 from -53 to 53 (row 2 has
    // scale 21, and 21 * 2.5 = 52.5).
    changed.slices[2] = slice_word(2, {2, 4, 6, 1, 2});
    EXPECT_NE(decode(build_frame(changed), stream_info(2)).pcm, a.pcm);
}

TEST(FrameDecoder, BytesAfterTheFrameChangeNothing)
{
    const Bytes pcm_source = encode_pcm(make_signal(Signal::Chirp, 300, 2), 2, RATE);
    // Drops the stream header, as decode_frame starts at a frame header. The ASSERT on alone.used
    // below confirms that the 300 samples made a single frame.
    const Bytes frame(pcm_source.begin() + STREAM_HEADER_BYTES, pcm_source.end());
    const Decoded alone = decode(frame, stream_info(2));
    ASSERT_EQ(alone.used, frame.size());
    // The last tail is a second valid frame, so a decoder that ran on past the stated size would
    // find more to decode.
    for (const Bytes& tail : {Bytes(1, 0xff), Bytes(1000, 0), Bytes(frame)}) {
        const Decoded longer = decode(concat({frame, tail}), stream_info(2));
        EXPECT_EQ(longer.used, alone.used);
        EXPECT_EQ(longer.frames, alone.frames);
        EXPECT_EQ(longer.pcm, alone.pcm);
        EXPECT_TRUE(same_states(longer.info, alone.info));
    }
}

TEST(FrameDecoder, OutputDoesNotDependOnEarlierFrames)
{
    const Bytes bytes = encode_pcm(make_signal(Signal::Music, 3 * FRAME_SAMPLES, 2), 2, RATE);
    const uint32_t full = max_frame_size(2);
    // The first two frames are full, so each takes exactly max_frame_size(2) bytes and the third
    // starts 2 * full after the stream header.
    const Bytes third(bytes.begin() + STREAM_HEADER_BYTES + 2 * full, bytes.end());
    const Decoded fresh = decode(third, stream_info(2));
    ASSERT_EQ(fresh.frames, FRAME_SAMPLES);

    // Decode the other frames first into the same record, then the third.
    StreamInfo info = stream_info(2);
    std::vector<int16_t> pcm(FRAME_SAMPLES * 2);
    uint32_t n = 0;
    for (uint32_t k = 0; k < 2; ++k)
        ASSERT_EQ(decode_frame(bytes.data() + STREAM_HEADER_BYTES + k * full, full, &info,
                               pcm.data(), &n),
                  full);
    // info now holds the states left by frame 1, whereas fresh began from a new record. The
    // outputs agree because each frame carries its own starting states, which is what lets
    // decoding begin at any frame.
    ASSERT_EQ(decode_frame(third.data(), full, &info, pcm.data(), &n), full);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), fresh.pcm.begin()));
}

TEST(LmsPredict, WrapsAroundLikeThirtyTwoBitArithmetic)
{
    const int32_t big = INT32_MAX, small = INT32_MIN;
    // In the first case the true sum is large and positive, but its low 32 bits are -131068, so
    // the prediction is -16. In the fourth, the products nearly cancel and the sum is exactly 1,
    // predicting 0; their order also keeps the model's running sum within 64 bits.
    const LmsState cases[] = {
        {{32767, 32767, 32767, 32767}, {big, big, big, big}},
        {{-32768, -32768, -32768, -32768}, {small, small, small, small}},
        {{-32768, 32767, -32768, 32767}, {big, small, small, big}},
        {{big, small, big, small}, {big, big, small, small}},
        {{1, -1, 0, 0}, {small, small, 0, 0}},
        {{0, 0, 100, 200}, {0, 0, -(1 << 13), 1 << 14}},
        {{-3, 0, 0, 0}, {1, 0, 0, 0}}, // -3 / 8192 rounds down to -1
        {{123456, -98765, 4321, -1}, {-77777, 55555, -333, 1 << 30}},
    };
    for (const LmsState& state : cases)
        EXPECT_EQ(lms_predict(&state), model_predict(state))
            << state.history[0] << " " << state.weights[0];
}

TEST(LmsAdapt, StepFollowsHistorySignsAndShiftsInTheSample)
{
    struct Case {
        int32_t residual;
        int32_t delta;
    };
    // Arithmetic shift by 4: rounds toward minus infinity.
    for (const Case& test : {Case{-1, -1}, Case{-15, -1}, Case{-16, -1}, Case{-17, -2}, Case{15, 0},
                             Case{16, 1}, Case{14336, 896}, Case{-14336, -896}}) {
        SCOPED_TRACE(test.residual);
        // The signs differ from those of the shifted history {0, 7, -1, -123} at positions 0 and
        // 2, so moving the history before the weights would give wrong weights there.
        LmsState state{{-5, 0, 7, -1}, {10, 20, 30, 40}};
        lms_adapt(&state, -123, test.residual);
        // History 0 counts as non-negative.
        EXPECT_EQ(state.weights[0], 10 - test.delta);
        EXPECT_EQ(state.weights[1], 20 + test.delta);
        EXPECT_EQ(state.weights[2], 30 + test.delta);
        EXPECT_EQ(state.weights[3], 40 - test.delta);
        EXPECT_EQ(state.history[0], 0);
        EXPECT_EQ(state.history[1], 7);
        EXPECT_EQ(state.history[2], -1);
        EXPECT_EQ(state.history[3], -123);
    }
}

TEST(LmsAdapt, WeightsWrapWithoutUndefinedBehaviour)
{
    LmsState state{{1, -1, 0, 0}, {INT32_MAX, INT32_MIN, INT32_MAX, 0}};
    // A residual of 16 is the smallest that makes a step of 1, just enough to push each extreme
    // weight over its end. The third weight, with history 0, moves up like the first.
    lms_adapt(&state, 0, 16);
    EXPECT_EQ(state.weights[0], INT32_MIN);
    EXPECT_EQ(state.weights[1], INT32_MAX);
    EXPECT_EQ(state.weights[2], INT32_MIN);
}

// The beam extends each path into a new state with lms_adapted: each
// weight moved by residual / 16 towards its history value's sign, wrapped
// to 32 bits, the history moved on, and the path it extends left as it was
// (the path's other offer still extends it).
TEST(LmsAdapt, NewStateIsTheStepAndLeavesTheOldOne)
{
    const LmsState cases[] = {
        {{-5, 0, 7, -1}, {10, 20, 30, 40}},
        {{1, -1, 0, 0}, {INT32_MAX, INT32_MIN, INT32_MAX, 0}},
        {{-32768, 32767, -1, 1}, {-9000, 12000, -(1 << 13), 1 << 14}},
    };
    for (const LmsState& from : cases) {
        for (const int32_t residual : {-14336, -17, -1, 0, 15, 16, 14336}) {
            SCOPED_TRACE(residual);
            const LmsState before = from;
            const LmsState made = lms_adapted(from, 321, residual);
            for (int t = 0; t < 4; ++t) {
                const int64_t delta = residual >> 4;
                // Summed in 64 bits so the expected value cannot overflow, then cut to 32 bits
                // through uint32_t: INT32_MAX + 1 becomes INT32_MIN.
                const int64_t moved = from.weights[t] + (from.history[t] < 0 ? -delta : delta);
                EXPECT_EQ(made.weights[t], static_cast<int32_t>(static_cast<uint32_t>(moved))) << t;
            }
            EXPECT_EQ(made.history[0], from.history[1]);
            EXPECT_EQ(made.history[1], from.history[2]);
            EXPECT_EQ(made.history[2], from.history[3]);
            EXPECT_EQ(made.history[3], 321);
            EXPECT_TRUE(std::equal(from.weights, from.weights + 4, before.weights));
            EXPECT_TRUE(std::equal(from.history, from.history + 4, before.history));
        }
    }
}

// ---- the stream's headers -----------------------------------------------

// Each field with bits set at both of its ends, so a field shifted,
// narrowed or written in the wrong byte order shows in the bytes.
TEST(Headers, FieldsSitWhereTheLayoutPutsThemBigEndian)
{
    struct FrameCase {
        FrameHeader header;
        Bytes bytes;
    };
    const FrameCase frames[] = {
        {{0x81, 0x812345, 0x8001, 0x8103}, {0x81, 0x81, 0x23, 0x45, 0x80, 0x01, 0x81, 0x03}},
        {{1, 1, 0, 24}, {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x18}},
        {{0xff, MAX_SAMPLE_RATE, 0xffff, 0xffff}, Bytes(8, 0xff)},
    };
    for (const FrameCase& c : frames) {
        // Prefilled with 0x5a so a byte the writer skips shows up in the comparison.
        Bytes written(FRAME_HEADER_BYTES, 0x5a);
        write_frame_header(written.data(), c.header);
        EXPECT_EQ(written, c.bytes);
        // Reads from the hand-written bytes, not from what was just written, so a writer and
        // reader wrong in the same way cannot cover for each other.
        const FrameHeader read = read_frame_header(c.bytes.data());
        EXPECT_EQ(read.channels, c.header.channels);
        EXPECT_EQ(read.sample_rate, c.header.sample_rate);
        EXPECT_EQ(read.samples, c.header.samples);
        EXPECT_EQ(read.size, c.header.size);
    }
    Bytes stream(STREAM_HEADER_BYTES, 0x5a);
    write_stream_header(stream.data(), 0x80010203);
    EXPECT_EQ(stream, (Bytes{'z', 'e', 'b', 'f', 0x80, 0x01, 0x02, 0x03}));
    const StreamHeader read = read_stream_header(stream.data());
    EXPECT_EQ(read.magic, STREAM_MAGIC);
    EXPECT_EQ(read.samples_per_channel, 0x80010203u);
}

// ---- probe_stream ----------------------------------------------------

namespace
{

// Builds the 16 bytes the probe gets: magic, length with the high byte first, and the first frame
// header. The magic is a parameter so cases can spoil single letters; FrameFieldsZero shows that
// the two defaulted fields may be 0 without a refusal.
Bytes probe_bytes(const char magic[4], uint32_t length, uint32_t channels, uint32_t rate,
                  uint32_t frame_samples = 5120, uint32_t frame_size = 2072)
{
    Bytes out(magic, magic + 4);
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    FrameSpec spec;
    spec.channels = channels;
    spec.sample_rate = rate;
    spec.samples = frame_samples;
    spec.size = frame_size;
    const Bytes frame = build_frame(spec);
    out.insert(out.end(), frame.begin(), frame.begin() + 8);
    return out;
}

struct ProbeCase {
    std::string name;
    Bytes bytes;
    bool accepted;
};

} // namespace

class Probe : public testing::TestWithParam<ProbeCase>
{
};

TEST_P(Probe, AcceptsOrRefuses)
{
    const ProbeCase& test = GetParam();
    ASSERT_EQ(test.bytes.size(), PROBE_BYTES);
    // 77 matches no accepted case's channels, rate or length, so a field the probe fails to set is
    // caught.
    StreamInfo info = with_marked_states(stream_info(77, 77));
    info.samples_per_channel = 77;
    const StreamInfo before = info;
    const uint32_t offset = probe_stream(test.bytes.data(), &info);
    EXPECT_TRUE(same_states(info, before)); // lms is never the probe's business
    if (!test.accepted) {
        EXPECT_EQ(offset, 0u);
        return;
    }
    // The offset is where the first frame header starts, right after the 8-byte stream header. A
    // refusal returns 0, which can never be a real offset.
    EXPECT_EQ(offset, 8u);
    EXPECT_EQ(info.channels, test.bytes[8]);
    // Expected values are put together from the raw bytes, so they also check field positions and
    // byte order.
    EXPECT_EQ(info.sample_rate,
              static_cast<uint32_t>(test.bytes[9] << 16 | test.bytes[10] << 8 | test.bytes[11]));
    EXPECT_EQ(info.samples_per_channel,
              static_cast<uint32_t>(test.bytes[4] << 24 | test.bytes[5] << 16 | test.bytes[6] << 8 |
                                    test.bytes[7]));
}

// The magic is case-sensitive, and length, channels and rate must each be at least 1.
// LargestFields passes with 255 channels although decode_frame refuses nine, so a successful probe
// does not mean the frames can be decoded.
INSTANTIATE_TEST_SUITE_P(
    Cases, Probe,
    testing::Values(ProbeCase{"Plain", probe_bytes("zebf", 44100, 2, 44100), true},
                    ProbeCase{"FirstByte", probe_bytes("xebf", 44100, 2, 44100), false},
                    ProbeCase{"SecondByte", probe_bytes("zfbf", 44100, 2, 44100), false},
                    ProbeCase{"ThirdByte", probe_bytes("zeaf", 44100, 2, 44100), false},
                    ProbeCase{"FourthByte", probe_bytes("zebg", 44100, 2, 44100), false},
                    ProbeCase{"UpperCase", probe_bytes("ZEBF", 44100, 2, 44100), false},
                    ProbeCase{"OneUpperCase", probe_bytes("zeBf", 44100, 2, 44100), false},
                    ProbeCase{"LengthZero", probe_bytes("zebf", 0, 2, 44100), false},
                    ProbeCase{"ChannelsZero", probe_bytes("zebf", 44100, 0, 44100), false},
                    ProbeCase{"RateZero", probe_bytes("zebf", 44100, 2, 0), false},
                    ProbeCase{"OneChannelOneHertz", probe_bytes("zebf", 1, 1, 1), true},
                    ProbeCase{"LargestFields", probe_bytes("zebf", UINT32_MAX, 255, 0xffffff),
                              true},
                    ProbeCase{"FrameFieldsZero", probe_bytes("zebf", 10, 1, 8000, 0, 0), true}),
    [](const auto& info) { return info.param.name; });
