// Writes the seed corpus of every fuzz target under the folder given:
// <dir>/probe, <dir>/decode, <dir>/decode_frames, <dir>/decode_slots,
// <dir>/decode_pass, <dir>/player, <dir>/stream, <dir>/encode and
// <dir>/lying_source. The seeds are
// streams the encoder makes (1, 2 and 8 channels, a partial last frame, a
// file of only the 16 probe bytes), framed the way each target reads them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "libzeb/encode/stream_encoder.h"

namespace
{

using Bytes = std::vector<uint8_t>;

struct Seed {
    const char* name;
    uint32_t channels;
    uint32_t sample_rate;
    uint32_t samples_per_channel;
};

// Full and partial frames, for every batch width of the side-by-side
// decoder; 8 channels with one full frame and a short one.
constexpr Seed SEEDS[] = {
    {"mono", 1, 44100, 2 * FRAME_SAMPLES},
    {"stereo", 2, 48000, FRAME_SAMPLES + 1000},
    {"three", 3, 96000, FRAME_SAMPLES + 20},
    {"four", 4, 32000, 2 * FRAME_SAMPLES},
    {"eight", 8, 8000, FRAME_SAMPLES + 45},
    {"partial", 2, 22050, 2 * FRAME_SAMPLES + 37},
    {"tiny", 1, 1, 1},
};

// A tone per channel with a little deterministic noise, loud enough that
// some samples clip the predictor's range.
std::vector<int16_t> seed_samples(const Seed& seed)
{
    std::vector<int16_t> pcm(size_t{seed.samples_per_channel} * seed.channels);
    uint32_t noise = 12345;
    for (uint32_t i = 0; i < seed.samples_per_channel; ++i) {
        for (uint32_t c = 0; c < seed.channels; ++c) {
            noise = noise * 1103515245u + 12345u;
            const double tone = 30000.0 * std::sin(0.01 * (c + 1) * i);
            const double value = tone + static_cast<int32_t>(noise >> 20) - 2048;
            pcm[size_t{i} * seed.channels + c] =
                static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, value)));
        }
    }
    return pcm;
}

Bytes encode(const Seed& seed)
{
    const std::vector<int16_t> pcm = seed_samples(seed);
    Bytes out;
    if (!encode_stream(pcm.data(), seed.samples_per_channel, seed.channels, seed.sample_rate,
                       &out)) {
        std::fprintf(stderr, "cannot encode seed %s\n", seed.name);
        std::exit(1);
    }
    return out;
}

