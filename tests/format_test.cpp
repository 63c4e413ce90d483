/*
 * Decodes one hand-built mono frame and checks the returned size, the sample and the predictor
 * state left behind.
 */
#include <gtest/gtest.h>

#include "format/frame_decoder.h"
#include "format/probe.h"
#include "tests/support/stream_builder.h"

TEST(FrameDecoder, WorkedExample)
{
    StreamInfo info{};
    info.channels = 1;
    info.sample_rate = 44100;
    // With weights in units of 1 << 13, the prediction is 2 * 200 - 1 * 100 = 300; the expected
    // sample, 301, is one above it.
    const LmsState start{{0, 0, 100, 200}, {0, 0, -(1 << 13), 1 << 14}};
    const Bytes frame =
        build_frame({.samples = 1, .states = {start}, .slices = {slice_word(0, {0})}});
    int16_t pcm[FRAME_SAMPLES];
    uint32_t n = 0;
    ASSERT_EQ(decode_frame(frame.data(), frame.size(), &info, pcm, &n), 32u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(pcm[0], 301);
    const LmsState expected{{0, 100, 200, 301}, {0, 0, -(1 << 13), 1 << 14}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(info.lms[0].history[i], expected.history[i]);
        EXPECT_EQ(info.lms[0].weights[i], expected.weights[i]);
    }
}
