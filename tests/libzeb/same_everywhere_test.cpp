// Figures fixed once: the encoder's bytes and the decoder's samples for
// inputs made by integer arithmetic alone. Every compiler, processor and
// byte order must reproduce them exactly; the other tests compare paths
// within one machine, these compare machines. A changed figure is a
// change of what the encoder writes and has to be deliberate.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "libzeb/common/probe.h"
#include "libzeb/decode/frame_decoder.h"
#include "libzeb/encode/stream_encoder.h"
#include "libzeb/yardsticks/any_search.h"

namespace
{

uint64_t fnv1a(uint64_t hash, uint8_t byte)
{
    return (hash ^ byte) * 0x100000001b3u;
}

constexpr uint64_t FNV_START = 0xcbf29ce484222325u;

uint64_t hash_bytes(const std::vector<uint8_t>& bytes)
{
    uint64_t hash = FNV_START;
    for (uint8_t b : bytes)
        hash = fnv1a(hash, b);
    return hash;
}

// Low byte first whatever the machine, so the figure means the same
// samples everywhere.
uint64_t hash_samples(const std::vector<int16_t>& samples)
{
    uint64_t hash = FNV_START;
    for (int16_t s : samples) {
        const uint16_t u = static_cast<uint16_t>(s);
        hash = fnv1a(fnv1a(hash, static_cast<uint8_t>(u)), static_cast<uint8_t>(u >> 8));
    }
    return hash;
}

// Triangle waves a fifth apart, a step halfway, and noise from a linear
// congruential generator: nothing from libm, whose last bits may differ
// from one machine to another. Loud enough to reach the clamps.
std::vector<int16_t> integer_music(uint32_t frames, uint32_t channels, uint32_t seed)
{
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
    uint32_t noise = seed;
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            const auto triangle = [](uint32_t t, uint32_t period, int32_t height) {
                const int32_t phase = static_cast<int32_t>(t % period);
                const int32_t half = static_cast<int32_t>(period / 2);
                const int32_t rise = phase < half ? phase : 2 * half - phase;
                return (2 * rise - half) * height / half;
            };
            noise = noise * 1664525u + 1013904223u;
            int32_t v = triangle(i + 37 * c, 200 + 10 * c, 14000) + triangle(i, 133, 9000) +
                        static_cast<int32_t>(noise >> 22) - 512;
            if (i >= frames / 2)
                v += 6000;
            v = v > INT16_MAX ? INT16_MAX : v < INT16_MIN ? INT16_MIN : v;
            pcm[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(v);
        }
    }
    return pcm;
}

// Every frame of the stream, decoded one after another.
std::vector<int16_t> decode_all(const std::vector<uint8_t>& stream)
{
    StreamInfo info{};
    uint32_t at = probe_stream(stream.data(), &info);
    std::vector<int16_t> samples;
    std::vector<int16_t> frame(static_cast<size_t>(FRAME_SAMPLES) * MAX_CHANNELS);
    while (at < stream.size()) {
        uint32_t n = 0;
        const uint32_t used = decode_frame(
            stream.data() + at, static_cast<uint32_t>(stream.size() - at), &info, frame.data(), &n);
        if (used == 0)
            break;
        samples.insert(samples.end(), frame.begin(), frame.begin() + n * info.channels);
        at += used;
    }
    return samples;
}

struct FixedCase {
    const char* name;
    EncoderSearch search;
    uint32_t channels;
    uint32_t frames;
    uint64_t stream_hash;
    uint64_t samples_hash;
};

class SameEverywhere : public testing::TestWithParam<FixedCase>
{
};

TEST_P(SameEverywhere, EncodedBytesAndDecodedSamples)
{
    const FixedCase& c = GetParam();
    const std::vector<int16_t> pcm = integer_music(c.frames, c.channels, 7 + c.channels);
    std::vector<uint8_t> stream;
    std::vector<int16_t> recon;
    ASSERT_TRUE(
        encode_stream_with(pcm.data(), c.frames, c.channels, 44100, &stream, &recon, c.search, 2));
    EXPECT_EQ(hash_bytes(stream), c.stream_hash)
        << "the encoder's output changed; if meant, its figure is now 0x" << std::hex
        << hash_bytes(stream);
    // Every kernel this processor runs.
    for (DecodeKernel kernel : {DecodeKernel::Portable, DecodeKernel::Avx2, DecodeKernel::Avx2Wide,
                                DecodeKernel::Avx512}) {
        if (!decoder_force_kernel(kernel))
            continue;
        const char* name = decoder_kernel_name(kernel);
        const std::vector<int16_t> decoded = decode_all(stream);
        EXPECT_EQ(decoded, recon) << "kernel " << name;
        EXPECT_EQ(hash_samples(decoded), c.samples_hash)
            << "kernel " << name << ": the samples' figure is now 0x" << std::hex
            << hash_samples(decoded);
    }
    decoder_force_portable(false);
}

// Short streams, so that the emulated runs stay quick; the last frame of
// each is a partial one. The plain search and its fast twin write what
// the format's rules alone fix; the other searches are free to find
// better codings from one version to the next, but within a version their
// bytes are the same on every processor, whichever vector build runs.
INSTANTIATE_TEST_SUITE_P(
    Searches, SameEverywhere,
    testing::Values(FixedCase{"Exhaustive_1ch", EncoderSearch::Exhaustive, 1, FRAME_SAMPLES + 900,
                              0x338e087a014ebd22, 0xd6a24681aab0d97b},
                    FixedCase{"Fast_2ch", EncoderSearch::Fast, 2, 2 * FRAME_SAMPLES + 300,
                              0x54c024cabf1055c7, 0x2a799b6a6695ec45},
                    FixedCase{"Fast_8ch", EncoderSearch::Fast, 8, FRAME_SAMPLES + 5,
                              0x1835689dcbb02691, 0xbd7af389b28adf6d},
                    FixedCase{"Refined_2ch", EncoderSearch::Refined, 2, 2 * FRAME_SAMPLES + 300,
                              0x6a5ea0c4fddf6b65, 0x53260a19e6e70eed},
                    FixedCase{"Refined_6ch", EncoderSearch::Refined, 6, 4000, 0x015bedd72b56886b,
                              0xea261dfd0a18a9cd},
                    FixedCase{"Best_1ch", EncoderSearch::Best, 1, FRAME_SAMPLES + 900,
                              0x76b5bbd9e6017157, 0x21bc4783f364fb7d}),
    [](const testing::TestParamInfo<FixedCase>& info) { return std::string(info.param.name); });

} // namespace