bool write_file(const std::string& path, const Bytes& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

Bytes decode_input(const Seed& seed, const Bytes& frame, uint32_t length)
{
    Bytes out(DECODE_PREFIX_BYTES);
    put_stream_description(out.data(), seed.channels, seed.sample_rate);
    put_be(out.data() + 5, length, 3);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// All frames of a stream as one batch, the last with its own length; and
// its first frame repeated over the 16 jobs.
Bytes batch_input(const Seed& seed, const Bytes& stream, bool repeat_first)
{
    const uint32_t full = max_frame_size(seed.channels);
    const size_t frames = (stream.size() - STREAM_HEADER_BYTES + full - 1) / full;
    const size_t count = repeat_first ? BATCH_MAX_JOBS : std::min(frames, BATCH_MAX_JOBS);
    Bytes out(BATCH_PREFIX_BYTES);
    put_stream_description(out.data(), seed.channels, seed.sample_rate);
    out[5] = static_cast<uint8_t>(count - 1);
    if (!repeat_first && count == frames)
        put_be(out.data() + 6 + 2 * (count - 1), (stream.size() - STREAM_HEADER_BYTES) % full, 2);
    const size_t end =
        repeat_first ? std::min<size_t>(stream.size(), STREAM_HEADER_BYTES + full) : stream.size();
    out.insert(out.end(), stream.begin() + STREAM_HEADER_BYTES, stream.begin() + end);
    return out;
}

// The stream's frames and one slot beyond them, on three threads.
Bytes slots_input(const Seed& seed, const Bytes& stream)
{
    const uint32_t full = max_frame_size(seed.channels);
    const size_t frames = (stream.size() - STREAM_HEADER_BYTES + full - 1) / full;
    Bytes out(SLOTS_PREFIX_BYTES);
    put_stream_description(out.data(), seed.channels, seed.sample_rate);
    out[5] = 2;
    out[6] = static_cast<uint8_t>(frames + 1);
    out.insert(out.end(), stream.begin() + STREAM_HEADER_BYTES, stream.end());
    return out;
}

Bytes player_input(const uint8_t (&ops)[PLAYER_PREFIX_BYTES], const Bytes& file)
{
    Bytes out(ops, ops + PLAYER_PREFIX_BYTES);
    out.insert(out.end(), file.begin(), file.end());
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zeb_make_corpus <dir>\n");
        return 1;
    }
    const std::string root = argv[1];
    for (const char* sub : {"", "/probe", "/decode", "/decode_frames", "/decode_slots",
                            "/decode_pass", "/player", "/stream", "/encode", "/lying_source"})
        mkdir((root + sub).c_str(), 0755);

    // Fills of a callback's 2048 frames, of one frame, of more than a frame
    // holds, with seeks back, forward, past the end and before the start.
    constexpr uint8_t PLAY[PLAYER_PREFIX_BYTES] = {0x48, 0x00, 0x00, 0x01, 0x5f, 0xff, 0xc0, 0x01,
                                                   0x48, 0x00, 0x7f, 0x00, 0xff, 0x00, 0x50, 0x00,
                                                   0xbf, 0xff, 0x48, 0x00, 0xfe, 0x00, 0x00, 0x07,
                                                   0x7f, 0x05, 0xc0, 0x00, 0x00, 0xff, 0x48, 0x00};
    constexpr uint8_t LOOP[PLAYER_PREFIX_BYTES] = {0x5f, 0xff, 0x5f, 0xff, 0x5f, 0xff, 0x5f, 0xff,
                                                   0x5f, 0xff, 0x5f, 0xff, 0x5f, 0xff, 0x3f, 0xff,
                                                   0x5f, 0xff, 0x5f, 0xff, 0x5f, 0xff, 0x5f, 0xff,
                                                   0x5f, 0xff, 0x5f, 0xff, 0x5f, 0xff, 0x5f, 0xff};

    // Honest sources of each kind, then one lie of each kind early in the
    // pass, a wrong size, a failing seek, early ends and short reads.
    struct LieSeed {
        const char* name;
        uint8_t script[LIE_PREFIX_BYTES];
    };
    const LieSeed LIES[] = {
        {"honest-runs", {0x04, 0x00, 0x00, 0x10, 0x00}},
        {"honest-frames-pipe", {0x01, 0x00}},
        {"honest-all-seek", {0x0e, 0x00, 0x00, 0x05, 0x11}},
        {"more", {0x05, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x08}},
        {"max-all", {0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00}},
        {"min-seek", {0x0c, 0x00, 0x00, 0x0a, 0x00, 0x02, 0x03, 0x00}},
        {"negative-pipe", {0x02, 0x00, 0x00, 0x00, 0x00, 0x03, 0x04, 0x07}},
        {"minus-one", {0x05, 0x00, 0x00, 0x00, 0x00, 0x04, 0x05, 0x00}},
        {"cut-and-short",
         {0x04, 0x00, 0x00, 0x00, 0x00, 0x01, 0x07, 0x10, 0x03, 0x07, 0xff, 0x05, 0x06, 0x00}},
        {"size-more", {0x04, 0x02}},
        {"size-max", {0x04, 0x03}},
        {"size-less-seek", {0x0c, 0x07, 0x00, 0x0c, 0x00}},
        {"seek-fails", {0x0d, 0x00, 0x00, 0x0b, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}},
    };

    bool ok = true;
    for (const Seed& seed : SEEDS) {
        const Bytes stream = encode(seed);
        const std::string name = seed.name;
        const Bytes head(stream.begin(), stream.begin() + PROBE_BYTES);
        ok &= write_file(root + "/probe/" + name, head);
        ok &= write_file(root + "/stream/" + name + ".zeb", stream);
        ok &= write_file(root + "/decode_frames/" + name, batch_input(seed, stream, false));
        ok &= write_file(root + "/decode_frames/" + name + "-repeat",
                         batch_input(seed, stream, true));
        ok &= write_file(root + "/decode_slots/" + name, slots_input(seed, stream));
        ok &= write_file(root + "/decode_pass/" + name, slots_input(seed, stream));
        ok &= write_file(root + "/player/" + name, player_input(PLAY, stream));
        ok &= write_file(root + "/player/" + name + "-loop", player_input(LOOP, stream));
        for (const auto& [lies, script] : LIES) {
            Bytes input(script, script + LIE_PREFIX_BYTES);
            input.insert(input.end(), stream.begin(), stream.end());
            ok &= write_file(root + "/lying_source/" + name + "-" + lies, input);
        }

        // Each frame alone with the buffer it would get from the player,
        // then the first frame with buffers one byte short of and one byte
        // beyond a full frame.
        const uint32_t full = max_frame_size(seed.channels);
        size_t index = 0;
        for (size_t at = STREAM_HEADER_BYTES; at < stream.size(); at += full, ++index) {
            const size_t end = std::min(stream.size(), at + full);
            const Bytes frame(stream.begin() + at, stream.begin() + end);
            ok &= write_file(root + "/decode/" + name + "-" + std::to_string(index),
                             decode_input(seed, frame, 0));
        }
        const size_t end = std::min<size_t>(stream.size(), STREAM_HEADER_BYTES + full);
        const Bytes first(stream.begin() + STREAM_HEADER_BYTES, stream.begin() + end);
        ok &= write_file(root + "/decode/" + name + "-short", decode_input(seed, first, full - 1));
        ok &= write_file(root + "/decode/" + name + "-long", decode_input(seed, first, full + 1));
    }

    // The encoder's own seeds: the seeds' samples (as many as the target
    // takes) under each search, with one and with several threads.
    for (const Seed& seed : SEEDS) {
        const std::vector<int16_t> pcm = seed_samples(seed);
        const size_t count =
            std::min<size_t>(pcm.size(), size_t{encode_max_samples(seed.channels)} * seed.channels);
        for (uint8_t search = 0; search < 4; ++search) {
            Bytes input = {static_cast<uint8_t>(seed.channels - 1), search,
                           static_cast<uint8_t>(search)};
            for (size_t i = 0; i < count; ++i) {
                input.push_back(static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) >> 8));
                input.push_back(static_cast<uint8_t>(pcm[i]));
            }
            ok &= write_file(root + "/encode/" + seed.name + "-" + std::to_string(search), input);
        }
    }

    // A file of only the probe bytes: it opens but holds no frame.
    const Bytes sixteen = [] {
        Bytes stream = encode(SEEDS[1]);
        stream.resize(PROBE_BYTES);
        return stream;
    }();
    ok &= write_file(root + "/player/sixteen", player_input(PLAY, sixteen));
    ok &= write_file(root + "/stream/sixteen.zeb", sixteen);
    if (!ok) {
        std::fprintf(stderr, "cannot write the corpus under %s\n", root.c_str());
        return 1;
    }
    return 0;
}
