// Codec throughput. The encoder at each level on music-like, speech-like,
// full-scale and clipped material, measured against the plain exhaustive
// search in the same run; decoding frame by frame with decode_frame, and
// a plain memcpy of the decoded bytes as the yardstick for the decoder.
//
// Encoder rows, Encode/<signal>/<level>/threads:<n> (n = 1, and one per
// core):
//   gain_db     SNR over the plain search's on the same material;
//   vs_plain    the plain search's time over this level's: above 1 is faster;
//   vs_fast     the same against Fast, which writes the plain search's
//               bytes and is the quickest way to them;
//   x_realtime  seconds of audio per second of work, all threads together;
//   chain_db    (Refined and Best, one thread) what coding each frame on
//               its own costs: the SNR of chaining frames, each from where
//               the previous ended, minus that of the stream as encoded.
// The plain and Fast times are taken once per signal, right before its
// rows, single-threaded (neither can split a stream: each frame starts
// where the previous one ended).
//
// NearScales: the fast search's four nearest scale factors on every slice
// of the music, by the four-lane kernel and by four one-lane searches, in
// turn in the same run; vs_one_lane is the one-lane time over the lanes'
// (above 1: the lanes' own copy of the predictor step pays for itself).
//
// Real rows (with ZEB_BENCH_MATERIAL set to a folder of 16-bit WAV files):
// Real/all/<level>/threads:<n> gives the mean and least gain over the
// plain search, the mean per kind (the file name up to its first "_"),
// vs_plain against the plain search on one thread, and x_realtime in
// seconds of stereo 44.1 kHz (as many samples) per second; Real/<file>/<level>
// the gain of each file on every core.
//
// Decode rows: samples_per_s counts every sample of every channel;
// decode_vs_memcpy is decode time over memcpy time of the same bytes, both
// measured in the same run.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "libzeb/decode/frame_decoder.h"
#include "libzeb/encode/fast_search.h"
#include "libzeb/encode/fast_search_lanes.h"
#include "libzeb/encode/stream_encoder.h"
#include "libzeb/yardsticks/any_search.h"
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
        encode_stream_with(out.pcm.data(), RATE * SECONDS, CHANNELS, RATE, &out.stream);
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

// ---- encoder levels -------------------------------------------------------

constexpr uint32_t SIGNAL_SECONDS = 20;

struct TestSignal {
    const char* name;
    uint32_t channels;
    uint32_t rate;
    std::vector<int16_t> pcm;
    uint32_t frames() const { return static_cast<uint32_t>(pcm.size() / channels); }
};

