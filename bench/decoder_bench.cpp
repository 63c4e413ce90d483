// Decoder speed in samples per second (items/s = samples, all channels
// counted), plain reference against the fast decode_frame and the bulk
// decode_frames, on stereo music.
#include <benchmark/benchmark.h>

#include <vector>

#include "libzeb/decode/frame_decoder.h"
#include "libzeb/yardsticks/frame_decoder_reference.h"
#include "libzeb/decode/parallel_decode.h"
#include "tests/support/music_signal.h"
#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

// Times several ways of decoding the same encoded music. A benchmark asks material() for a stream
// cut into frames, sizes its output buffers before the timed loop, then decodes the whole stream
// once per iteration and reports iterations times samples. The streams are static and shared
// across benchmarks, so encoding is paid once, outside the timing. The frame pointers point into
// the stream's own bytes, which must stay unchanged once they are collected.
struct Material {
    uint32_t channels = 0;
    StreamInfo info{};
    Bytes stream;
    std::vector<const uint8_t*> frames;
    std::vector<uint32_t> sizes;
    uint64_t samples = 0;
};

// 44.1 kHz music; ten seconds (87 frames) leave the caches warm but do not
// fit the decoded output in L1.
const Material& material(uint32_t channels, uint32_t seconds = 10)
{
    static Material cache[2][MAX_CHANNELS + 1];
    // Ten seconds has its own row and any other length shares the second, where the first length
    // asked for stays; the calls here use just 10 and 60.
    Material& m = cache[seconds == 10 ? 0 : 1][channels];
    // Zero channels marks an unfilled entry, so a filled one returns at once when the library
    // reruns a benchmark to settle its iteration count.
    if (m.channels == channels)
        return m;
    m.channels = channels;
    const uint32_t frames = seconds * 44100;
    m.stream = encode_pcm(make_music(frames, channels), channels, 44100);
    m.info = stream_info(channels);
    for (size_t at = STREAM_HEADER_BYTES; at < m.stream.size(); at += max_frame_size(channels)) {
        m.frames.push_back(m.stream.data() + at);
        // Frames lie a full frame size apart; the min cuts the last to the bytes that remain.
        m.sizes.push_back(static_cast<uint32_t>(
            std::min<size_t>(max_frame_size(channels), m.stream.size() - at)));
    }
    // Counts every channel: 10 s of stereo is 441000 * 2 = 882000 samples.
    m.samples = static_cast<uint64_t>(frames) * channels;
    return m;
}

