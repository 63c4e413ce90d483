// Inputs the fuzzers once broke the code with, kept as ordinary tests so
// the fault cannot come back unnoticed (fuzz/ holds the fuzzers).
#include <gtest/gtest.h>

#include <vector>

#include "libzeb/decode/frame_decoder.h"
#include "tests/support/stream_builder.h"

namespace
{

// decode_frames sized its side-by-side batch from the channel count before
// any check, so a stream description without channels divided by zero
// (SIGFPE). Every description decode_frame refuses must be refused here
// too, whatever the frames hold.
TEST(Regression, DecodeFramesRefusesDescriptionsWithoutDecodableChannels)
{
    for (uint32_t channels : {0u, MAX_CHANNELS + 1, 255u}) {
        SCOPED_TRACE(channels);
        // A frame that matches the description as far as its one byte of
        // channel count can, followed by the slices of a mono frame.
        FrameSpec spec;
        spec.channels = channels;
        spec.samples = 20;
        spec.size = frame_size_for(1, 20);
        const Bytes frame = concat({build_frame(spec), Bytes(64, 0)});
        StreamInfo info = stream_info(channels, spec.sample_rate);

        std::vector<int16_t> out(8 * FRAME_SAMPLES, 7);
        std::vector<FrameJob> jobs(
            8, FrameJob{frame.data(), static_cast<uint32_t>(frame.size()), out.data(), 99, 99});
        decode_frames(&info, jobs.data(), static_cast<uint32_t>(jobs.size()));
        for (const FrameJob& job : jobs) {
            EXPECT_EQ(job.used, 0u);
            EXPECT_EQ(job.frame_samples, 0u);
        }
        EXPECT_EQ(out, std::vector<int16_t>(8 * FRAME_SAMPLES, 7));
    }
}

} // namespace
