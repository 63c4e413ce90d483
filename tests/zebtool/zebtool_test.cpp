// Drives the real zebtool binary on real files.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pty.h>
#include <set>
#include <sndfile.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "libzeb/common/probe.h"
#include "libzeb/decode/frame_decoder.h"
#include "libzeb/encode/stream_encoder.h"
#include "tests/support/stream_builder.h"
#include "tests/zebtool/zebtool_child.h"

namespace
{

namespace fs = std::filesystem;

bool write_float_wav(const std::string& path, const std::vector<float>& samples, int rate)
{
    // Zeroed first, then given the three fields libsndfile needs to open a file for writing. The
    // channel count is fixed at 1, so one frame is one float and samples.size() is also the frame
    // count.
    SF_INFO info{};
    info.channels = 1;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    const sf_count_t frames = static_cast<sf_count_t>(samples.size());
    // sf_writef_float returns the number of frames written, so a short write shows up as a smaller
    // count. The result is kept rather than returned at once because the file still has to be
    // closed.
    const bool ok = sf_writef_float(file, samples.data(), frames) == frames;
    // sf_close stands on the left of && so that it runs even after a short write; the other way
    // round a failed write would leave the handle open. It returns 0 on success, and closing is
    // also when the header gets its final sizes.
    return sf_close(file) == 0 && ok;
}

// What a player yields in one pass over `stream`, frame by frame with the
// library decoder: full-frame reads from offset 8 until a frame yields no
// samples.
std::vector<int16_t> play_one_pass(const std::string& stream)
{
    std::vector<int16_t> out;
    // The probe fills this in, and the decoder gets the same object for each frame.
    StreamInfo info{};
    // The size test comes first, so the probe is not asked to look at a stream shorter than
    // PROBE_BYTES. Either failure gives an empty result, which a caller sees as nothing played.
    if (stream.size() < PROBE_BYTES ||
        probe_stream(reinterpret_cast<const uint8_t*>(stream.data()), &info) == 0)
        return out;
    // The step is the size of a full frame whatever the frame at hand really holds. With two
    // channels it is 4136 bytes, so the reads start at 8, 4144, 8280, 12416 and so on.
    const size_t step = max_frame_size(info.channels);
    // Room for one full frame of interleaved samples. It is reused for each frame, so only the
    // part the decoder reports as filled may be copied out.
    std::vector<int16_t> pcm(FRAME_SAMPLES * info.channels);
    for (size_t offset = STREAM_HEADER_BYTES;; offset += step) {
        // The last read is cut to what the stream still holds, and beyond the end the size is 0.
        // The test must come before the subtraction, which is unsigned and would wrap for an
        // offset past the end.
        const size_t size = offset < stream.size() ? std::min(step, stream.size() - offset) : 0;
        // Starts at 0 in each round, so a count from the frame before cannot keep the loop going.
        uint32_t n = 0;
        // The outcome is judged by n alone, as a player would do it. The offset is clamped so that
        // the pointer goes no further than one past the last byte, even when a step has jumped
        // over the end.
        decode_frame(reinterpret_cast<const uint8_t*>(stream.data()) +
                         std::min(offset, stream.size()),
                     static_cast<uint32_t>(size), &info, pcm.data(), &n);
        if (n == 0)
            break;
        // n counts samples per channel, so the number of interleaved values to copy is n times the
        // channel count.
        out.insert(out.end(), pcm.begin(), pcm.begin() + n * info.channels);
    }
    return out;
}

// One row of the round trip. The name becomes part of the test's name, so it must be unique within
// the table and hold only letters, digits and underscores.
struct RoundTripCase {
    const char* name;
    Wave wave;
    uint32_t channels;
    // Samples per channel, not codec frames: 12345 with 8 channels means 98760 values in all.
    uint32_t frames;
    uint32_t rate;
    double snr_floor_db;                           // 0: too short for a meaningful figure
    EncoderSearch search = EncoderSearch::Refined; // --fast, --best or neither
};

// Floors sit below what the encoder measured on these signals (tone 52 to
// 73 dB, noise 8.1 to 8.3 dB), so an encoder that gets better never trips
// them and one that breaks does.
const RoundTripCase ROUND_TRIP_CASES[] = {
    {"Tone1ch", Wave::Tone, 1, 44101, 44100, 45.0},
    {"Noise1ch", Wave::Noise, 1, 12345, 44100, 6.0},
    {"Tone2chWholeFrames", Wave::Tone, 2, 3 * FRAME_SAMPLES, 48000, 45.0},
    {"Noise2ch", Wave::Noise, 2, 44101, 22050, 6.0},
    {"Tone8ch", Wave::Tone, 8, 12345, 44100, 45.0},
    {"Noise8chOneOver", Wave::Noise, 8, FRAME_SAMPLES + 1, 8000, 6.0},
    {"Tone2chPartialSlice", Wave::Tone, 2, 19, 44100, 0},
    {"Noise1chOneSample", Wave::Noise, 1, 1, 1, 0},
    {"Tone2chFast", Wave::Tone, 2, 44101, 44100, 45.0, EncoderSearch::Fast},
    {"Noise1chFast", Wave::Noise, 1, 12345, 44100, 6.0, EncoderSearch::Fast},
    {"Tone2chBest", Wave::Tone, 2, 44101, 44100, 45.0, EncoderSearch::Best},
    {"Noise3chBestTwoBlocks", Wave::Noise, 3, 9 * FRAME_SAMPLES + 7, 22050, 6.0,
     EncoderSearch::Best},
};

// Carries the parameter and nothing else. Each test makes its own folder, so cases share no files
// and can run in any order.
class ZebtoolRoundTrip : public testing::TestWithParam<RoundTripCase>
{
};

// Checks each half of the trip against the library: the encoded file must equal what encode_stream
// makes in memory, and the decoded WAV must equal what play_one_pass gets from that file. The
// noise ratio then compares the result with the original samples, which the two equality checks
// alone would not do.
TEST_P(ZebtoolRoundTrip, WavToZebToWav)
{
    const RoundTripCase& c = GetParam();
    TempDir dir;
    const std::vector<int16_t> pcm = make_wave(c.wave, c.frames, c.channels, c.rate);
    ASSERT_TRUE(write_wav(dir / "in.wav", pcm, c.channels, c.rate));

    // Two threads with blocks of 4 frames each: a stream of more than 8
    // frames crosses blocks, whose frames must code as in one piece.
    std::vector<std::string> args = {"encode", "-j", "2", dir / "in.wav", dir / "out.zeb"};
    // Options go in at index 1, right behind the command word, so the two operands stay last. A
    // Refined case adds nothing and so tests the default level.
    if (c.search == EncoderSearch::Fast)
        args.insert(args.begin() + 1, "--fast");
    if (c.search == EncoderSearch::Best)
        args.insert(args.begin() + 1, "--best");
    const RunResult encode = run_zebtool(args);
    // An assertion that stops the test, since everything below reads the file this run should have
    // written.
    ASSERT_EQ(encode.status, 0) << encode.err;
    EXPECT_EQ(encode.err, "") << "no progress bar when standard error is not a terminal";
    const std::string stream = read_file(dir / "out.zeb");
    Bytes expected;
    ASSERT_TRUE(
        encode_stream(pcm.data(), c.frames, c.channels, c.rate, &expected, nullptr, c.search));
    // Compared inside EXPECT_TRUE, so a mismatch reports the short note and not two long binary
    // strings.
    EXPECT_TRUE(stream == std::string(expected.begin(), expected.end()))
        << "the stream encode_stream writes with the same search";
    StreamInfo info{};
    // Makes sure the bytes the probe may read are there before the pointer is handed over.
    ASSERT_GE(stream.size(), PROBE_BYTES);
    // The probe returns 0 for something it does not accept; for a good stream the test expects 8,
    // the offset at which play_one_pass starts its first frame.
    ASSERT_EQ(probe_stream(reinterpret_cast<const uint8_t*>(stream.data()), &info), 8u);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.sample_rate, c.rate);
    EXPECT_EQ(info.samples_per_channel, c.frames);