// The decoder is a template argument, so each gets its own copy of the loop with the call fixed at
// compile time.
template <uint32_t (*DECODE)(const uint8_t*, uint32_t, StreamInfo*, int16_t*, uint32_t*)>
void one_by_one(benchmark::State& state)
{
    const Material& m = material(static_cast<uint32_t>(state.range(0)));
    // The decoder takes a non-const info, so it gets a copy and the shared material stays as
    // built.
    StreamInfo info = m.info;
    std::vector<int16_t> pcm(FRAME_SAMPLES * m.channels);
    for (auto _ : state) {
        for (size_t k = 0; k < m.frames.size(); ++k) {
            uint32_t n = 0;
            DECODE(m.frames[k], m.sizes[k], &info, pcm.data(), &n);
            benchmark::DoNotOptimize(pcm.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.samples));
}

void BM_DecodeReference(benchmark::State& state)
{
    one_by_one<decode_frame_reference>(state);
}

void BM_DecodeFrame(benchmark::State& state)
{
    one_by_one<decode_frame>(state);
}

// The kernel for processors without AVX2.
void BM_DecodeFramePortable(benchmark::State& state)
{
    // The switch outlives this function, so it must be turned off again or later benchmarks would
    // measure the portable kernel too.
    decoder_force_portable(true);
    one_by_one<decode_frame>(state);
    decoder_force_portable(false);
}

// Bulk decoding into one output buffer per frame, as zebtool does it.
void BM_DecodeFrames(benchmark::State& state)
{
    const Material& m = material(static_cast<uint32_t>(state.range(0)));
    std::vector<int16_t> pcm(m.frames.size() * FRAME_SAMPLES * m.channels);
    std::vector<FrameJob> jobs(m.frames.size());
    // Output slots are a full frame apart, so a short last frame leaves the end of its slot
    // unused.
    for (size_t k = 0; k < jobs.size(); ++k)
        jobs[k] = {m.frames[k], m.sizes[k], pcm.data() + k * FRAME_SAMPLES * m.channels, 0, 0};
    for (auto _ : state) {
        decode_frames(&m.info, jobs.data(), static_cast<uint32_t>(jobs.size()));
        benchmark::DoNotOptimize(pcm.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.samples));
}

// Bulk decoding with each kernel the processor runs (Arg: DecodeKernel).
void BM_DecodeFramesKernel(benchmark::State& state)
{
    const DecodeKernel kernel = static_cast<DecodeKernel>(state.range(1));
    if (!decoder_force_kernel(kernel)) {
        state.SkipWithError("kernel not on this processor");
        return;
    }
    state.SetLabel(decoder_kernel_name(kernel));
    BM_DecodeFrames(state);
    decoder_force_portable(false);
}

// All frame slots of a minute of stereo music on a pool of `threads`
// threads, as zebtool decode uses it; wall-clock time.
void BM_DecodePool(benchmark::State& state)
{
    const Material& m = material(2, 60);
    const uint32_t slots = static_cast<uint32_t>(m.frames.size());
    std::vector<int16_t> pcm(static_cast<size_t>(slots) * FRAME_SAMPLES * m.channels);
    std::vector<uint32_t> frame_samples(slots);
    const uint8_t* data = m.stream.data() + STREAM_HEADER_BYTES;
    const size_t size = m.stream.size() - STREAM_HEADER_BYTES;
    // Created before the loop, so starting the threads is not timed.
    DecodePool* pool = decode_pool_create(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        decode_pool_start(pool, &m.info, data, size, slots, pcm.data(), frame_samples.data());
        // The output may be read, and the next pass started, only after this wait.
        decode_pool_wait(pool);
        benchmark::DoNotOptimize(pcm.data());
        benchmark::ClobberMemory();
    }
    decode_pool_destroy(pool);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.samples));
}

// A whole stream through the public stream calls, 60 s of stereo music in
// memory: zeb_stream_read in runs of `range(0)` sample frames, against
// zeb_stream_decode_all on one thread (range 0), which the stream goal
// compares it with.
void BM_StreamPass(benchmark::State& state)
{
    const Material& m = material(2, 60);
    const uint32_t run = static_cast<uint32_t>(state.range(0));
    std::vector<int16_t> pcm(size_t{run > 0 ? run : 1} * m.channels);
    auto take = [](void*, const int16_t* samples, size_t) -> int {
        benchmark::DoNotOptimize(samples);
        return 0;
    };
    for (auto _ : state) {
        zeb_stream* stream = nullptr;
        if (zeb_stream_open_memory(m.stream.data(), m.stream.size(), nullptr, &stream) != ZEB_OK) {
            state.SkipWithError("open failed");
            return;
        }
        if (run == 0) {
            zeb_stream_decode_all(stream, 1, take, nullptr);
        } else {
            uint32_t got = 0;
            while (zeb_stream_read(stream, pcm.data(), run, &got) == ZEB_OK) {
                benchmark::DoNotOptimize(pcm.data());
                got = 0;
            }
        }
        zeb_stream_close(stream);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.samples));
}

BENCHMARK(BM_StreamPass)->Arg(0)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_DecodeReference)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFrame)->Arg(2)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFramePortable)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFrames)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFramesKernel)
    ->ArgsProduct({{2, 1, 8}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePool)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
