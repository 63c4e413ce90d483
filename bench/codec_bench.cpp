// Codec throughput on a minute of music-like stereo at 44.1 kHz: encoding
// with each search, decoding frame by frame with decode_frame, and a plain
// memcpy of the decoded bytes as the yardstick for the decoder.
//
// Counters: samples_per_s counts every sample of every channel;
// x_realtime is seconds of audio per second of work on one core;
// decode_vs_memcpy is decode time over memcpy time of the same bytes, both
// measured in the same run; snr_db is the encoder's signal-to-noise ratio
// on the material (Fast equals Exhaustive by construction, Refined is
// never below it per frame and channel).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "format/frame_decoder.h"
#include "format/stream_encoder.h"
#include "tests/support/music_signal.h"
#include "tests/support/stream_builder.h"

namespace
{

constexpr uint32_t RATE = 44100;
constexpr uint32_t CHANNELS = 2;
constexpr uint32_t SECONDS = 60;

struct Material {
    std::vector<int16_t> pcm;
    std::vector<uint8_t> stream;
};

const Material& material()
{
    static const Material m = [] {
        Material out;
        out.pcm = make_music(RATE * SECONDS, CHANNELS, RATE);
        encode_stream(out.pcm.data(), RATE * SECONDS, CHANNELS, RATE, &out.stream);
        return out;
    }();
    return m;
}

void report(benchmark::State& state, uint64_t sample_frames)
{
    const double samples = static_cast<double>(sample_frames) * CHANNELS;
    state.SetItemsProcessed(static_cast<int64_t>(samples) * state.iterations());
    state.counters["samples_per_s"] =
        benchmark::Counter(samples * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(sample_frames) / RATE * state.iterations(),
                           benchmark::Counter::kIsRate);
}

void encode(benchmark::State& state, EncoderSearch search)
{
    const Material& m = material();
    const uint32_t frames = static_cast<uint32_t>(m.pcm.size() / CHANNELS);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        encode_stream(m.pcm.data(), frames, CHANNELS, RATE, &out, nullptr, search);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, frames);
    // Outside the timed loop: the reconstruction costs a pass of its own.
    std::vector<int16_t> recon;
    encode_stream(m.pcm.data(), frames, CHANNELS, RATE, &out, &recon, search);
    state.counters["snr_db"] = snr_db(m.pcm, recon);
}

void BM_EncodeRefined(benchmark::State& state)
{
    encode(state, EncoderSearch::Refined);
}

void BM_EncodeFast(benchmark::State& state)
{
    encode(state, EncoderSearch::Fast);
}

void BM_EncodeExhaustive(benchmark::State& state)
{
    encode(state, EncoderSearch::Exhaustive);
}

// One pass over the stream as a player makes it: every frame into the same
// frame-sized buffer.
uint64_t decode_all(const Material& m, StreamInfo* info, int16_t* pcm)
{
    uint64_t frames = 0;
    const uint32_t full = max_frame_size(CHANNELS);
    for (size_t at = STREAM_HEADER_BYTES; at < m.stream.size(); at += full) {
        const uint32_t size = static_cast<uint32_t>(std::min<size_t>(full, m.stream.size() - at));
        uint32_t n = 0;
        decode_frame(m.stream.data() + at, size, info, pcm, &n);
        frames += n;
        benchmark::ClobberMemory();
    }
    return frames;
}

// The same bytes, already decoded, copied frame by frame into the same
// frame-sized buffer: the decoder's yardstick.
void copy_all(const Material& m, int16_t* pcm)
{
    for (size_t at = 0; at < m.pcm.size(); at += FRAME_SAMPLES * CHANNELS) {
        const size_t count = std::min<size_t>(FRAME_SAMPLES * CHANNELS, m.pcm.size() - at);
        std::memcpy(pcm, m.pcm.data() + at, count * sizeof(int16_t));
        benchmark::ClobberMemory();
    }
}

void BM_Decode(benchmark::State& state)
{
    const Material& m = material();
    StreamInfo info = stream_info(CHANNELS, RATE);
    std::vector<int16_t> pcm(FRAME_SAMPLES * CHANNELS);
    uint64_t frames = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        frames = decode_all(m, &info, pcm.data());
    const double decode_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (frames != m.pcm.size() / CHANNELS)
        state.SkipWithError("the stream did not decode whole");
    report(state, frames);

    // The yardstick, right after and as often.
    const auto copy_start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < state.iterations(); ++i)
        copy_all(m, pcm.data());
    const double copy_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - copy_start).count();
    state.counters["decode_vs_memcpy"] = decode_s / copy_s;
}

void BM_Memcpy(benchmark::State& state)
{
    const Material& m = material();
    std::vector<int16_t> out(FRAME_SAMPLES * CHANNELS);
    for (auto _ : state)
        copy_all(m, out.data());
    report(state, m.pcm.size() / CHANNELS);
}

} // namespace

BENCHMARK(BM_EncodeRefined)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeExhaustive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