const std::vector<TestSignal>& signals()
{
    static const std::vector<TestSignal> all = [] {
        std::vector<TestSignal> out;
        const uint32_t n = SIGNAL_SECONDS * 44100;
        out.push_back({"music", 2, 44100, make_music(n, 2, 44100)});
        out.push_back({"speech", 1, 16000, make_speech(SIGNAL_SECONDS * 16000, 1, 16000)});
        out.push_back({"full_scale", 2, 44100, make_full_scale_music(n, 2, 44100)});
        out.push_back({"clipped", 2, 44100, make_clipped_music(n, 2, 44100)});
        out.push_back({"noisy_mix", 2, 44100, make_noisy_mix(n, 2, 44100)});
        return out;
    }();
    return all;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double encode_seconds(const TestSignal& signal, EncoderSearch search, uint32_t threads)
{
    std::vector<uint8_t> out;
    const auto start = std::chrono::steady_clock::now();
    encode_stream_with(signal.pcm.data(), signal.frames(), signal.channels, signal.rate, &out,
                       nullptr, search, threads);
    return seconds_since(start);
}

double encode_snr(const TestSignal& signal, EncoderSearch search)
{
    std::vector<uint8_t> out;
    std::vector<int16_t> recon;
    encode_stream_with(signal.pcm.data(), signal.frames(), signal.channels, signal.rate, &out,
                       &recon, search);
    return snr_db(signal.pcm, recon);
}

// The same search with every frame continuing from where the previous one
// ended, as a serial encoder would run it.
double chained_snr(const TestSignal& signal, EncoderSearch search)
{
    std::vector<int16_t> recon(signal.pcm.size());
    std::vector<uint8_t> frame(max_frame_size(signal.channels));
    LmsState lms[MAX_CHANNELS];
    for (LmsState& state : lms)
        state = lms_initial_state();
    for (uint32_t at = 0; at < signal.frames(); at += FRAME_SAMPLES) {
        const size_t first = size_t{at} * signal.channels;
        encode_frame_with(signal.pcm.data() + first, std::min(FRAME_SAMPLES, signal.frames() - at),
                          signal.channels, signal.rate, lms, frame.data(), recon.data() + first,
                          search);
    }
    return snr_db(signal.pcm, recon);
}

// The plain search's figures for a signal, measured once per run: its SNR,
// and the better of two timings of it and of Fast.
struct Yardstick {
    double snr;
    double plain_seconds;
    double fast_seconds;
};

const Yardstick& yardstick(size_t index)
{
    static std::vector<Yardstick> cache(signals().size());
    static std::vector<bool> done(signals().size());
    if (!done[index]) {
        const TestSignal& signal = signals()[index];
        cache[index].snr = encode_snr(signal, EncoderSearch::Exhaustive);
        cache[index].plain_seconds = std::min(encode_seconds(signal, EncoderSearch::Exhaustive, 1),
                                              encode_seconds(signal, EncoderSearch::Exhaustive, 1));
        cache[index].fast_seconds = std::min(encode_seconds(signal, EncoderSearch::Fast, 1),
                                             encode_seconds(signal, EncoderSearch::Fast, 1));
        done[index] = true;
    }
    return cache[index];
}

void encode_level(benchmark::State& state, size_t index, EncoderSearch search, uint32_t threads)
{
    const TestSignal& signal = signals()[index];
    const Yardstick& plain = yardstick(index);
    std::vector<uint8_t> out;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        encode_stream_with(signal.pcm.data(), signal.frames(), signal.channels, signal.rate, &out,
                           nullptr, search, threads);
        benchmark::DoNotOptimize(out.data());
        seconds += seconds_since(start);
    }
    const double each = seconds / static_cast<double>(state.iterations());
    state.counters["gain_db"] = encode_snr(signal, search) - plain.snr;
    state.counters["vs_plain"] = plain.plain_seconds / each;
    state.counters["vs_fast"] = plain.fast_seconds / each;
    state.counters["x_realtime"] = static_cast<double>(signal.frames()) / signal.rate / each;
    if (!search_chains_frames(search) && threads == 1)
        state.counters["chain_db"] = chained_snr(signal, search) - encode_snr(signal, search);
}

void register_encoder_rows()
{
    struct Level {
        const char* name;
        EncoderSearch search;
    };
    const Level levels[] = {{"fast", EncoderSearch::Fast},
                            {"default", EncoderSearch::Refined},
                            {"best", EncoderSearch::Best}};
    const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (size_t index = 0; index < signals().size(); ++index)
        for (const Level& level : levels)
            for (uint32_t threads : {1u, cores}) {
                // Fast chains frames: one thread is all it can use.
                if (threads > 1 && search_chains_frames(level.search))
                    continue;
                const std::string name = std::string("Encode/") + signals()[index].name + "/" +
                                         level.name + "/threads:" + std::to_string(threads);
                benchmark::RegisterBenchmark(name.c_str(),
                                             [=](benchmark::State& state) {
                                                 encode_level(state, index, level.search, threads);
                                             })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
}

// ---- real recordings ------------------------------------------------------

// ZEB_BENCH_MATERIAL names a folder of 16-bit WAV files kept outside the
// repository, each named after its kind (music_*, speech_*, effects_*,
// mix_*). Without it these rows are left out.
struct Recording {
    std::string name;
    uint32_t channels;
    uint32_t rate;
    std::vector<int16_t> pcm;
    double plain_snr;
    double plain_seconds; // one thread
    uint32_t frames() const { return static_cast<uint32_t>(pcm.size() / channels); }
    // Seconds of stereo 44.1 kHz holding as many samples.
    double stereo_seconds() const { return static_cast<double>(pcm.size()) / (2 * 44100.0); }
};

bool read_wav(const std::string& path, Recording* out)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return false;
    out->channels = static_cast<uint32_t>(info.channels);
    out->rate = static_cast<uint32_t>(info.samplerate);
    out->pcm.resize(static_cast<size_t>(info.frames) * out->channels);
    const sf_count_t got = sf_readf_short(file, out->pcm.data(), info.frames);
    sf_close(file);
    return got == info.frames && got > 0 && out->channels <= MAX_CHANNELS;
}