    const RunResult decode = run_zebtool({"decode", dir / "out.zeb", dir / "back.wav"});
    ASSERT_EQ(decode.status, 0) << decode.err;
    EXPECT_EQ(decode.err, "");
    Wav back;
    ASSERT_TRUE(read_wav(dir / "back.wav", &back));
    EXPECT_EQ(back.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(back.info.channels, static_cast<int>(c.channels));
    EXPECT_EQ(back.info.samplerate, static_cast<int>(c.rate));
    EXPECT_EQ(back.info.frames, static_cast<sf_count_t>(c.frames));
    // Lossy coding means the samples differ from the input, so the reference here is the decoder's
    // output and not pcm. This also fixes the length and the channel order.
    EXPECT_EQ(back.pcm, play_one_pass(stream)) << "decode must give exactly the decoder's samples";
    const double snr = snr_db(pcm, back.pcm);
    // A floor of 0 marks the cases of 19 samples and of 1 sample, for which the ratio is worked
    // out but not judged.
    if (c.snr_floor_db > 0) {
        EXPECT_GE(snr, c.snr_floor_db);
    }
    // The listing must match exactly, so a temporary file left by either run fails the test as
    // surely as a missing output does.
    EXPECT_EQ(dir.list(), (std::set<std::string>{"in.wav", "out.zeb", "back.wav"}));
}

// The lambda turns the row's name into the test's suffix, giving for example
// Cases/ZebtoolRoundTrip.WavToZebToWav/Tone1ch rather than a bare index.
INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolRoundTrip, testing::ValuesIn(ROUND_TRIP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A level given twice is still that level; two different ones are a
// usage error (see USAGE_CASES).
TEST(Zebtool, RepeatedLevelOptionCounts)
{
    struct Case {
        std::vector<std::string> levels;
        EncoderSearch search;
    };
    const Case cases[] = {{{"--fast", "--fast"}, EncoderSearch::Fast},
                          {{"--best", "--best"}, EncoderSearch::Best}};
    TempDir dir;
    // One full frame and a second one of 99 samples, so both a whole and a partial frame are coded
    // at each level.
    const uint32_t frames = FRAME_SAMPLES + 99;
    const std::vector<int16_t> pcm = make_wave(Wave::Tone, frames, 1, 44100);
    ASSERT_TRUE(write_wav(dir / "in.wav", pcm, 1, 44100));
    for (const Case& c : cases) {
        // Both rounds write the same out.zeb, so -f is there to let the second replace what the
        // first left.
        std::vector<std::string> args = {"encode", "-f"};
        args.insert(args.end(), c.levels.begin(), c.levels.end());
        args.push_back(dir / "in.wav");
        args.push_back(dir / "out.zeb");
        const RunResult encode = run_zebtool(args);
        ASSERT_EQ(encode.status, 0) << encode.err;
        Bytes expected;
        // The reference is made with the level the row names, so a doubled option that fell back
        // to the default search would show wherever the two searches give different bytes.
        ASSERT_TRUE(encode_stream(pcm.data(), frames, 1, 44100, &expected, nullptr, c.search));
        EXPECT_TRUE(read_file(dir / "out.zeb") == std::string(expected.begin(), expected.end()))
            << c.levels[0] << " " << c.levels[1];
    }
}

// What encode writes is a stream: an output name that says another format
// is refused (nothing left behind) unless --type zeb keeps it; a name that
// says nothing is taken as it is. An input that is a stream already is
// pointed to decode.
TEST(Zebtool, EncodeOutputNamesAndStreamInputs)
{
    // The arguments are what follows "encode -q". The last two must be the input and the output,
    // because the trace message below picks them by position.
    struct Case {
        std::vector<std::string> args; // "@" is the folder
        int status;
        std::string err;     // "" for none; "@" is the folder
        const char* written; // the name a stream lands at, or nullptr
    };
    const std::string wav_refusal = ": cannot write: encode writes ZEB streams, not what '.wav' "
                                    "names; name it .zeb, or --type zeb keeps the name\n";
    // Only the last extension counts, so out.zeb.wav is refused like out.wav. Case does not matter
    // in the type or the extension, and a name with no extension, one with an unknown extension
    // given with --type, and the bare name .zeb all pass.
    const Case cases[] = {
        {{"@/in.wav", "@/out.wav"}, 1, "zebtool: @/out.wav" + wav_refusal, nullptr},
        {{"@/in.wav", "@/out.zeb.wav"}, 1, "zebtool: @/out.zeb.wav" + wav_refusal, nullptr},
        {{"--type", "zeb", "@/in.wav", "@/out.wav"}, 0, "", "out.wav"},
        {{"--type", "ZEB", "@/in.wav", "@/out.data"}, 0, "", "out.data"},
        {{"@/in.wav", "@/out.ZEB"}, 0, "", "out.ZEB"},
        {{"@/in.wav", "@/plain"}, 0, "", "plain"},
        {{"@/in.wav", "@/.zeb"}, 0, "", ".zeb"},
        {{"@/song.zeb", "@/again.zeb"},
         1,
         "zebtool: @/song.zeb: is a ZEB stream already; zebtool decode converts it\n",
         nullptr},
    };
    for (const Case& c : cases) {
        // A new folder for each row, so the exact listing at the end cannot be upset by what an
        // earlier row wrote.
        TempDir dir;
        // Puts the folder's path in place of each "@", in arguments and expected messages alike.
        // The search starts from the front after each replacement, so it ends only if the path
        // itself holds no "@".
        const auto placed = [&](std::string text) {
            for (size_t at; (at = text.find('@')) != std::string::npos;)
                text.replace(at, 1, dir.path);
            return text;
        };
        ASSERT_TRUE(write_wav(dir / "in.wav", make_wave(Wave::Tone, 3000, 1, 8000), 1, 8000));
        // This stream has two uses: it is the input of the row that encodes a stream again, and it
        // holds the bytes the rows that succeed must produce.
        ASSERT_EQ(run_zebtool({"encode", "-q", dir / "in.wav", dir / "song.zeb"}).status, 0);
        std::vector<std::string> args{"encode", "-q"};
        for (const std::string& arg : c.args)
            args.push_back(placed(arg));
        const RunResult run = run_zebtool(args);
        SCOPED_TRACE(args[args.size() - 2] + " " + args.back());
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, placed(c.err));
        // The two files made above are there in each row; a row that writes something adds one
        // name to them.
        std::set<std::string> expected{"in.wav", "song.zeb"};
        if (c.written) {
            expected.insert(c.written);
            // The output's name must not change its contents: the same in.wav gives the same bytes
            // as song.zeb whatever the file is called.
            EXPECT_TRUE(read_file(dir / c.written) == read_file(dir / "song.zeb"));
        }
        EXPECT_EQ(dir.list(), expected);
    }
    // Standard output has no name to say otherwise.
    TempDir dir;
    ASSERT_TRUE(write_wav(dir / "in.wav", make_wave(Wave::Tone, 3000, 1, 8000), 1, 8000));
    // "-" as the output sends the stream to standard output, where run_zebtool collects it.
    const RunResult piped = run_zebtool({"encode", "-q", dir / "in.wav", "-"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    // Looks at the first four bytes only, enough to tell that a stream and not a message or
    // another format came out.
    EXPECT_EQ(piped.out.substr(0, 4), "zebf");
}

// Input beyond 16 bits is rounded to the nearest 16-bit value and saturated
// at full scale: a float file encodes to the very bytes of the 16-bit file
// holding the expected values.
TEST(Zebtool, EncodeRoundsAndSaturates)
{
    // Values are in 16-bit units, each with the integer it must become. 2.7 gives 3 and -0.4 gives
    // 0, so neither truncation nor rounding away from zero passes. 40000 stops at 32767 and -90000
    // at -32768. No row lies exactly halfway between two integers, so ties are left open.
    const std::vector<std::pair<float, int16_t>> table = {
        {0.4f, 0},         {0.6f, 1},         {-0.4f, 0},          {-0.6f, -1},
        {2.7f, 3},         {-2.7f, -3},       {1000.2f, 1000},     {-1000.8f, -1001},
        {32766.9f, 32767}, {40000.0f, 32767}, {-32767.7f, -32768}, {-90000.0f, -32768},
    };
    std::vector<float> in;
    std::vector<int16_t> expected;
    // Thirty passes over the twelve rows give 360 samples.
    for (int repeat = 0; repeat < 30; ++repeat)
        for (const auto& [value, rounded] : table) {
            // Brings the value to the scale where full range is 1.0. Dividing by a power of two
            // changes only the exponent of the float, so no rounding is added before the tool sees
            // it.
            in.push_back(value / 32768.0f);
            expected.push_back(rounded);
        }
    TempDir dir;
    ASSERT_TRUE(write_float_wav(dir / "float.wav", in, 44100));
    ASSERT_TRUE(write_wav(dir / "int.wav", expected, 1, 44100));
    ASSERT_EQ(run_zebtool({"encode", dir / "float.wav", dir / "float.zeb"}).status, 0);
    ASSERT_EQ(run_zebtool({"encode", dir / "int.wav", dir / "int.zeb"}).status, 0);
    // The codec is lossy, but equal samples give equal streams, so comparing the two files tests
    // the conversion without having to decode anything.
    EXPECT_EQ(read_file(dir / "float.zeb"), read_file(dir / "int.zeb"));
}

TEST(Zebtool, EncodeTakesSixteenBitsAsTheyAreAndDeeperOnesByTheFloatRule)
{
    // 16-bit input is read as integers, any other through doubles and
    // zeb_sample_from_float: every 16-bit value, written as 16-bit WAV and
    // FLAC, as 24-bit WAV (the value times 256) and as floats (over
    // 32768), makes the same stream.
    std::vector<int16_t> every(65536);
    // Multiplying by an odd number modulo 65536 hits each slot exactly once, so all 65536 values
    // are present but neighbours are scattered: -32768 goes to slot 0, -32767 to 40503 and -32766
    // to 15470. The u suffix makes the product unsigned; its largest value, about 2.65 billion,
    // would not fit a signed int.
    for (int v = -32768; v < 32768; ++v)
        every[static_cast<size_t>((v + 32768) * 40503u % 65536u)] = static_cast<int16_t>(v);
    struct Depth {
        const char* name;
        int format;
    };
    // The first two rows hold 16-bit samples and the last two go through the floating-point path.
    // The first row also provides the reference stream for the others.
    const Depth depths[] = {{"w16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                            {"f16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                            {"w24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                            {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT}};
    TempDir dir;
    std::string first;
    for (const Depth& depth : depths) {
        // Set up again for each file, so nothing libsndfile may have stored in it carries over to
        // the next open.
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = 44100;
        info.format = depth.format;
        SNDFILE* file = sf_open((dir / depth.name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << depth.name;
        // Exact in every depth: integers in the top 16 bits of 32, floats
        // over 32768 (libsndfile's own scaling of integers to floats is
        // not exact).
        std::vector<int> wide(every.begin(), every.end());
        // A float has 24 bits of precision, so it holds any 16-bit integer exactly.
        std::vector<float> floats(every.begin(), every.end());
        // The smallest value, -32768, becomes exactly -2147483648 and still fits an int.
        // libsndfile takes the top bits of an int for narrower formats, so a 24-bit file gets the
        // value times 256.
        for (int& v : wide)
            v *= 65536;
        for (float& v : floats)
            v /= 32768.0f;
        // The mask strips the container from the format word and leaves the sample encoding. The
        // count is in frames: 32768 frames of two channels are the 65536 values.
        const sf_count_t written = (depth.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT
                                       ? sf_writef_float(file, floats.data(), 32768)
                                       : sf_writef_int(file, wide.data(), 32768);
        ASSERT_EQ(written, 32768) << depth.name;
        ASSERT_EQ(sf_close(file), 0);
        // The inner std::string is needed because two character pointers cannot be added. The
        // source name stays in the output name, as in w24.wav.zeb, so the four streams do not
        // overwrite each other.
        const std::string out = dir / (std::string(depth.name) + ".zeb");
        ASSERT_EQ(run_zebtool({"encode", "--fast", dir / depth.name, out}).status, 0) << depth.name;
        // The first stream becomes the reference and the later ones are compared with it.
        if (first.empty())
            first = read_file(out);
        else
            EXPECT_TRUE(read_file(out) == first) << depth.name;
    }
    // Without this, four empty outputs would agree with each other and the test would pass.
    EXPECT_FALSE(first.empty());
}

// Streams that are not quite as their header says: decode plays what a
// player plays in one pass, info tells how it ends.
struct PassCase {
    // Selects the damage done in stream_for_pass as well as naming the test, so a row renamed here
    // must be renamed there too, or it silently gets the intact stream.
    const char* name;
    // Codec frames that yield samples before the pass ends, not samples per channel as in
    // RoundTripCase.
    uint32_t frames_played;
    uint32_t samples_played;
    // A complete line of the info output, looked up together with its line end.
    const char* decodes_line;
    // Whether info should say that the sample count agrees with the header. This is separate from
    // success: a header that announces too few samples gives false here, yet the run ends with
    // status 0.
    bool samples_match;
};

// Builds the same four-frame stereo stream each time and then alters it according to the name.
// header_length receives the count the finished header announces, which the test needs to tell a
// short pass from a long one.
Bytes stream_for_pass(const std::string& name, uint32_t* header_length)
{
    const std::vector<int16_t> pcm = make_wave(Wave::Noise, 3 * FRAME_SAMPLES + 100, 2, 44100);
    Bytes stream = encode_pcm(pcm, 2, 44100);
    *header_length = 3 * FRAME_SAMPLES + 100;
    // For two channels this is 4136 bytes. The last frame holds 100 samples and takes 120 bytes,
    // so the whole stream is 8 + 3 * 4136 + 120 = 12536 bytes.
    const size_t frame = max_frame_size(2);
    if (name == "TrailingBytes") {
        // The stream grows to 12613 bytes. The last frame is read at 12416 and the next step leads
        // to 16552, past the end, so these bytes are never taken for the start of a frame.
        stream.insert(stream.end(), 77, 0xa5);
    } else if (name == "DamagedMiddleFrame") {
        stream[8 + 2 * frame] = 3; // third frame claims another channel count
    } else if (name == "CutInLastFrame") {
        // Leaves 111 of the last frame's 120 bytes, so the frame starts properly but its data is
        // incomplete.
        stream.resize(stream.size() - 9);
    } else if (name == "HeaderUndercounts") {
        *header_length = 1000;
        // Rewrites the first eight bytes as one big-endian number with the magic in the upper half
        // and the length in the lower. The magic is widened to 64 bits before the shift, because
        // shifting a 32-bit value by 32 is undefined.
        write_be64(stream.data(), (uint64_t{STREAM_MAGIC} << 32) | *header_length);
    }
    return stream;
}

// The byte figures follow from the frame size. Frame 2 starts at 8 + 2 * 4136 = 8280, and 12536 -
// 8280 leaves 4256 unplayed. Frame 3 starts at 12416, and after the cut 111 bytes remain. A change
// to the test signal's length or to the damage moves these numbers.
const PassCase PASS_CASES[] = {
    {"Intact", 4, 3 * FRAME_SAMPLES + 100, "every frame decodes: yes", true},
    {"TrailingBytes", 4, 3 * FRAME_SAMPLES + 100, "every frame decodes: yes", true},
    {"DamagedMiddleFrame", 2, 2 * FRAME_SAMPLES,
     "every frame decodes: no, frame 2 at byte 8280 yields no samples (4256 bytes unplayed)",
     false},
    {"CutInLastFrame", 3, 3 * FRAME_SAMPLES,
     "every frame decodes: no, frame 3 at byte 12416 yields no samples (111 bytes unplayed)",
     false},
    {"HeaderUndercounts", 4, 3 * FRAME_SAMPLES + 100, "every frame decodes: yes", false},
};

class ZebtoolPass : public testing::TestWithParam<PassCase>
{
};

// Runs decode and info on the same altered stream and holds both to one idea of what plays: the
// row's counts, and the samples play_one_pass gets independently of the tool.
TEST_P(ZebtoolPass, DecodeAndInfoFollowOnePlaybackPass)
{
    const PassCase& c = GetParam();
    TempDir dir;
    uint32_t header_length = 0;
    const Bytes stream = stream_for_pass(c.name, &header_length);
    write_file(dir / "s.zeb", bytes_text(stream));

    // A pass that plays less than the header announces keeps what plays,
    // but is no success unless --allow-short says so; one that plays more
    // is no loss.
    const bool short_pass = c.samples_played < header_length;
    // Decode and info give the same warning except for the verb, so %s keeps its place until said
    // fills it in. If the pass is not short the text is empty, which means standard error must be
    // empty as well.
    const std::string warning =
        short_pass ? "zebtool: " + dir / "s.zeb" + ": warning: the pass ends at frame " +
                         std::to_string(c.frames_played) + ": " + std::to_string(c.samples_played) +
                         " of the " + std::to_string(header_length) +
                         " samples per channel the header announces %s; --allow-short "
                         "accepts such a stream\n"
                   : "";
    // Swaps the placeholder for the command's own wording. An empty warning has no placeholder and
    // comes back unchanged.
    const auto said = [&](const char* what) {
        std::string text = warning;
        const size_t at = text.find("%s");
        if (at != std::string::npos)
            text.replace(at, 2, what);
        return text;
    };
    // Both runs write s.wav, which is why -f is among the arguments.
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "--allow-short" : "without --allow-short");
        std::vector<std::string> args{"decode", "-f", dir / "s.zeb", dir / "s.wav"};
        if (allow)
            args.insert(args.begin() + 1, "--allow-short");
        const RunResult decode = run_zebtool(args);
        // --allow-short changes the exit status only. The warning is expected in both rounds, and
        // the WAV must be there even when the status is 1.
        EXPECT_EQ(decode.status, short_pass && !allow ? 1 : 0) << decode.err;
        EXPECT_EQ(decode.err, said("are written"));
        Wav wav;
        ASSERT_TRUE(read_wav(dir / "s.wav", &wav));
        EXPECT_EQ(wav.info.frames, static_cast<sf_count_t>(c.samples_played));
        // Also covers the stream whose header says 1000: the output must hold all the samples that
        // play and not stop at the announced length.
        EXPECT_EQ(wav.pcm, play_one_pass(bytes_text(stream)));
    }

    const RunResult info = run_zebtool({"info", dir / "s.zeb"});
    // Unlike decode, info gets one checked run without the option and a second, below, that looks
    // at the status alone.
    EXPECT_EQ(info.status, short_pass ? 1 : 0) << info.err;
    EXPECT_EQ(info.err, said("play"));
    EXPECT_EQ(run_zebtool({"info", "--allow-short", dir / "s.zeb"}).status, 0);
    // The leading label and the line end are part of the search, so 4 cannot be found inside a
    // longer number.
    EXPECT_NE(info.out.find("frames:              " + std::to_string(c.frames_played) + "\n"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find(std::string(c.decodes_line) + "\n"), std::string::npos) << info.out;
    // On a mismatch the line gives both figures: for the header that announces too few samples,
    // the played count and then "the header says 1000".
    const std::string samples_line =
        "decoded samples:     " + std::to_string(c.samples_played) + " per channel, " +
        (c.samples_match ? std::string("as the header says")
                         : "the header says " + std::to_string(header_length));
    EXPECT_NE(info.out.find(samples_line + "\n"), std::string::npos) << info.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolPass, testing::ValuesIn(PASS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Zebtool, InfoDescribesAKnownStream)
{
    TempDir dir;
    const std::vector<int16_t> pcm = make_wave(Wave::Tone, 12345, 2, 48000);
    const Bytes stream = encode_pcm(pcm, 2, 48000);
    write_file(dir / "k.zeb", bytes_text(stream));
    // Fixes the layout the expected text relies on: two full frames and a partial one, 8 + 2 *
    // 4136 + 1736 = 10016 bytes. If the frame layout changes, this stops the test before the less
    // obvious mismatch in the bit rate.
    ASSERT_EQ(stream.size(), STREAM_HEADER_BYTES + 2 * max_frame_size(2) +
                                 frame_size_for(2, 12345 - 2 * FRAME_SAMPLES));

    const RunResult info = run_zebtool({"info", dir / "k.zeb"});
    ASSERT_EQ(info.status, 0) << info.err;
    // 10016 bytes over 12345 / 48000 s.
    char rate_line[64];
    // 10016 * 8 bits over 0.2571875 s come to about 311.6 kbit/s. The line is computed from the
    // real size so that the figure is not written down twice.
    std::snprintf(rate_line, sizeof rate_line, "bit rate:            %.1f kbit/s\n",
                  stream.size() * 8.0 / (12345.0 / 48000.0) / 1000.0);
    // The whole output is compared, so labels, padding, order of lines and number of decimals are
    // all fixed here.
    EXPECT_EQ(info.out, std::string("channels:            2\n"
                                    "sample rate:         48000 Hz\n"
                                    "samples per channel: 12345\n"
                                    "duration:            0.257 s\n"
                                    "frames:              3\n") +
                            rate_line +
                            "every frame decodes: yes\n"
                            "decoded samples:     12345 per channel, as the header says\n");
    EXPECT_EQ(info.err, "");
}

// Each failing run: status 1, exactly one "zebtool: ..." line on standard
// error, nothing on standard output, and the folder as it was before (no
// output, no temporary file).
struct ErrorCase {
    // One failing run. The name also ties a row to the skip in FailsCleanly.
    const char* name;
    std::vector<std::string> args; // "@" stands for the test's folder
    // Has to appear somewhere in the message; the fixed prefix and the single line are checked for
    // each row by the test itself.
    const char* message_part;
};

// A header announcing 100 samples followed by one frame of 100 samples that claims nine channels.
// It is built by hand, with states and slices left empty, since the rows using it expect a refusal
// that names the channel count.
std::string nine_channel_zeb()
{
    Bytes stream = stream_header(100);
    const Bytes frame = build_frame({.channels = 9, .samples = 100, .states = {}, .slices = {}});
    stream.insert(stream.end(), frame.begin(), frame.end());
    return bytes_text(stream);
}

// Files every error case can refer to.
bool make_error_fixtures(const TempDir& dir, std::string* skip_reason)
{
    // False means a needed file could not be made and the test must fail. skip_reason is set when
    // only the file with the extreme sample rate is missing, which concerns a single case.
    const std::vector<int16_t> tone = make_wave(Wave::Tone, 2000, 1, 44100);
    if (!write_wav(dir / "good.wav", tone, 1, 44100))
        return false;
    write_file(dir / "good.zeb", bytes_text(encode_pcm(tone, 1, 44100)));
    write_file(dir / "text.wav", "these are words, not sound\n");
    // One changed byte at the start is enough; the rest stays a good stream, so only the magic can
    // be the reason for the refusal.
    std::string bad_magic = read_file(dir / "good.zeb");
    bad_magic[0] = 'Z';
    write_file(dir / "badmagic.zeb", bad_magic);
    // Keeps the 8 bytes of the stream header and the first 8 of the frame. The header can be read,
    // but the frame has no audio data to decode.
    write_file(dir / "header-only.zeb", read_file(dir / "good.zeb").substr(0, 16));
    write_file(dir / "nine.zeb", nine_channel_zeb());
    fs::create_directory(dir / "folder");
    if (!write_wav(dir / "nine.wav", make_wave(Wave::Tone, 100, 9, 44100), 9, 44100))
        return false;
    // A valid WAV with a header and no samples, to separate "no samples" from "unsupported file".
    if (!write_wav(dir / "empty.wav", {}, 1, 44100))
        return false;
    // 16777216 is 2 to the power of 24, one more than 24 bits can hold. Whether such a file can be
    // written depends on libsndfile, so failure here is reported as a reason to skip and not as an
    // error.
    if (!write_wav(dir / "fast.wav", tone, 1, 16777216))
        *skip_reason = "libsndfile does not write a WAV at 16777216 Hz";
    return true;
}

// Names such as none.wav and nowhere are deliberately not made by the fixtures. good.wav and
// good.zeb serve the rows where the output is at fault, so the input cannot be what fails.
const ErrorCase ERROR_CASES[] = {
    {"EncodeMissingInput", {"encode", "@/none.wav", "@/out.zeb"}, "none.wav: cannot open"},
    {"EncodeInputIsAFolder", {"encode", "@/folder", "@/out.zeb"}, "folder: cannot read"},
    {"EncodeNotAudio", {"encode", "@/text.wav", "@/out.zeb"}, "text.wav: unsupported file"},
    {"EncodeNoSamples", {"encode", "@/empty.wav", "@/out.zeb"}, "empty.wav: no samples"},
    {"EncodeNineChannels", {"encode", "@/nine.wav", "@/out.zeb"}, "nine.wav: 9 channels"},
    {"EncodeRateBeyond24Bits",
     {"encode", "@/fast.wav", "@/out.zeb"},
     "fast.wav: sample rate 16777216 Hz"},
    {"EncodeOutputFolderMissing",
     {"encode", "@/good.wav", "@/nowhere/out.zeb"},
     "out.zeb: cannot write"},
    {"EncodeOutputIsAFolder", {"encode", "@/good.wav", "@/folder"}, "folder: cannot write"},
    {"DecodeMissingInput", {"decode", "@/none.zeb", "@/out.wav"}, "none.zeb: cannot open"},
    {"DecodeInputIsAFolder", {"decode", "@/folder", "@/out.wav"}, "folder: cannot read"},
    {"DecodeBadMagic", {"decode", "@/badmagic.zeb", "@/out.wav"}, "badmagic.zeb: not a ZEB stream"},
    {"DecodeAudioFile", {"decode", "@/good.wav", "@/out.wav"}, "good.wav: not a ZEB stream"},
    {"DecodeNineChannels", {"decode", "@/nine.zeb", "@/out.wav"}, "nine.zeb: 9 channels"},
    {"DecodeNothingPlays",
     {"decode", "@/header-only.zeb", "@/out.wav"},
     "header-only.zeb: the first frame does not decode"},
    {"DecodeOutputFolderMissing",
     {"decode", "@/good.zeb", "@/nowhere/out.wav"},
     "out.wav: cannot write"},
    {"DecodeOutputIsAFolder", {"decode", "@/good.zeb", "@/folder"}, "folder: cannot write"},
    {"InfoMissingInput", {"info", "@/none.zeb"}, "none.zeb: cannot open"},
    {"InfoBadMagic", {"info", "@/badmagic.zeb"}, "badmagic.zeb: not a ZEB stream"},
    {"InfoNineChannels", {"info", "@/nine.zeb"}, "nine.zeb: 9 channels"},
};

class ZebtoolError : public testing::TestWithParam<ErrorCase>
{
};

TEST_P(ZebtoolError, FailsCleanly)
{
    const ErrorCase& c = GetParam();
    TempDir dir;
    std::string skip_reason;
    ASSERT_TRUE(make_error_fixtures(dir, &skip_reason));
    // The other cases do not use fast.wav and still run when it could not be written.
    if (!skip_reason.empty() && std::string(c.name) == "EncodeRateBeyond24Bits")
        GTEST_SKIP() << skip_reason;
    // Taken after the fixtures are in place and before the run, so any difference later is the
    // tool's doing.
    const std::set<std::string> before = dir.list();
    std::vector<std::string> args;
    // A copy, because the row is const and shared. Only a leading "@" is replaced, so "@/none.wav"
    // becomes the folder's path followed by "/none.wav".
    for (std::string arg : c.args) {
        if (arg[0] == '@')
            arg = dir.path + arg.substr(1);
        args.push_back(arg);
    }
    const RunResult run = run_zebtool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not search the rest of the text.
    EXPECT_EQ(run.err.rfind("zebtool: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message_part), std::string::npos) << run.err;
    // Must come before the line check: for an empty string find gives npos and size() - 1 wraps to
    // the same value, so that check would pass on no message at all.
    ASSERT_FALSE(run.err.empty());
    // The first line end must be the last character, which means exactly one complete line.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_EQ(dir.list(), before);
    // Some rows name the folder as the output, so a stray file could also have landed inside it.
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolError, testing::ValuesIn(ERROR_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Zebtool, UnreadableInputFails)
{
    // Root can open a file whatever its mode, so the expected failure would not happen.
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root from reading";
    TempDir dir;
    ASSERT_TRUE(write_wav(dir / "locked.wav", make_wave(Wave::Tone, 100, 1, 44100), 1, 44100));
    // Takes away all permissions after the WAV is complete. Removing the file later depends on the
    // folder's permissions and not on these.
    chmod((dir / "locked.wav").c_str(), 0);
    const RunResult run = run_zebtool({"encode", dir / "locked.wav", dir / "out.zeb"});
    EXPECT_EQ(run.status, 1);
    // The text after the last colon is the system's own message for the error, so the reason as
    // well as the file must be reported.
    EXPECT_NE(run.err.find("locked.wav: cannot open: Permission denied\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(dir.list(), (std::set<std::string>{"locked.wav"}));
}

// text.wav is neither audio nor a stream, so the one file makes both encode and decode fail. Each
// must leave the existing file at its output name with its old contents.
TEST(Zebtool, FailedRunKeepsTheOldOutput)
{
    TempDir dir;
    write_file(dir / "text.wav", "not sound");
    write_file(dir / "keep.zeb", "old contents");
    write_file(dir / "keep.wav", "old contents");
    EXPECT_EQ(run_zebtool({"encode", dir / "text.wav", dir / "keep.zeb"}).status, 1);
    EXPECT_EQ(run_zebtool({"decode", dir / "text.wav", dir / "keep.wav"}).status, 1);
    EXPECT_EQ(read_file(dir / "keep.zeb"), "old contents");
    EXPECT_EQ(read_file(dir / "keep.wav"), "old contents");
    EXPECT_EQ(dir.list(), (std::set<std::string>{"text.wav", "keep.zeb", "keep.wav"}));
}

// An encode stopped by a signal halfway removes its temporary file. The
// input is a pipe fed with half a WAV file and then held open, so the run
// is certainly still going when the signal comes.
TEST(Zebtool, InterruptedEncodeLeavesNothing)
{
    // The WAV is made as an ordinary file to get valid bytes, read into memory and removed. A pipe
    // then takes the input's place, so the final listing should hold only in.wav.
    TempDir dir;
    ASSERT_TRUE(write_wav(dir / "whole.wav", make_wave(Wave::Tone, 40000, 1, 44100), 1, 44100));
    const std::string whole = read_file(dir / "whole.wav");
    fs::remove(dir / "whole.wav");
    ASSERT_EQ(mkfifo((dir / "in.wav").c_str(), 0600), 0);

    const std::string in_arg = dir / "in.wav";
    pid_t pid = 0;
    // Started without waiting, unlike run_zebtool, because the test has to feed the pipe and send
    // a signal while the program runs.
    ASSERT_TRUE(spawn_zebtool({"encode", in_arg, dir / "out.zeb"}, nullptr, &pid));
    const int feed = open_fifo_writer(in_arg, pid);
    ASSERT_GE(feed, 0) << "zebtool never opened its input";
    // Half the file is about 40 KB, which fits the default pipe buffer on Linux, so the write can
    // finish without waiting for the reader.
    ASSERT_EQ(write(feed, whole.data(), whole.size() / 2), static_cast<ssize_t>(whole.size() / 2));

    // Wait (with a generous bound, not a speed check) for the temporary
    // output to exist.
    bool temp_seen = false;
    // At most 2000 rounds with 5 ms of sleep, at least 10 seconds in all if the file does not
    // appear. The loop ends as soon as it is seen.
    for (int i = 0; i < 2000 && !temp_seen; ++i) {
        // The temporary name is the output's name with a dot in front and a further suffix, so
        // only its beginning is compared.
        for (const std::string& name : dir.list())
            temp_seen = temp_seen || name.rfind(".out.zeb.", 0) == 0;
        if (!temp_seen)
            usleep(5000);
    }
    kill(pid, SIGTERM);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // Closed only after the child has ended. An earlier close would give the reader an end of
    // file, and the run could finish by itself instead of being stopped.
    close(feed);
    // Checked only now, after the child has been signalled and waited for, so a failure here does
    // not leave a process behind.
    EXPECT_TRUE(temp_seen);
    // The process must be seen to die from the signal. Cleaning up and then leaving through a
    // normal exit would fail here, even though the folder would look the same.
    ASSERT_TRUE(WIFSIGNALED(wstatus));
    EXPECT_EQ(WTERMSIG(wstatus), SIGTERM);
    EXPECT_EQ(dir.list(), (std::set<std::string>{"in.wav"}));
}

// A stream holds at most 2^32 - 1 samples per channel. A file announcing
// more is cut down by libsndfile to what it holds, so the announcement comes
// through a pipe: an RF64 header whose 64-bit counts say 2^32 samples.
TEST(Zebtool, EncodeRefusesMoreSamplesThanAStreamHolds)
{
    TempDir dir;
    SF_INFO info{};
    info.channels = 1;
    info.samplerate = 44100;
    info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open((dir / "small.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    // A hundred samples are enough to have libsndfile write a complete RF64 header; the counts in
    // it are replaced below.
    const int16_t silence[100] = {};
    ASSERT_EQ(sf_writef_short(file, silence, 100), 100);
    sf_close(file);
    std::string header = read_file(dir / "small.wav");
    fs::remove(dir / "small.wav");
    // ds64: RIFF size at 20, data size at 28, sample count at 36, all
    // 64-bit little-endian.
    ASSERT_EQ(header.substr(12, 4), "ds64");
    const uint64_t samples = uint64_t{1} << 32;
    // Writes both numbers lowest byte first. Mono 16-bit audio takes two bytes a sample, so the
    // data size is 2^33 and the count 2^32: byte 32 becomes 2, byte 40 becomes 1 and the other
    // bytes of both fields 0.
    for (int i = 0; i < 8; ++i) {
        header[28 + i] = static_cast<char>((samples * 2) >> (8 * i));
        header[36 + i] = static_cast<char>(samples >> (8 * i));
    }
    ASSERT_EQ(mkfifo((dir / "in.wav").c_str(), 0600), 0);

    const std::string in_arg = dir / "in.wav";
    // Next to the test's folder and not in it, so the exact listing at the end is not disturbed.
    // For the same reason it has to be removed by hand.
    const std::string err_path = dir.path + ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's descriptor 2 to the file. The test cannot use run_zebtool here because it
    // must feed the pipe while the program runs.
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    const bool started = spawn_zebtool({"encode", in_arg, dir / "out.zeb"}, &actions, &pid);
    // Done before the check on started, so the actions are released whether or not the program
    // could be launched.
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(started);
    const int feed = open_fifo_writer(in_arg, pid);
    ASSERT_GE(feed, 0) << "zebtool never opened its input";
    // Sends the patched header together with the 100 samples of silence, far less than the
    // announced amount. The refusal has to come from the counts alone.
    ASSERT_EQ(write(feed, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    close(feed);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // Read only after waitpid, when the program has written all it is going to write.
    const std::string err = read_file(err_path);
    fs::remove(err_path);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    // 4294967295 is 2^32 - 1, so the announced count is the smallest one that must be refused.
    EXPECT_EQ(err, "zebtool: " + in_arg +
                       ": 4294967296 samples per channel; at most 4294967295 fit in a stream\n");
    EXPECT_EQ(dir.list(), (std::set<std::string>{"in.wav"}));
}

// One command line with its outcome. An empty out_part or err_part matches any text, so it sets no
// condition by itself; the test adds the rule for the stream that must stay empty.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out_part; // on standard output
    const char* err_part; // on standard error
};

// Status 2 is a usage error, 0 a help or version request, and 1 means the options were accepted
// and the run failed later on a missing file. So "--f" is ambiguous for encode, which has --force
// and --fast, but gives status 1 for decode, which has no --fast. The names are relative and no
// files are made, so "a" and "-q" must not exist where the tests run.
const UsageCase USAGE_CASES[] = {
    {"NoCommand", {}, 2, "", "usage: zebtool encode [OPTIONS] IN OUT.zeb\n"},
    {"UnknownCommand", {"play", "x.zeb"}, 2, "", "unknown command 'play'"},
    {"Help", {"--help"}, 0, "zebtool info [OPTIONS] IN.zeb...\n", ""},
    {"Version", {"--version"}, 0, "zebtool ", ""},
    {"EncodeHelp", {"encode", "--help"}, 0, "usage: zebtool encode [OPTIONS] IN OUT.zeb\n", ""},
    {"DecodeHelp", {"decode", "--help"}, 0, "usage: zebtool decode [OPTIONS] IN.zeb OUT.wav\n", ""},
    {"InfoHelp", {"info", "--help"}, 0, "usage: zebtool info [OPTIONS] IN.zeb...\n", ""},
    {"EncodeMissingOperand",
     {"encode", "in.wav"},
     2,
     "",
     "missing operand\nusage: zebtool encode [OPTIONS] IN OUT.zeb\n"},
    {"InfoNoOperand", {"info", "--json"}, 2, "", "missing operand\nusage: zebtool info"},
    {"DecodeTooManyOperands",
     {"decode", "a.zeb", "b.wav", "c.wav"},
     2,
     "",
     "too many operands\nusage: zebtool decode [OPTIONS] IN.zeb OUT.wav\n"},
    {"EncodeBatchWithoutInputs", {"encode", "--output-dir", "."}, 2, "", "missing operand\n"},
    {"DecodeUnknownType",
     {"decode", "--type", "mod", "a.zeb", "-"},
     2,
     "",
     "--type mod: not a format zebtool writes; it writes wav rf64 "},
    // encode writes one format: --type names only it.
    {"EncodeTypeIsOnlyZeb",
     {"encode", "--type", "wav", "a.wav", "b.zeb"},
     2,
     "",
     "zebtool: --type wav: encode writes only zeb\nusage: zebtool encode"},
    {"EmptyTypeIsNoFormat",
     {"decode", "--type", "", "a.zeb", "b.wav"},
     2,
     "",
     "zebtool: --type takes a format's name, not ''\nusage: zebtool decode"},
    {"EmptyTypeForEncode", {"encode", "--type=", "a.wav", "b.zeb"}, 2, "", "not ''\n"},
    {"TwoLevels",
     {"encode", "--fast", "--best", "a.wav", "b.zeb"},
     2,
     "",
     "zebtool: --fast and --best are two different levels; give one of them\nusage: "},
    {"TwoLevelsTheOtherWay", {"encode", "--best", "a.wav", "--fast", "b.zeb"}, 2, "", "levels"},
    {"DecodeHasNoJson", {"decode", "--json", "a.zeb", "b.wav"}, 2, "", "unknown option --json"},
    {"DecodeUnknownOption", {"decode", "-Z", "a.zeb", "b.wav"}, 2, "", "unknown option -Z\n"},
    {"UnknownInAShortCluster", {"decode", "-qZ", "a.zeb", "b.wav"}, 2, "", "unknown option -Z\n"},
    {"UnknownLongOption", {"info", "--loud", "a.zeb"}, 2, "", "unknown option --loud\n"},
    {"EncodeFastHelp", {"encode", "--fast", "--help"}, 0, "\n      --fast ", ""},
    {"EncodeBestHelp", {"encode", "--best", "--help"}, 0, "\n      --best ", ""},
    {"DecodeHasNoBest", {"decode", "--best", "a.zeb", "b.wav"}, 2, "", "unknown option --best\n"},
    {"EncodeFastMissingOperand", {"encode", "--fast", "in.wav"}, 2, "", "missing operand"},
    {"DecodeHasNoFast", {"decode", "--fast", "a.zeb", "b.wav"}, 2, "", "unknown option --fast\n"},
    {"InfoHasNoForce", {"info", "-f", "a.zeb"}, 2, "", "unknown option -f\n"},
    {"AmbiguousAbbreviation",
     {"encode", "--f", "a", "b"},
     2,
     "",
     "ambiguous option --f (--force, --fast)\n"},
    {"UniqueAbbreviation", {"decode", "--f", "a", "b"}, 1, "", "zebtool: a: cannot open"},
    {"HelpListsTheOptions", {"decode", "-h"}, 0, "\n  -q, --quiet  ", ""},
    {"HelpListsValues", {"encode", "-h"}, 0, "\n  -j, --threads N  ", ""},
    {"ThreadsNeedsAValue",
     {"decode", "a.zeb", "b.wav", "--threads"},
     2,
     "",
     "option -j/--threads needs a value\n"},
    {"ThreadsNotANumber",
     {"decode", "-j", "two", "a.zeb", "b.wav"},
     2,
     "",
     "-j/--threads takes a number from 1 to 1024, not 'two'\n"},
    {"ThreadsZero", {"encode", "--threads=0", "a", "b"}, 2, "", "from 1 to 1024, not '0'\n"},
    {"ThreadsBeyondTheBound", {"decode", "-j1025", "a", "b"}, 2, "", "not '1025'\n"},
    {"ThreadsTrailingText", {"decode", "-j", "4x", "a", "b"}, 2, "", "not '4x'\n"},
    {"FlagTakesNoValue",
     {"info", "--quiet=yes", "a.zeb"},
     2,
     "",
     "option -q/--quiet takes no value\n"},
    {"AbbreviatedFlagTakesNoValue",
     {"info", "--qu=1", "a.zeb"},
     2,
     "",
     "-q/--quiet takes no value\n"},
    // After "--" everything is an operand, even what looks like an option.
    {"DoubleDashEndsOptions", {"info", "--", "-q"}, 1, "", "zebtool: -q: cannot open"},
    {"OptionAfterOperandsStillCounts", {"info", "a.zeb", "-Z"}, 2, "", "unknown option -Z\n"},
};

class ZebtoolUsage : public testing::TestWithParam<UsageCase>
{
};

// Needs no folder, since these runs should end before writing anything.
TEST_P(ZebtoolUsage, StatusAndText)
{
    const UsageCase& c = GetParam();
    const RunResult run = run_zebtool(c.args);
    EXPECT_EQ(run.status, c.status);
    // Searching for an empty string succeeds at position 0, so rows that leave a part empty pass
    // here and depend on the check below.
    EXPECT_NE(run.out.find(c.out_part), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
    // A successful run must say nothing on standard error and a failed one nothing on standard
    // output. This is what gives the empty parts in the table their meaning.
    if (c.status == 0)
        EXPECT_EQ(run.err, "");
    else
        EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolUsage, testing::ValuesIn(USAGE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ZEB_THREADS is held to -j's numbers wherever it counts: a value that is
// no thread count is a usage error naming the variable, as a bad -j is,
// rather than one thread per core in silence. -j, when given, is what
// counts; unset and empty are both "not given"; info takes no threads.
TEST(ZebtoolThreadsVariable, ABadValueIsAUsageError)
{
    TempDir dir;
    ASSERT_TRUE(write_wav(dir / "in.wav", make_wave(Wave::Tone, 3000, 1, 44100), 1, 44100));
    // Supplies the stream the decode and info rows read.
    ASSERT_EQ(run_zebtool({"encode", "-q", dir / "in.wav", dir / "in.zeb"}).status, 0);
    struct Case {
        const char* value; // nullptr: unset
        std::vector<std::string> args;
        int status;
        std::string err; // part of standard error; "" for none at all
    };
    // Ends with the opening quote, so a row adds the value and the closing quote. The batch row
    // uses it as it is and leaves the value unchecked.
    const std::string refusal = "zebtool: ZEB_THREADS takes a number from 1 to 1024, not '";
    // The rows share out.wav and out.zeb, hence -f in them. 1024 is the highest number accepted
    // and 0 lies just below the lowest. The bad value "abc" comes back with -j 2 and with info,
    // where it must go unnoticed.
    const Case cases[] = {
        {"abc",
         {"decode", "-q", "-f", dir / "in.zeb", dir / "out.wav"},
         2,
         refusal + "abc'\nusage: zebtool decode"},
        {"5000",
         {"encode", "-q", "-f", dir / "in.wav", dir / "out.zeb"},
         2,
         refusal + "5000'\nusage: zebtool encode"},
        {"0", {"decode", "-q", "-f", dir / "in.zeb", dir / "out.wav"}, 2, refusal + "0'"},
        {"4x", {"encode", "-q", "-f", dir / "in.wav", dir / "out.zeb"}, 2, refusal + "4x'"},
        {"-3", {"decode", "-q", "-f", dir / "in.zeb", dir / "out.wav"}, 2, refusal + "-3'"},
        {"1024", {"decode", "-q", "-f", dir / "in.zeb", dir / "out.wav"}, 0, ""},
        {"3", {"encode", "-q", "-f", dir / "in.wav", dir / "out.zeb"}, 0, ""},
        {"", {"decode", "-q", "-f", dir / "in.zeb", dir / "out.wav"}, 0, ""},
        {nullptr, {"decode", "-q", "-f", dir / "in.zeb", dir / "out.wav"}, 0, ""},
        {"abc", {"decode", "-q", "-f", "-j", "2", dir / "in.zeb", dir / "out.wav"}, 0, ""},
        {"abc", {"info", dir / "in.zeb"}, 0, ""},
        // A batch refuses before it converts anything.
        {"abc", {"decode", "-q", "--output-dir", dir / "batch", dir / "in.zeb"}, 2, refusal},
    };
    for (const Case& c : cases) {
        // A null value is replaced by a word first, since it stands for "unset" and is not text
        // that can be printed.
        SCOPED_TRACE(testing::Message() << (c.value ? c.value : "(unset)") << " " << c.args[0]);
        // Changes this process's own environment, which the child is to inherit. An empty string
        // is really set, so it is a different case from the null one.
        if (c.value)
            setenv("ZEB_THREADS", c.value, 1);
        else
            unsetenv("ZEB_THREADS");
        const RunResult run = run_zebtool(c.args);
        // Removed right after the run and before any check, so neither the next row nor a later
        // test in this process sees it.
        unsetenv("ZEB_THREADS");
        EXPECT_EQ(run.status, c.status);
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            // The message must come first on standard error; the usage text may follow it.
            EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
        }
    }
    // The batch row names this folder as its destination, so its absence shows that the refusal
    // came before any output was prepared.
    EXPECT_FALSE(std::filesystem::exists(dir / "batch"));
}

// Standard error as a terminal: a bar is drawn unless -q asks for quiet,
// and its line is ended before the program exits.
struct TerminalCase {
    const char* name;
    std::vector<std::string> options; // before the operands; "@" after them
    bool bar;
};

// The third and fourth rows check the long form of the option and its place behind the operands.
// --fast changes the level but must not turn the bar off.
const TerminalCase TERMINAL_CASES[] = {
    {"Bar", {}, true},
    {"Quiet", {"-q"}, false},
    {"QuietLong", {"--quiet"}, false},
    {"QuietAfterTheOperands", {"@", "-q"}, false},
    {"FastStillDrawsTheBar", {"--fast"}, true},
};

class ZebtoolTerminal : public testing::TestWithParam<TerminalCase>
{
};

TEST_P(ZebtoolTerminal, ProgressBar)
{
    const TerminalCase& c = GetParam();
    TempDir dir;
    // Five full frames of stereo, so the encoder has some work to report on.
    ASSERT_TRUE(
        write_wav(dir / "in.wav", make_wave(Wave::Noise, 5 * FRAME_SAMPLES, 2, 44100), 2, 44100));
    std::vector<std::string> args{"encode"};
    // Remembers whether a row's "@" has already put in the two file names, so they are added
    // exactly once.
    bool operands_placed = false;
    for (const std::string& option : c.options) {
        if (option == "@") {
            args.insert(args.end(), {dir / "in.wav", dir / "out.zeb"});
            operands_placed = true;
        } else {
            args.push_back(option);
        }
    }
    // Rows without "@" get their operands at the end, after all options.
    if (!operands_placed)
        args.insert(args.end(), {dir / "in.wav", dir / "out.zeb"});
    TerminalRun terminal;
    ASSERT_TRUE(start_on_terminal(args, 80, &terminal));
    const RunResult run = finish_on_terminal(&terminal);
    // What the terminal received. With -q this must be empty, so a bar that was drawn and then
    // wiped would still be noticed.
    const std::string& seen = run.out;
    EXPECT_EQ(run.status, 0) << seen;
    // Checked before the early return below, so the quiet cases must produce their stream too.
    EXPECT_TRUE(fs::exists(dir / "out.zeb"));
    if (!c.bar) {
        EXPECT_EQ(seen, "");
        return;
    }
    // The carriage return moves back to the start of the line, which is how the bar is redrawn in
    // place.
    EXPECT_NE(seen.find("\rencoding ["), std::string::npos) << seen;
    EXPECT_NE(seen.find("100.0%"), std::string::npos) << seen;
    // Guards the next line, because back() on an empty string is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), '\n') << "the bar's line is ended";
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolTerminal, testing::ValuesIn(TERMINAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
