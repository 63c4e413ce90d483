// Many short plays of damaged and extreme streams by the real program,
// several at a time, through SDL's disk driver as fast as it takes the
// samples. Each capture must be, sample for sample, what a straight decode
// of the same bytes says the player hands out: the driver's silence until
// the device starts, then the pass over and over (silence when not even
// its first frame decodes), and at most one block of the driver's silence
// where closing cut the last turn. A block lost, repeated or torn in the
// player or on the way to the file shows as a mismatch with its place.
// The same capture must also be what cut_capture, which the other
// end-to-end tests read captures with, makes of it.
//
// For a longer hunt: ZEB_STRESS_PLAYS (plays in all, 48), ZEB_STRESS_JOBS
// (at a time, 4), ZEB_STRESS_MS (play time before q, 400),
// ZEB_STRESS_FIRST (the stream to start at), ZEB_STRESS_GIVE_UP (failures
// before it stops, 5), ZEB_STRESS_KEEP=1 (keep the captures that fail) and
// ZEB_STRESS_DUMP=folder (each stream and its pass written there).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/rurivaz/rurivaz_child.h"
#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr size_t BLOCK_FRAMES = 2048; // sample frames per callback and per write

long setting(const char* name, long fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

struct StressStream {
    std::string name;
    Bytes bytes;
    uint32_t channels = 0;
    std::vector<float> pass; // interleaved, as the player hands it out
};

// What the player plays of these bytes: zeb_stream_read until it gives
// nothing, as the player's fill does before it starts over.
std::vector<float> straight_pass(const Bytes& bytes, uint32_t* channels)
{
    std::vector<float> pass;
    zeb_stream* stream = nullptr;
    if (zeb_stream_open_memory(bytes.data(), bytes.size(), nullptr, &stream) != ZEB_OK)
        return pass;
    *channels = zeb_stream_info(stream).channels;
    std::vector<int16_t> samples(4096 * *channels);
    for (;;) {
        uint32_t got = 0;
        zeb_stream_read(stream, samples.data(), 4096, &got);
        if (got == 0)
            break;
        for (size_t i = 0; i < static_cast<size_t>(got) * *channels; ++i)
            pass.push_back(static_cast<float>(samples[i]) * (1.0f / 32768.0f));
    }
    zeb_stream_close(stream);
    return pass;
}

// A frame of random slices under extreme predictor states: weights and
// history at the ends of their range, so sums wrap and samples clip.
Bytes extreme_frame(uint32_t channels, uint32_t rate, uint32_t samples, std::mt19937* random)
{
    FrameSpec spec;
    spec.channels = channels;
    spec.sample_rate = rate;
    spec.samples = samples;
    const int32_t ends[] = {-32768, 32767, -32767, 0, 1, -1};
    std::uniform_int_distribution<size_t> pick(0, 5);
    for (uint32_t c = 0; c < channels; ++c) {
        LmsState state{};
        for (int i = 0; i < 4; ++i) {
            state.history[i] = ends[pick(*random)];
            state.weights[i] = ends[pick(*random)];
        }
        spec.states.push_back(state);
    }
    const uint32_t slices = (samples + SLICE_SAMPLES - 1) / SLICE_SAMPLES * channels;
    for (uint32_t s = 0; s < slices; ++s)
        spec.slices.push_back((uint64_t{(*random)()} << 32) | (*random)());
    return build_frame(spec);
}

// About a hundred streams: valid ones of every channel count at the rates
// the output serves, and the same with bits flipped, cut short, headers
// that promise more or less, frames that refuse to decode in the middle,
// and extreme predictor states.
std::vector<StressStream> make_streams()
{
    std::vector<StressStream> streams;
    std::mt19937 random(2026);
    const uint32_t rates[] = {8000, 22050, 44100, 48000, 96000, 384000};
    const Signal signals[] = {Signal::WhiteNoise, Signal::Music, Signal::FullScaleSquare,
                              Signal::Clipping,   Signal::Chirp, Signal::Silence};
    auto add = [&](std::string name, Bytes bytes) {
        StressStream s{std::move(name), std::move(bytes), 0, {}};
        s.pass = straight_pass(s.bytes, &s.channels);
        if (s.channels > 0)
            streams.push_back(std::move(s));
    };
    int made = 0;
    for (uint32_t channels = 1; channels <= 8; ++channels) {
        for (int variant = 0; variant < 2; ++variant, ++made) {
            const uint32_t rate = rates[made % 6];
            const uint32_t frames = 2 * FRAME_SAMPLES + 700 + 977 * static_cast<uint32_t>(made);
            const Signal signal = signals[made % 6];
            const Bytes good =
                encode_pcm(make_signal(signal, frames, channels, 5 + made), channels, rate);
            const std::string base = std::to_string(channels) + "ch/" + std::to_string(rate) + "/" +
                                     std::to_string(made);
            add(base + " valid", good);

            Bytes flipped = good;
            const size_t flips = 1 + random() % 40;
            for (size_t k = 0; k < flips; ++k) {
                const size_t at =
                    STREAM_HEADER_BYTES + random() % (good.size() - STREAM_HEADER_BYTES);
                flipped[at] ^= static_cast<uint8_t>(1u << (random() % 8));
            }
            add(base + " " + std::to_string(flips) + " bits flipped", flipped);

            const size_t cut = PROBE_BYTES + random() % (good.size() - PROBE_BYTES);
            add(base + " cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut));

            Bytes promising = good;
            zeb_write_header(promising.data(), frames * 3 + 11);
            add(base + " header promises more", promising);

            Bytes short_count = good;
            zeb_write_header(short_count.data(), 1 + random() % frames);
            add(base + " header promises less", short_count);

            // The second frame refuses to decode: a wrong channel count.
            Bytes refused = good;
            const size_t second = STREAM_HEADER_BYTES + max_frame_size(channels);
            if (second < refused.size()) {
                refused[second] ^= 0x40;
                add(base + " second frame refused", refused);
            }

            // A bit flip in a frame's sample count can leave a shorter
            // frame that still decodes: the pass goes on after it.
            Bytes shortened = good;
            if (second + FRAME_HEADER_BYTES <= shortened.size()) {
                const uint32_t n = (shortened[second + 4] << 8 | shortened[second + 5]) ^ 0x400;
                shortened[second + 4] = static_cast<uint8_t>(n >> 8);
                shortened[second + 5] = static_cast<uint8_t>(n);
                add(base + " second frame " + std::to_string(n) + " samples", shortened);
            }

            Bytes extreme = stream_header(3 * FRAME_SAMPLES - 100);
            for (uint32_t f = 0; f < 3; ++f) {
                const uint32_t n = f < 2 ? FRAME_SAMPLES : FRAME_SAMPLES - 100;
                Bytes frame = extreme_frame(channels, rate, n, &random);
                frame.resize(max_frame_size(channels), 0);
                extreme.insert(extreme.end(), frame.begin(), frame.end());
            }
            add(base + " extreme predictor states", extreme);
        }
    }
    // Bursts of noise between runs of digital silence of every length, so
    // that silence of the stream's own meets the driver's at both ends.
    for (uint32_t channels : {1u, 2u, 6u}) {
        for (int variant = 0; variant < 3; ++variant) {
            std::vector<int16_t> pcm;
            const uint32_t frames = 6 * FRAME_SAMPLES + 333 * static_cast<uint32_t>(variant);
            const std::vector<int16_t> noise =
                make_signal(Signal::WhiteNoise, frames, channels, 40 + channels + variant);
            bool loud = variant == 1;
            for (uint32_t at = 0; at < frames;) {
                const uint32_t run = std::min<uint32_t>(frames - at, 1 + random() % 4000);
                for (uint32_t f = at; f < at + run; ++f)
                    for (uint32_t c = 0; c < channels; ++c)
                        pcm.push_back(loud ? noise[static_cast<size_t>(f) * channels + c] : 0);
                at += run;
                loud = !loud;
            }
            add(std::to_string(channels) + "ch bursts and silence " + std::to_string(variant),
                encode_pcm(pcm, channels, 44100));
        }
    }
    // Rates a flipped bit in the first frame's header makes of the usual
    // ones, and the ends of what the output serves.
    for (const uint32_t rate : {8000u, 8001u, 44101u, 48128u, 383999u, 384000u}) {
        const std::vector<int16_t> pcm =
            make_signal(Signal::WhiteNoise, FRAME_SAMPLES + 99, 3, rate);
        add("3ch at " + std::to_string(rate) + " Hz", encode_pcm(pcm, 3, rate));
    }
    // Tiny passes: the loop starts over after every few samples.
    for (const uint32_t samples : {1u, 20u, 2047u, 2049u}) {
        FrameSpec frame;
        frame.channels = 2;
        frame.samples = samples;
        std::vector<int16_t> pcm = make_signal(Signal::WhiteNoise, samples, 2, samples);
        add("2ch " + std::to_string(samples) + " samples", encode_pcm(pcm, 2, 44100));
    }
    // Frame 0 never decodes: silence from start to end.
    Bytes dead = stream_header(FRAME_SAMPLES);
    FrameSpec refused;
    refused.samples = 100;
    refused.size = 60000; // more than a frame's slot holds
    const Bytes first = build_frame(refused);
    dead.insert(dead.end(), first.begin(), first.end());
    add("frame 0 refused", dead);
    return streams;
}

// Where, if anywhere, the capture leaves what the player must have played.
std::string mismatch(const std::vector<float>& capture, const StressStream& s)
{
    const size_t channels = s.channels;
    if (capture.size() % channels != 0)
        return "the capture ends inside a sample frame (" + std::to_string(capture.size()) +
               " samples)";
    const size_t frames = capture.size() / channels;
    const size_t block = BLOCK_FRAMES * channels;
    if (frames % BLOCK_FRAMES != 0)
        return "the capture is no whole number of blocks (" + std::to_string(frames) + " frames)";
    const size_t blocks = frames / BLOCK_FRAMES;
    if (blocks == 0)
        return "nothing was captured";
    auto silent = [&](size_t b) {
        return std::all_of(capture.begin() + static_cast<long>(b * block),
                           capture.begin() + static_cast<long>((b + 1) * block),
                           [](float v) { return v == 0.0f; });
    };
    size_t leading = 0;
    while (leading < blocks && silent(leading))
        ++leading;
    const size_t pass = s.pass.size();
    // The first sample that differs when playing starts at block `start`.
    auto differs_at = [&](size_t start) {
        const size_t last = blocks > 0 && silent(blocks - 1) ? blocks - 1 : blocks;
        for (size_t i = start * block; i < last * block; ++i) {
            const float want = pass == 0 ? 0.0f : s.pass[(i - start * block) % pass];
            if (capture[i] != want)
                return i;
        }
        return std::string::npos;
    };
    size_t best = 0;
    size_t best_start = 0;
    // The stream's own leading silence may look like the driver's.
    for (size_t start = 0; start <= leading; ++start) {
        const size_t at = differs_at(start);
        if (at == std::string::npos)
            return "";
        if (at >= best) {
            best = at;
            best_start = start;
        }
    }
    const size_t pass_frames = pass / channels;
    const size_t played = best / channels - best_start * BLOCK_FRAMES;
    char text[320];
    std::snprintf(text, sizeof text,
                  "%zu blocks, %zu of them leading silence; from block %zu on, sample frame %zu "
                  "(block %zu, frame %zu in it) differs: %zu frames into the playing, %zu into "
                  "pass %zu of %zu frames; captured %g, expected %g",
                  blocks, leading, best_start, best / channels, best / block,
                  (best % block) / channels, played, pass_frames ? played % pass_frames : 0,
                  pass_frames ? played / pass_frames : 0, pass_frames, capture[best],
                  pass ? s.pass[(best - best_start * block) % pass] : 0.0f);
    return text;
}

// The same capture as the other end-to-end tests read it: cut_capture's
// pieces must be the pass's frames in order (starting over after the last
// one), with silence only before them and one closing block after. Says
// where they are not.
std::string cut_disagrees(const std::vector<float>& capture, const StressStream& s)
{
    if (s.pass.empty())
        return "";
    TestStream t;
    t.channels = s.channels;
    t.frames = static_cast<uint32_t>(s.pass.size() / s.channels);
    t.decoded = s.pass;
    const std::vector<Piece> pieces = cut_capture(capture, {&t});
    const uint32_t frames = frame_count(t);
    size_t end = pieces.size();
    if (end >= 2 && pieces[end - 1].kind == PieceKind::Silence &&
        pieces[end - 1].frames <= CLOSING_SILENCE_FRAMES)
        --end;
    const Piece* previous = nullptr;
    for (size_t i = 0; i < end; ++i) {
        const Piece& p = pieces[i];
        const std::string where = " at piece " + std::to_string(i) + " of " +
                                  std::to_string(pieces.size()) + ": " +
                                  describe(pieces, i < 3 ? 0 : i - 3, 8);
        if (p.kind == PieceKind::Silence && i == 0)
            continue;
        if (p.kind != PieceKind::Frame)
            return "no frame" + where;
        if (!p.whole && i + 1 != end)
            return "a frame cut short" + where;
        if (previous && p.frame != previous->frame + 1 &&
            !(p.frame == 0 && previous->frame == frames - 1))
            return "out of order" + where;
        previous = &p;
    }
    return "";
}

struct Play {
    const StressStream* stream;
    std::string file;
    std::string capture;
    Child child;
};

TEST(PlaybackStress, EveryCaptureIsWhatAStraightDecodePlays)
{
    const std::vector<StressStream> streams = make_streams();
    ASSERT_GE(streams.size(), 100u);
    const long plays = setting("ZEB_STRESS_PLAYS", 48);
    const long jobs = std::max(1L, setting("ZEB_STRESS_JOBS", 4));
    const auto play_time = std::chrono::milliseconds(setting("ZEB_STRESS_MS", 400));
    const bool keep = setting("ZEB_STRESS_KEEP", 0) != 0;
    int cut_disagreements = 0;
    int closing_blocks = 0;
    std::vector<std::string> files;
    for (const StressStream& s : streams)
        files.push_back(write_temp_file(s.bytes));
    // For a look with other tools: each stream and its pass (32-bit floats)
    // as files in this folder.
    if (const char* dump = std::getenv("ZEB_STRESS_DUMP")) {
        for (size_t i = 0; i < streams.size(); ++i) {
            const std::string base = std::string(dump) + "/" + std::to_string(i);
            FILE* zeb = std::fopen((base + ".zeb").c_str(), "wb");
            FILE* pass = std::fopen((base + ".pass").c_str(), "wb");
            if (zeb && pass) {
                std::fwrite(streams[i].bytes.data(), 1, streams[i].bytes.size(), zeb);
                std::fwrite(streams[i].pass.data(), sizeof(float), streams[i].pass.size(), pass);
            }
            if (zeb)
                std::fclose(zeb);
            if (pass)
                std::fclose(pass);
        }
    }

    int failures = 0;
    long next = 0;
    // A hunt can start elsewhere, to meet other streams first.
    const long first = setting("ZEB_STRESS_FIRST", 0);
    const long give_up = setting("ZEB_STRESS_GIVE_UP", 5); // failures before it stops
    while (next < plays && failures + cut_disagreements < give_up) {
        std::vector<Play> batch;
        for (long j = 0; j < jobs && next < plays; ++j, ++next) {
            // Seven apart: the default run meets every kind of stream.
            const size_t index = static_cast<size_t>(first + 7 * next) % streams.size();
            Play play{&streams[index], files[index], write_temp_file({}, ".raw"), {}};
            play.child = child_spawn(RURIVAZ_BINARY, {{play.file}, disk_env(play.capture)});
            ASSERT_GT(play.child.pid, 0);
            batch.push_back(std::move(play));
        }
        // The play time counts from the first block in the capture: a
        // loaded machine may take long to start a sanitized program.
        std::vector<Clock::time_point> until(batch.size(), Clock::time_point::max());
        const auto give_up_at = Clock::now() + CHILD_TIMEOUT;
        for (;;) {
            bool all_done = true;
            for (size_t i = 0; i < batch.size(); ++i) {
                Play& play = batch[i];
                child_pump(&play.child, 1);
                // Only the end of the progress lines is of interest.
                if (play.child.out.size() > 8192)
                    play.child.out.erase(0, play.child.out.size() - 1024);
                const off_t block_bytes =
                    static_cast<off_t>(BLOCK_FRAMES * play.stream->channels * sizeof(float));
                if (until[i] == Clock::time_point::max() && file_size(play.capture) >= block_bytes)
                    until[i] = Clock::now() + play_time;
                all_done = all_done && Clock::now() >= until[i];
            }
            if (all_done || Clock::now() > give_up_at)
                break;
        }
        for (Play& play : batch)
            EXPECT_TRUE(child_send(&play.child, "q")) << play.stream->name;
        for (Play& play : batch) {
            const int status = child_finish(&play.child);
            EXPECT_EQ(status, 0) << play.stream->name << ": " << play.child.err;
            EXPECT_EQ(play.child.err, "") << play.stream->name;
            const std::vector<float> captured = read_floats(play.capture);
            const std::string why = mismatch(captured, *play.stream);
            // The other end-to-end tests read captures with cut_capture: it
            // must read this one as the straight decode does.
            const std::string cut = why.empty() ? cut_disagrees(captured, *play.stream) : "";
            if (!cut.empty()) {
                ++cut_disagreements;
                ADD_FAILURE() << "cut_capture misreads " << play.stream->name << " ("
                              << play.capture << "): " << cut;
                if (keep)
                    continue;
            }
            if (!why.empty()) {
                ++failures;
                ADD_FAILURE() << play.stream->name << " (" << play.file << "): " << why
                              << (keep ? "; capture kept in " + play.capture : "");
            }
            // How often q met a turn the driver had begun: its last block is
            // then silence where the stream has sound.
            const size_t block = BLOCK_FRAMES * play.stream->channels;
            if (why.empty() && captured.size() >= 2 * block &&
                std::any_of(play.stream->pass.begin(), play.stream->pass.end(),
                            [](float v) { return v != 0.0f; }) &&
                std::all_of(captured.end() - static_cast<long>(block), captured.end(),
                            [](float v) { return v == 0.0f; }))
                ++closing_blocks;
            if (!keep || why.empty())
                unlink(play.capture.c_str());
        }
    }
    std::printf("%ld plays of %zu streams, %ld at a time, %lld ms each; %d mismatches, %d "
                "misread by cut_capture, %d ending in the driver's closing block\n",
                next, streams.size(), jobs, static_cast<long long>(play_time.count()), failures,
                cut_disagreements, closing_blocks);
}

} // namespace