double recording_seconds(const Recording& r, EncoderSearch search, uint32_t threads)
{
    std::vector<uint8_t> out;
    const auto start = std::chrono::steady_clock::now();
    encode_stream_with(r.pcm.data(), r.frames(), r.channels, r.rate, &out, nullptr, search,
                       threads);
    return seconds_since(start);
}

double recording_snr(const Recording& r, EncoderSearch search)
{
    std::vector<uint8_t> out;
    std::vector<int16_t> recon;
    encode_stream_with(r.pcm.data(), r.frames(), r.channels, r.rate, &out, &recon, search);
    return snr_db(r.pcm, recon);
}

const std::vector<Recording>& recordings()
{
    static const std::vector<Recording> all = [] {
        std::vector<Recording> out;
        const char* folder = std::getenv("ZEB_BENCH_MATERIAL");
        if (!folder)
            return out;
        std::vector<std::string> paths;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".wav")
                paths.push_back(entry.path().string());
        std::sort(paths.begin(), paths.end());
        for (const std::string& path : paths) {
            Recording r;
            r.name = std::filesystem::path(path).stem().string();
            if (!read_wav(path, &r))
                continue;
            r.plain_snr = recording_snr(r, EncoderSearch::Exhaustive);
            r.plain_seconds = recording_seconds(r, EncoderSearch::Exhaustive, 1);
            out.push_back(std::move(r));
        }
        return out;
    }();
    return all;
}

// All recordings at one level: the mean and the least gain over the plain
// search, the mean per kind, and the speed against the plain search on
// one thread.
void encode_recordings(benchmark::State& state, EncoderSearch search, uint32_t threads)
{
    const std::vector<Recording>& all = recordings();
    double seconds = 0, plain_seconds = 0, stereo_seconds = 0;
    double sum = 0, worst = 1e9;
    std::vector<std::pair<std::string, std::pair<double, int>>> kinds;
    for (auto _ : state) {
        for (const Recording& r : all) {
            seconds += recording_seconds(r, search, threads);
            plain_seconds += r.plain_seconds;
            stereo_seconds += r.stereo_seconds();
        }
    }
    for (const Recording& r : all) {
        const double gain = recording_snr(r, search) - r.plain_snr;
        sum += gain;
        worst = std::min(worst, gain);
        const std::string kind = r.name.substr(0, r.name.find('_'));
        auto at = std::find_if(kinds.begin(), kinds.end(),
                               [&](const auto& k) { return k.first == kind; });
        if (at == kinds.end())
            kinds.push_back({kind, {gain, 1}});
        else
            at->second = {at->second.first + gain, at->second.second + 1};
    }
    state.counters["mean_db"] = sum / static_cast<double>(all.size());
    state.counters["worst_db"] = worst;
    for (const auto& k : kinds)
        state.counters[k.first + "_db"] = k.second.first / k.second.second;
    state.counters["vs_plain"] = plain_seconds / seconds;
    state.counters["x_realtime"] = stereo_seconds / seconds;
}

void encode_recording(benchmark::State& state, size_t index, EncoderSearch search)
{
    const Recording& r = recordings()[index];
    double seconds = 0;
    for (auto _ : state)
        seconds += recording_seconds(r, search, 0);
    state.counters["gain_db"] = recording_snr(r, search) - r.plain_snr;
    state.counters["vs_plain"] =
        r.plain_seconds / (seconds / static_cast<double>(state.iterations()));
}

void register_recording_rows()
{
    if (!std::getenv("ZEB_BENCH_MATERIAL"))
        return;
    struct Level {
        const char* name;
        EncoderSearch search;
    };
    const Level levels[] = {{"default", EncoderSearch::Refined}, {"best", EncoderSearch::Best}};
    const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (const Level& level : levels) {
        for (uint32_t threads : {1u, cores}) {
            const std::string name =
                std::string("Real/all/") + level.name + "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(
                name.c_str(),
                [=](benchmark::State& state) { encode_recordings(state, level.search, threads); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(1);
        }
    }
    // Each file on every core, for the gains one by one.
    for (size_t index = 0; index < recordings().size(); ++index)
        for (const Level& level : levels) {
            const std::string name =
                std::string("Real/") + recordings()[index].name + "/" + level.name;
            benchmark::RegisterBenchmark(
                name.c_str(),
                [=](benchmark::State& state) { encode_recording(state, index, level.search); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(1);
        }
}

// ---- the four-lane kernel against the one-lane search ---------------------

// Every slice of the music's first channel with the state and scale
// factors the fast search meets it with.
struct NearSlice {
    const int16_t* pcm;
    uint32_t count;
    LmsState start;
    uint32_t scales[4];
};

const std::vector<NearSlice>& near_slices()
{
    static const std::vector<NearSlice> slices = [] {
        const TestSignal& music = signals()[0];
        std::vector<NearSlice> out;
        LmsState state = lms_initial_state();
        uint32_t last_scale = 8;
        for (uint32_t at = 0; at < music.frames(); at += SLICE_SAMPLES) {
            NearSlice slice{music.pcm.data() + size_t{at} * music.channels,
                            std::min(SLICE_SAMPLES, music.frames() - at),
                            state,
                            {}};
            const uint32_t low = std::clamp(last_scale, 1u, 13u) - 1;
            for (uint32_t j = 0; j < 4; ++j)
                slice.scales[j] = low + j;
            out.push_back(slice);
            state =
                search_slice(slice.pcm, slice.count, music.channels, state, &last_scale).end_state;
        }
        return out;
    }();
    return slices;
}

double near_scales_seconds(bool lanes, int64_t* checksum)
{
    const uint32_t stride = signals()[0].channels;
    SliceResult results[4];
    const auto start = std::chrono::steady_clock::now();
    for (const NearSlice& slice : near_slices()) {
        if (lanes) {
            greedy4(slice.pcm, slice.count, stride, slice.scales, slice.start, results);
        } else {
            for (int j = 0; j < 4; ++j)
                greedy_try(slice.pcm, slice.count, stride, slice.scales[j], slice.start, INT64_MAX,
                           &results[j]);
        }
        *checksum += results[0].cost + results[3].cost;
        benchmark::ClobberMemory();
    }
    return seconds_since(start);
}

void BM_NearScales(benchmark::State& state)
{
    double lanes_s = 0, one_lane_s = 0;
    int64_t lanes_sum = 0, one_lane_sum = 0;
    near_slices();
    for (auto _ : state) {
        lanes_s += near_scales_seconds(true, &lanes_sum);
        one_lane_s += near_scales_seconds(false, &one_lane_sum);
    }
    if (lanes_sum != one_lane_sum)
        state.SkipWithError("the lanes and the one-lane search disagree");
    state.counters["vs_one_lane"] = one_lane_s / lanes_s;
    state.counters["lanes_ns_per_slice"] =
        lanes_s * 1e9 / static_cast<double>(near_slices().size() * state.iterations());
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

BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NearScales)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    register_encoder_rows();
    register_recording_rows();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
