// zebtool in shell pipelines, in every output format, over batches of
// files, and describing streams: the real binary, real pipes and FIFOs, and
// sox, flac and libsndfile reading what it writes.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sndfile.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/stream_builder.h"
#include "tests/zebtool/zebtool_child.h"
#include "zeb/zeb.h"

extern char** environ;

namespace
{

namespace fs = std::filesystem;

// Runs `script` with /bin/sh in `dir`, with $Z naming the zebtool binary,
// standard input from /dev/null and what it prints captured.
RunResult run_shell(const TempDir& dir, const std::string& script)
{
    static TempDir capture;
    static int runs = 0;
    const std::string out_path = capture / ("sh-" + std::to_string(++runs) + ".out");
    const std::string err_path = capture / ("sh-" + std::to_string(runs) + ".err");
    const std::string full = "cd '" + dir.path + "' && Z='" + ZEBTOOL_PATH + "' && " + script;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> args = {"/bin/sh", "-c", full};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    RunResult result{-1, "", ""};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ) == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        if (WIFEXITED(wstatus))
            result.status = WEXITSTATUS(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

bool have_program(const char* name)
{
    TempDir dir;
    return run_shell(dir, std::string("command -v ") + name + " >/dev/null").status == 0;
}

// Little-endian 16-bit samples, as sox and flac write raw output.
std::vector<int16_t> raw_samples(const std::string& bytes)
{
    std::vector<int16_t> pcm(bytes.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                      static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    return pcm;
}

uint32_t le32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

// A stereo stream of a few frames and its decode as a file, which the
// other tests of zebtool check against the decoder itself.
struct Fixture {
    TempDir dir;
    Wav reference; // zebtool decode song.zeb song.wav
    bool ok = false;

    explicit Fixture(uint32_t frames = 3 * ZEB_FRAME_SAMPLES + 777, uint32_t rate = 44100)
    {
        const std::vector<int16_t> pcm = make_wave(Wave::Tone, frames, 2, rate);
        write_file(dir / "song.zeb", bytes_text(encode_pcm(pcm, 2, rate)));
        ok = write_wav(dir / "input.wav", pcm, 2, static_cast<int>(rate)) &&
             run_zebtool({"decode", dir / "song.zeb", dir / "song.wav"}).status == 0 &&
             read_wav(dir / "song.wav", &reference);
    }
};

// How the stream reaches zebtool decode, and who reads what it writes to a
// pipe. Every reader must get exactly the samples of the decoded file; a
// regular input is measured before the header goes out, so the pipe
// carries the exact sizes, and sox and flac have nothing to warn about.
// From a pipe the sizes say "to the end": both still read every sample,
// but warn of an early end, as the README says they do.
struct PipeCase {
    const char* name;
    const char* feed;   // the front of the pipeline, up to zebtool's input
    const char* reader; // the pipeline's end, writing raw little-endian samples to out.raw
    bool exact_sizes;
    const char* warning = nullptr; // what the reader says about "to the end" sizes
};

const PipeCase PIPE_CASES[] = {
    {"FileToSox", "$Z decode song.zeb -", "sox -V2 -t wav - -t raw -e signed -b 16 -L out.raw",
     true},
    {"FileToFlac", "$Z decode song.zeb -",
     "flac -s -f -o out.flac - && flac -s -d -f --force-raw-format --endian=little "
     "--sign=signed -o out.raw out.flac",
     true},
    {"PipeToSox", "cat song.zeb | $Z decode - -",
     "sox -V1 -t wav - -t raw -e signed -b 16 -L out.raw", false},
    {"PipeToFlac", "cat song.zeb | $Z decode - -",
     "flac -s -f -o out.flac - && flac -s -d -f --force-raw-format --endian=little "
     "--sign=signed -o out.raw out.flac",
     false, "WARNING: unexpected EOF; expected 1073741823 samples"},
    {"PipeToSoxAtItsOwnVerbosity", "cat song.zeb | $Z decode - -",
     "sox -t wav - -t raw -e signed -b 16 -L out.raw", false,
     "WARN wav: Premature EOF on .wav input file"},
};

class ZebtoolPipe : public testing::TestWithParam<PipeCase>
{
};

TEST_P(ZebtoolPipe, ReadersGetTheFileSamples)
{
    const PipeCase& c = GetParam();
    if (!have_program("sox") || !have_program("flac"))
        GTEST_SKIP() << "sox and flac read the pipe's output";
    Fixture f;
    ASSERT_TRUE(f.ok);
    const RunResult run = run_shell(f.dir, std::string("set -e; ") + c.feed + " | " + c.reader);
    ASSERT_EQ(run.status, 0) << run.err;
    if (c.exact_sizes) {
        EXPECT_EQ(run.err, "") << "exact sizes leave sox and flac nothing to warn about";
    }
    if (c.warning) {
        EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
    }
    EXPECT_EQ(raw_samples(read_file(f.dir / "out.raw")), f.reference.pcm);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolPipe, testing::ValuesIn(PIPE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The WAV on a pipe: byte for byte the file when the input can seek, so
// its header holds the exact sizes; from a pipe, the same samples under
// sizes that say "to the end".
TEST(ZebtoolPipeWav, HeaderSizes)
{
    Fixture f;
    ASSERT_TRUE(f.ok);
    RunResult run = run_shell(f.dir, "$Z decode song.zeb - | cat > from-file.wav");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(f.dir / "from-file.wav") == read_file(f.dir / "song.wav"));

    run = run_shell(f.dir, "cat song.zeb | $Z decode - - | cat > from-pipe.wav");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string streamed = read_file(f.dir / "from-pipe.wav");
    const std::string file = read_file(f.dir / "song.wav");
    ASSERT_EQ(streamed.size(), file.size());
    EXPECT_EQ(le32(streamed, 4), 0xffffffffu);
    EXPECT_EQ(le32(streamed, 40), 0xffffffffu);
    EXPECT_TRUE(streamed.substr(44) == file.substr(44));
}

// Encode from and to pipes: the same stream as from the file, whether the
// input's header gives its length (WAV, AIFF) or not (AU from sox on a
// pipe says "unknown"), so the stream's own count is written in the end.
struct EncodePipeCase {
    const char* name;
    const char* script; // leaves the stream in out.zeb
};

const EncodePipeCase ENCODE_PIPE_CASES[] = {
    {"WavOnStandardInput", "$Z encode - out.zeb < input.wav"},
    {"WavThroughPipes", "cat input.wav | $Z encode - - | cat > out.zeb"},
    {"AiffThroughPipes", "sox input.wav -t aiff - | $Z encode - - | cat > out.zeb"},
    {"UnknownLengthThroughPipes", "sox input.wav -t au - | $Z encode - - | cat > out.zeb"},
};

class ZebtoolEncodePipe : public testing::TestWithParam<EncodePipeCase>
{
};

TEST_P(ZebtoolEncodePipe, SameStreamAsFromTheFile)
{
    const EncodePipeCase& c = GetParam();
    if (!have_program("sox"))
        GTEST_SKIP() << "sox makes the inputs";
    Fixture f;
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(run_zebtool({"encode", f.dir / "input.wav", f.dir / "file.zeb"}).status, 0);
    const RunResult run = run_shell(f.dir, c.script);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(read_file(f.dir / "out.zeb") == read_file(f.dir / "file.zeb"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolEncodePipe, testing::ValuesIn(ENCODE_PIPE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// What the README says libsndfile reads from a pipe: Ogg as well as the
// formats above, FLAC not, which zebtool says along with the reason.
TEST(ZebtoolEncodePipe, OggReadsFromAPipeAndFlacDoesNot)
{
    if (!have_program("sox"))
        GTEST_SKIP() << "sox makes the inputs";
    Fixture f;
    ASSERT_TRUE(f.ok);
    struct Case {
        const char* type;
        int status;
        const char* says; // on standard error
    };
    const Case cases[] = {
        {"ogg", 0, ""},
        {"flac", 1, "from a pipe only some formats can be read"},
    };
    for (const Case& c : cases) {
        const RunResult run = run_shell(f.dir, std::string("sox input.wav -t ") + c.type +
                                                   " - | $Z encode - - > out.zeb");
        EXPECT_EQ(run.status, c.status) << c.type << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.type << ": " << run.err;
        const std::string stream = read_file(f.dir / "out.zeb");
        if (c.status == 0) {
            EXPECT_GT(stream.size(), 8u) << c.type;
        }
    }
}

// A FIFO is read like any pipe, as soon as its writer comes; info of
// standard input says what info of the file says.
TEST(ZebtoolPipe, FifoAndStandardInputAreInputs)
{
    Fixture f;
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(mkfifo((f.dir / "fifo.zeb").c_str(), 0600), 0);
    const std::string stream = read_file(f.dir / "song.zeb");

    const StartedRun decode = start_zebtool({"decode", f.dir / "fifo.zeb", f.dir / "out.wav"});
    ASSERT_GT(decode.pid, 0);
    int feed = open_fifo_writer(f.dir / "fifo.zeb", decode.pid);
    ASSERT_GE(feed, 0) << "zebtool never opened the FIFO";
    ASSERT_EQ(write(feed, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    close(feed);
    const RunResult decoded = wait_zebtool(decode);
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    Wav wav;
    ASSERT_TRUE(read_wav(f.dir / "out.wav", &wav));
    EXPECT_EQ(wav.pcm, f.reference.pcm);

    // Standard input that is a file is read like the file.
    const RunResult from_file = run_zebtool({"info", f.dir / "song.zeb"});
    ASSERT_EQ(from_file.status, 0);
    ChildSetup setup;
    setup.stdin_path = f.dir / "song.zeb";
    const RunResult from_stdin = run_zebtool({"info", "-"}, setup);
    ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_EQ(from_stdin.out, from_file.out);
}

// Standard input that is a file someone has read into already: the stream
// starts where it stands, not at the file's start.
TEST(ZebtoolPipe, StandardInputReadFromWhereItStands)
{
    Fixture f;
    ASSERT_TRUE(f.ok);
    write_file(f.dir / "prefixed", "JUNK" + read_file(f.dir / "song.zeb"));
    const RunResult alone = run_zebtool({"info", f.dir / "song.zeb"});
    ASSERT_EQ(alone.status, 0);
    const RunResult info =
        run_shell(f.dir, "(dd bs=4 count=1 of=/dev/null 2>/dev/null; $Z info -) < prefixed");
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, alone.out);
    const RunResult decode = run_shell(
        f.dir, "(dd bs=4 count=1 of=/dev/null 2>/dev/null; $Z decode - out.wav) < prefixed");
    ASSERT_EQ(decode.status, 0) << decode.err;
    Wav wav;
    ASSERT_TRUE(read_wav(f.dir / "out.wav", &wav));
    EXPECT_EQ(wav.pcm, f.reference.pcm);
}

// Read front to back from a pipe, a stream plays the pass it plays as a
// file, and info counts what follows the pass from what the pipe brought.
struct PipedStreamCase {
    const char* name;
    size_t keep_bytes; // of the stream, 0 for all of it
    size_t extra_bytes;
    uint32_t frames = 3 * ZEB_FRAME_SAMPLES + 777; // samples per channel
};

// The long ones pass through many of decode's blocks, whatever the
// number of threads.
const PipedStreamCase PIPED_STREAM_CASES[] = {
    {"Whole", 0, 0},
    {"CutInAFrame", 3 * ZEB_MAX_FRAME_BYTES(2) + 100, 0},
    {"CutInTheFirstFrameHeader", ZEB_HEADER_BYTES + 12, 0},
    {"TrailingBytes", 0, 5000},
    {"LongWhole", 0, 0, 100 * ZEB_FRAME_SAMPLES + 5},
    {"LongCutInAFrame", 77 * ZEB_MAX_FRAME_BYTES(2) + 9, 0, 100 * ZEB_FRAME_SAMPLES + 5},
};

class ZebtoolPipedStream : public testing::TestWithParam<PipedStreamCase>
{
};

TEST_P(ZebtoolPipedStream, SameAsTheFile)
{
    const PipedStreamCase& c = GetParam();
    Fixture f(c.frames);
    ASSERT_TRUE(f.ok);
    std::string stream = read_file(f.dir / "song.zeb");
    if (c.keep_bytes > 0)
        stream.resize(c.keep_bytes);
    stream += std::string(c.extra_bytes, '\x5a');
    write_file(f.dir / "s.zeb", stream);

    const RunResult file_info = run_zebtool({"info", f.dir / "s.zeb"});
    const RunResult pipe_info = run_shell(f.dir, "cat s.zeb | $Z info -");
    EXPECT_EQ(pipe_info.status, file_info.status);
    EXPECT_EQ(pipe_info.out, file_info.out);

    const RunResult file_decode = run_zebtool({"decode", f.dir / "s.zeb", f.dir / "file.wav"});
    const RunResult pipe_decode = run_shell(f.dir, "cat s.zeb | $Z decode - pipe.wav");
    ASSERT_EQ(pipe_decode.status, file_decode.status) << pipe_decode.err;
    // A cut stream keeps what plays and says so, from a pipe as from the
    // file, each naming its own input.
    std::string file_said = file_decode.err;
    const std::string file_name = f.dir / "s.zeb";
    if (file_said.find(file_name) != std::string::npos)
        file_said.replace(file_said.find(file_name), file_name.size(), "-");
    EXPECT_EQ(pipe_decode.err, file_said);
    EXPECT_EQ(file_decode.status, c.keep_bytes > 0 ? 1 : 0);
    if (fs::exists(f.dir / "file.wav")) {
        Wav from_file, from_pipe;
        ASSERT_TRUE(read_wav(f.dir / "file.wav", &from_file));
        ASSERT_TRUE(read_wav(f.dir / "pipe.wav", &from_pipe));
        EXPECT_EQ(from_pipe.pcm, from_file.pcm);
    } else {
        EXPECT_EQ(pipe_decode.err,
                  "zebtool: -: the first frame does not decode; nothing to play\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolPipedStream, testing::ValuesIn(PIPED_STREAM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// libsndfile reads the WAV straight from zebtool's pipe, as a program
// reading standard input meets it: the samples of the file, and the length
// in its header whenever it was known in advance.
struct SndfilePipeCase {
    const char* name;
    const char* command;
    bool length_in_header;
};

const SndfilePipeCase SNDFILE_PIPE_CASES[] = {
    {"FromAFile", "$Z decode song.zeb -", true},
    {"FromAPipe", "cat song.zeb | $Z decode - -", false},
};

class ZebtoolSndfilePipe : public testing::TestWithParam<SndfilePipeCase>
{
};

TEST_P(ZebtoolSndfilePipe, ReadsTheSamples)
{
    const SndfilePipeCase& c = GetParam();
    Fixture f;
    ASSERT_TRUE(f.ok);
    FILE* pipe =
        popen(("cd '" + f.dir.path + "' && Z='" ZEBTOOL_PATH "' && " + c.command).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    SF_INFO info{};
    SNDFILE* in = sf_open_fd(fileno(pipe), SFM_READ, &info, SF_FALSE);
    std::vector<int16_t> pcm;
    if (in) {
        int16_t block[4096];
        for (sf_count_t got; (got = sf_readf_short(in, block, 2048)) > 0;)
            pcm.insert(pcm.end(), block, block + got * 2);
    }
    if (in)
        sf_close(in);
    const int status = pclose(pipe);
    ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(pcm, f.reference.pcm);
    if (c.length_in_header) {
        EXPECT_EQ(info.frames, f.reference.info.frames);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolSndfilePipe, testing::ValuesIn(SNDFILE_PIPE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A regular input is decoded as it was when opened: frames appended while
// the decode runs are not read, so the header sent first still matches.
// The output is a pipe the test holds full until it has appended them.
TEST(ZebtoolPipe, InputGrowingDuringDecodeIsNotRead)
{
    Fixture f(40 * ZEB_FRAME_SAMPLES);
    ASSERT_TRUE(f.ok);
    const std::string stream = read_file(f.dir / "song.zeb");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    pid_t pid = 0;
    const bool started =
        spawn_zebtool({"decode", "-j", "1", f.dir / "song.zeb", "-"}, &actions, &pid);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    ASSERT_TRUE(started);

    // The header is out: the input has been opened and measured.
    std::string received(44, '\0');
    size_t have = 0;
    while (have < received.size()) {
        const ssize_t got = read(pipe_fds[0], received.data() + have, received.size() - have);
        ASSERT_GT(got, 0);
        have += static_cast<size_t>(got);
    }
    {
        FILE* grow = std::fopen((f.dir / "song.zeb").c_str(), "ab");
        ASSERT_NE(grow, nullptr);
        // Well-formed frames of the same stream: a reader that kept going
        // would decode them.
        const std::string more = stream.substr(ZEB_HEADER_BYTES, 10 * ZEB_MAX_FRAME_BYTES(2));
        std::fwrite(more.data(), 1, more.size(), grow);
        std::fclose(grow);
    }
    char buffer[65536];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<size_t>(got));
    close(pipe_fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    EXPECT_EQ(le32(received, 40), received.size() - 44) << "the header's data size";
    EXPECT_TRUE(received == read_file(f.dir / "song.wav"));
}

// The output's format follows its extension, or --type; every reader sees
// the stream's rate, channels and length, and the lossless ones its very
// samples.
struct FormatCase {
    const char* name;
    std::vector<std::string> args; // after "decode song.zeb"; "@" is the test's folder
    const char* output;
    int major;
    bool lossless;
};

const FormatCase FORMAT_CASES[] = {
    {"Wav", {"@/out.wav"}, "out.wav", SF_FORMAT_WAV, true},
    {"Flac", {"@/out.flac"}, "out.flac", SF_FORMAT_FLAC, true},
    {"Ogg", {"@/out.ogg"}, "out.ogg", SF_FORMAT_OGG, false},
    {"Aiff", {"@/out.aiff"}, "out.aiff", SF_FORMAT_AIFF, true},
    {"UpperCaseAif", {"@/OUT.AIF"}, "OUT.AIF", SF_FORMAT_AIFF, true},
    {"W64", {"@/out.w64"}, "out.w64", SF_FORMAT_W64, true},
    {"Rf64", {"@/out.rf64"}, "out.rf64", SF_FORMAT_RF64, true},
    {"Caf", {"@/out.caf"}, "out.caf", SF_FORMAT_CAF, true},
    {"TypeOverridesTheName", {"--type", "flac", "@/out.data"}, "out.data", SF_FORMAT_FLAC, true},
    {"TypeWithoutExtension", {"--type=aiff", "@/plain"}, "plain", SF_FORMAT_AIFF, true},
    {"NoExtensionIsWav", {"@/plain"}, "plain", SF_FORMAT_WAV, true},
};

class ZebtoolFormat : public testing::TestWithParam<FormatCase>
{
};

TEST_P(ZebtoolFormat, WrittenAsNamed)
{
    const FormatCase& c = GetParam();
    Fixture f;
    ASSERT_TRUE(f.ok);
    std::vector<std::string> args = {"decode", f.dir / "song.zeb"};
    for (const std::string& arg : c.args)
        args.push_back(arg[0] == '@' ? f.dir.path + arg.substr(1) : arg);
    const RunResult run = run_zebtool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    Wav out;
    ASSERT_TRUE(read_wav(f.dir / c.output, &out));
    EXPECT_EQ(out.info.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_EQ(out.info.samplerate, 44100);
    EXPECT_EQ(out.info.channels, 2);
    EXPECT_EQ(out.info.frames, f.reference.info.frames);
    if (c.lossless) {
        EXPECT_EQ(out.pcm, f.reference.pcm);
    }
    EXPECT_EQ(f.dir.list(), (std::set<std::string>{"song.zeb", "input.wav", "song.wav", c.output}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolFormat, testing::ValuesIn(FORMAT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Formats libsndfile finishes last reach a pipe complete: flac reads the
// FLAC from it, sox the AIFF.
TEST(ZebtoolFormat, OtherFormatsOnAPipe)
{
    if (!have_program("sox") || !have_program("flac"))
        GTEST_SKIP() << "sox and flac read the pipe's output";
    Fixture f;
    ASSERT_TRUE(f.ok);
    RunResult run = run_shell(f.dir, "set -e; $Z decode --type flac song.zeb - | "
                                     "flac -s -d -f --force-raw-format --endian=little "
                                     "--sign=signed -o flac.raw -");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(raw_samples(read_file(f.dir / "flac.raw")), f.reference.pcm);
    run = run_shell(f.dir, "set -e; $Z decode --type aiff song.zeb - | "
                           "sox -t aiff - -t raw -e signed -b 16 -L aiff.raw");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(raw_samples(read_file(f.dir / "aiff.raw")), f.reference.pcm);
}

TEST(ZebtoolFormat, UnknownExtensionIsRefused)
{
    Fixture f;
    ASSERT_TRUE(f.ok);
    const std::set<std::string> before = f.dir.list();
    const RunResult run = run_zebtool({"decode", f.dir / "song.zeb", f.dir / "song.mod"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "zebtool: " + f.dir / "song.mod" +
                           ": cannot write: no known audio format has the extension '.mod'; "
                           "--type names one (" +
                           run.err.substr(run.err.find('(') + 1));
    EXPECT_NE(run.err.find("(wav rf64 w64 flac ogg"), std::string::npos) << run.err;
    EXPECT_EQ(f.dir.list(), before);
}

// Tags have no place in a stream: one warning line, and the stream is the
// one the same samples make without tags.
TEST(ZebtoolEncode, WarnsOfTagsLeftOut)
{
    Fixture f;
    ASSERT_TRUE(f.ok);
    Wav plain;
    ASSERT_TRUE(read_wav(f.dir / "input.wav", &plain));
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = 44100;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* tagged = sf_open((f.dir / "tagged.flac").c_str(), SFM_WRITE, &info);
    ASSERT_NE(tagged, nullptr);
    sf_set_string(tagged, SF_STR_TITLE, "A Song");
    sf_set_string(tagged, SF_STR_ARTIST, "Someone");
    sf_writef_short(tagged, plain.pcm.data(), plain.info.frames);
    sf_close(tagged);

    RunResult run = run_zebtool({"encode", f.dir / "tagged.flac", f.dir / "tagged.zeb"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "zebtool: " + f.dir / "tagged.flac" +
                           ": warning: its tags (title, artist) are left out; a stream holds "
                           "none\n");
    run = run_zebtool({"encode", f.dir / "input.wav", f.dir / "plain.zeb"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "") << "no tags, no warning";
    EXPECT_TRUE(read_file(f.dir / "tagged.zeb") == read_file(f.dir / "plain.zeb"));
}

// Several inputs into a folder: each output is what converting it alone
// writes, a failing input stops no other, and the last line counts both.
TEST(ZebtoolBatch, EncodeAndDecodeIntoAFolder)
{
    TempDir dir;
    fs::create_directory(dir / "in");
    fs::create_directory(dir / "out");
    const std::vector<std::string> names = {"one", "two", "three", "four", "five"};
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_TRUE(write_wav(
            dir / ("in/" + names[i] + ".wav"),
            make_wave(Wave::Noise, 2000 + 3000 * static_cast<uint32_t>(i), 1, 44100), 1, 44100));
    write_file(dir / "in/broken.wav", "not sound at all");
    std::vector<std::string> args = {"encode", "-j", "3", "--output-dir", dir / "out"};
    for (const std::string& name : names)
        args.push_back(dir / ("in/" + name + ".wav"));
    args.insert(args.begin() + 3, dir / "in/broken.wav");
    args.push_back(dir / "in/missing.wav");

    RunResult run = run_zebtool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("zebtool: " + dir / "in/broken.wav" + ": unsupported file"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("zebtool: " + dir / "in/missing.wav" + ": cannot open"),
              std::string::npos)
        << run.err;
    ASSERT_FALSE(run.err.empty());
    const std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
    EXPECT_EQ(last, "zebtool: encoded 5 of 7 files, 2 failed\n");
    std::set<std::string> expected;
    for (const std::string& name : names) {
        expected.insert(name + ".zeb");
        ASSERT_EQ(
            run_zebtool({"encode", "-f", dir / ("in/" + name + ".wav"), dir / "alone.zeb"}).status,
            0);
        EXPECT_TRUE(read_file(dir / ("out/" + name + ".zeb")) == read_file(dir / "alone.zeb"))
            << name;
    }
    EXPECT_EQ(names_in(dir / "out"), expected);

    args = {"decode", "--type", "flac", "--output-dir", dir / "out"};
    for (const std::string& name : names)
        args.push_back(dir / ("out/" + name + ".zeb"));
    run = run_zebtool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "zebtool: decoded 5 files\n");
    for (const std::string& name : names) {
        ASSERT_EQ(
            run_zebtool({"decode", "-f", dir / ("out/" + name + ".zeb"), dir / "alone.wav"}).status,
            0);
        Wav flac, wav;
        ASSERT_TRUE(read_wav(dir / ("out/" + name + ".flac"), &flac));
        ASSERT_TRUE(read_wav(dir / "alone.wav", &wav));
        EXPECT_EQ(flac.pcm, wav.pcm) << name;
    }
}

// No operand is read two ways: two inputs of one name would write one
// output, so the second is refused; "-" has no name to give an output.
TEST(ZebtoolBatch, InputsThatCannotBeNamed)
{
    TempDir dir;
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    fs::create_directory(dir / "out");
    ASSERT_TRUE(write_wav(dir / "a/x.wav", make_wave(Wave::Tone, 3000, 1, 8000), 1, 8000));
    ASSERT_TRUE(write_wav(dir / "b/x.wav", make_wave(Wave::Noise, 3000, 1, 8000), 1, 8000));
    const RunResult run =
        run_zebtool({"encode", "--output-dir", dir / "out", dir / "a/x.wav", dir / "b/x.wav", "-"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "zebtool: " + dir / "b/x.wav" + ": its output " + dir / "out/x.zeb" +
                           " is already " + dir / "a/x.wav" + "'s\n" +
                           "zebtool: -: has no name to give its output; convert it alone\n" +
                           "zebtool: encoded 1 of 3 files, 2 failed\n");
    ASSERT_EQ(run_zebtool({"encode", dir / "a/x.wav", dir / "alone.zeb"}).status, 0);
    EXPECT_TRUE(read_file(dir / "out/x.zeb") == read_file(dir / "alone.zeb"));
}

// A missing --output-dir is made, with the folders that lead to it; one
// that cannot be (a file on the way) is the batch's one failure.
TEST(ZebtoolBatch, OutputFolderIsMadeWhenMissing)
{
    TempDir dir;
    ASSERT_TRUE(write_wav(dir / "x.wav", make_wave(Wave::Tone, 3000, 1, 8000), 1, 8000));
    ASSERT_EQ(run_zebtool({"encode", "-q", dir / "x.wav", dir / "x.zeb"}).status, 0);
    const RunResult made =
        run_zebtool({"decode", "-q", "--output-dir", dir / "new/deeper/", dir / "x.zeb"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    Wav wav;
    EXPECT_TRUE(read_wav(dir / "new/deeper/x.wav", &wav));

    write_file(dir / "file", "");
    const RunResult blocked =
        run_zebtool({"decode", "--output-dir", dir / "file/sub", dir / "x.zeb"});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.err, "zebtool: " + dir / "file/sub" + ": cannot write: Not a directory\n");
}

// A stop signal to the batch reaches every conversion still running: each
// removes its temporary file, and the batch dies of that signal. The inputs
// are FIFOs fed half a WAV file each and then held open, so both
// conversions are certainly running when the signal comes.
TEST(ZebtoolBatch, StopSignalReachesEveryConversion)
{
    TempDir dir;
    fs::create_directory(dir / "out");
    ASSERT_TRUE(write_wav(dir / "whole.wav", make_wave(Wave::Tone, 40000, 1, 44100), 1, 44100));
    const std::string whole = read_file(dir / "whole.wav");
    fs::remove(dir / "whole.wav");
    const std::vector<std::string> inputs = {dir / "a.wav", dir / "b.wav"};
    for (const std::string& input : inputs)
        ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);

    const StartedRun batch =
        start_zebtool({"encode", "-j", "2", "--output-dir", dir / "out", inputs[0], inputs[1]});
    ASSERT_GT(batch.pid, 0);
    std::vector<int> feeds;
    for (const std::string& input : inputs) {
        const int feed = open_fifo_writer(input, batch.pid);
        ASSERT_GE(feed, 0) << "the batch never opened " << input;
        ASSERT_EQ(write(feed, whole.data(), whole.size() / 2),
                  static_cast<ssize_t>(whole.size() / 2));
        feeds.push_back(feed);
    }
    // A generous bound for both temporary outputs to exist, not a speed
    // check.
    size_t temps = 0;
    for (int i = 0; i < 2000 && temps < 2; ++i) {
        temps = names_in(dir / "out").size();
        if (temps < 2)
            usleep(5000);
    }
    EXPECT_EQ(temps, 2u);
    kill(batch.pid, SIGTERM);
    const RunResult run = wait_zebtool(batch);
    for (int feed : feeds)
        close(feed);
    EXPECT_EQ(run.signal, SIGTERM) << run.err;
    EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{});
}

// The bit rate counts the frames that are there: a stream cut in half has
// the rate of the whole one, not half of it.
TEST(ZebtoolInfo, BitRateOfTheFramesThatPlay)
{
    Fixture f(40 * ZEB_FRAME_SAMPLES);
    ASSERT_TRUE(f.ok);
    const std::string whole = read_file(f.dir / "song.zeb");
    write_file(f.dir / "half.zeb", whole.substr(0, whole.size() / 2));
    const RunResult run = run_zebtool({"info", "--json", f.dir / "song.zeb", f.dir / "half.zeb"});
    // Half a stream plays less than its header announces.
    ASSERT_EQ(run.status, 1) << run.err;
    const auto rate_of = [](const std::string& line) {
        const size_t at = line.find("\"bit_rate_kbits\": ");
        return at == std::string::npos ? 0.0 : std::atof(line.c_str() + at + 18);
    };
    const size_t newline = run.out.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const double whole_rate = rate_of(run.out.substr(0, newline));
    const double half_rate = rate_of(run.out.substr(newline + 1));
    EXPECT_GT(whole_rate, 200.0);
    EXPECT_NEAR(half_rate, whole_rate, whole_rate * 0.01);
}

// Several streams: each block as info gives it alone, after a line naming
// the stream (escaped, so a name cannot break the layout), a blank line
// between blocks; an input that cannot be described is an error line, and
// the others are still described.
TEST(ZebtoolInfo, SeveralStreams)
{
    Fixture f;
    ASSERT_TRUE(f.ok);
    const std::string odd = f.dir / "new\nline.zeb";
    fs::copy_file(f.dir / "song.zeb", odd);
    const RunResult alone = run_zebtool({"info", f.dir / "song.zeb"});
    ASSERT_EQ(alone.status, 0);
    const RunResult run = run_zebtool({"info", f.dir / "song.zeb", f.dir / "none.zeb", odd});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "file:                " + f.dir / "song.zeb" + "\n" + alone.out + "\n" +
                           "file:                " + f.dir.path + "/new\\nline.zeb\n" + alone.out);
    EXPECT_EQ(run.err,
              "zebtool: " + f.dir / "none.zeb" + ": cannot open: No such file or directory\n");
}

// Nothing plays: no bit rate to tell, rather than one made up from the
// header's length.
TEST(ZebtoolInfo, NoBitRateWhenNothingPlays)
{
    Fixture f;
    ASSERT_TRUE(f.ok);
    write_file(f.dir / "cut.zeb", read_file(f.dir / "song.zeb").substr(0, 40));
    const RunResult text = run_zebtool({"info", f.dir / "cut.zeb"});
    ASSERT_EQ(text.status, 1) << text.err;
    EXPECT_NE(text.out.find("\nframes:              0\nbit rate:            none, no frame "
                            "plays\n"),
              std::string::npos)
        << text.out;
    const RunResult json = run_zebtool({"info", "--json", f.dir / "cut.zeb"});
    ASSERT_EQ(json.status, 1);
    EXPECT_NE(
        json.out.find("\"bit_rate_kbits\": null, \"every_frame_decodes\": false, "
                      "\"pass_ends_at\": {\"frame\": 0, \"byte\": 8}, \"unplayed_bytes\": 32"),
        std::string::npos)
        << json.out;
}

// The rates the audio output serves are 8000 to 384000 Hz; outside them
// rurivaz plays silently, and info says so.
struct SilentCase {
    uint32_t rate;
    bool silent;
};

class ZebtoolInfoSilent : public testing::TestWithParam<SilentCase>
{
};

TEST_P(ZebtoolInfoSilent, SaysWhenRurivazPlaysSilently)
{
    const SilentCase& c = GetParam();
    TempDir dir;
    write_file(dir / "s.zeb",
               bytes_text(encode_pcm(make_wave(Wave::Tone, 500, 1, 44100), 1, c.rate)));
    const RunResult text = run_zebtool({"info", dir / "s.zeb"});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::string line =
        "playback:            silent in rurivaz, whose audio output serves 8000 to 384000 Hz\n";
    EXPECT_EQ(text.out.find(line) != std::string::npos, c.silent) << text.out;
    const RunResult json = run_zebtool({"info", "--json", dir / "s.zeb"});
    ASSERT_EQ(json.status, 0);
    EXPECT_NE(json.out.find(std::string("\"plays_silently\": ") + (c.silent ? "true}" : "false}")),
              std::string::npos)
        << json.out;
}

INSTANTIATE_TEST_SUITE_P(Rates, ZebtoolInfoSilent,
                         testing::Values(SilentCase{7999, true}, SilentCase{8000, false},
                                         SilentCase{44100, false}, SilentCase{384000, false},
                                         SilentCase{384001, true}, SilentCase{1, true}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

// One JSON object a line, valid whatever the file's name holds, and an
// error line for an input that cannot be read, with the others described.
TEST(ZebtoolInfo, JsonForScripts)
{
    if (!have_program("python3"))
        GTEST_SKIP() << "python3 checks the JSON";
    Fixture f;
    ASSERT_TRUE(f.ok);
    const std::string odd = f.dir / "a \"quoted\"\\name\t.zeb";
    fs::copy_file(f.dir / "song.zeb", odd);
    // Not UTF-8: a Latin-1 e acute, and a stray continuation byte; then a
    // real UTF-8 e acute.
    const std::string latin = f.dir / "caf\xe9\x80-caf\xc3\xa9.zeb";
    fs::copy_file(f.dir / "song.zeb", latin);
    const RunResult run =
        run_zebtool({"info", "--json", f.dir / "song.zeb", f.dir / "none.zeb", odd, latin});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "zebtool: " + f.dir / "none.zeb" +
                           ": cannot open: No such file or "
                           "directory\n");
    write_file(f.dir / "info.json", run.out);
    write_file(f.dir / "check.py",
               "import json\n"
               "objs = [json.loads(line) for line in open('info.json', encoding='utf-8')]\n"
               "assert len(objs) == 3, objs\n"
               "assert objs[1]['file'].endswith('a \"quoted\"\\\\name\\t.zeb'), objs[1]\n"
               "assert objs[2]['file'].endswith('caf\\ufffd\\ufffd-caf\\u00e9.zeb'), objs[2]\n"
               "for o in objs:\n"
               "    assert o['channels'] == 2 and o['sample_rate'] == 44100, o\n"
               "    assert o['every_frame_decodes'] is True, o\n"
               "    assert o['pass_ends_at'] is None and o['unplayed_bytes'] == 0, o\n"
               "    assert o['decoded_samples_per_channel'] == 3 * 5120 + 777, o\n"
               "    assert o['plays_silently'] is False, o\n");
    const RunResult check = run_shell(f.dir, "python3 check.py");
    EXPECT_EQ(check.status, 0) << check.err << run.out;
}

// A stream whose header announces no length (as a writer to a pipe makes
// it), described from a file and through a pipe: from a file its length is
// the one the library settles from the size and the last frame, and a pass
// that ends before it is short; through a pipe it has none, which info
// says in words and JSON as null, never as 4294967295, and nothing can be
// short of it.
TEST(ZebtoolInfo, AStreamThatAnnouncesNoLength)
{
    TempDir dir;
    const uint32_t frames = 3 * ZEB_FRAME_SAMPLES + 1000;
    Bytes whole = encode_pcm(make_wave(Wave::Tone, frames, 2, 44100), 2, 44100);
    const Bytes unknown = stream_header(ZEB_LENGTH_UNKNOWN);
    std::copy(unknown.begin(), unknown.end(), whole.begin());
    const size_t slot = ZEB_MAX_FRAME_BYTES(2);
    Bytes damaged = whole;
    damaged[ZEB_HEADER_BYTES + slot] ^= 0x20; // frame 1's channel count
    const Bytes cut(whole.begin(), whole.begin() + ZEB_HEADER_BYTES + 3 * slot + 30);
    write_file(dir / "whole.zeb", bytes_text(whole));
    write_file(dir / "damaged.zeb", bytes_text(damaged));
    write_file(dir / "cut.zeb", bytes_text(cut));
    struct Case {
        const char* name;
        const char* file;
        bool piped;
        int status;
        std::string samples; // "samples per channel:" as text shows it
        std::string json;    // the same members in --json
        std::string decoded; // the "decoded samples:" line
        std::string warning; // part of standard error, "" for none
    };
    const std::string settled = std::to_string(frames);
    const std::string three = std::to_string(3 * ZEB_FRAME_SAMPLES);
    const std::string one = std::to_string(ZEB_FRAME_SAMPLES);
    const std::string unknown_json = "\"samples_per_channel\": null, \"duration\": null, ";
    const auto known_json = [](uint32_t n) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.6f", n / 44100.0);
        return "\"samples_per_channel\": " + std::to_string(n) + ", \"duration\": " + seconds +
               ", ";
    };
    const std::string no_length = " per channel, the header announces no length\n";
    const Case cases[] = {
        {"whole, from the file", "whole.zeb", false, 0, settled, known_json(frames),
         settled + no_length, ""},
        {"whole, through a pipe", "whole.zeb", true, 0, "unknown", unknown_json,
         settled + no_length, ""},
        {"damaged, from the file", "damaged.zeb", false, 1, settled, known_json(frames),
         one + no_length,
         "the pass ends at frame 1: " + one + " of the " + settled +
             " samples per channel the file's size and last frame give play"},
        {"damaged, through a pipe", "damaged.zeb", true, 0, "unknown", unknown_json,
         one + no_length, ""},
        // The length ends with the last whole frame: nothing is short.
        {"cut in the last frame, from the file", "cut.zeb", false, 0, three,
         known_json(3 * ZEB_FRAME_SAMPLES), three + no_length, ""},
        {"cut in the last frame, through a pipe", "cut.zeb", true, 0, "unknown", unknown_json,
         three + no_length, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool json : {false, true}) {
            const std::string info = std::string("$Z info ") + (json ? "--json " : "");
            const RunResult run = run_shell(
                dir, c.piped ? std::string("cat ") + c.file + " | " + info + "-" : info + c.file);
            EXPECT_EQ(run.status, c.status) << run.err;
            EXPECT_EQ(run.out.find("4294967295"), std::string::npos) << run.out;
            if (json) {
                EXPECT_NE(run.out.find(c.json), std::string::npos) << run.out;
            } else {
                EXPECT_NE(run.out.find("samples per channel: " + c.samples + "\n"),
                          std::string::npos)
                    << run.out;
                EXPECT_EQ(run.out.find("duration:            unknown\n") != std::string::npos,
                          c.samples == "unknown")
                    << run.out;
                EXPECT_NE(run.out.find("decoded samples:     " + c.decoded), std::string::npos)
                    << run.out;
            }
            if (c.warning.empty()) {
                EXPECT_EQ(run.err, "");
            } else {
                EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
            }
        }
    }
}

} // namespace

namespace
{

// Every format --type offers is one the run really writes, to a file and
// to a pipe, and leaves nothing beside its output (not even in the folder
// it runs in). 48 kHz is a rate every one of them takes.
TEST(ZebtoolTypes, EveryOfferedTypeIsWritten)
{
    Fixture f(ZEB_FRAME_SAMPLES + 5, 48000);
    ASSERT_TRUE(f.ok);
    const RunResult refusal = run_zebtool({"decode", "--type", "none", "in.zeb", "-"});
    const std::string marker = "it writes ";
    const size_t at = refusal.err.find(marker);
    ASSERT_NE(at, std::string::npos) << refusal.err;
    const size_t from = at + marker.size();
    std::istringstream names(refusal.err.substr(from, refusal.err.find('\n', from) - from));
    std::set<std::string> expected = f.dir.list();
    for (std::string type; names >> type;) {
        const RunResult run =
            run_shell(f.dir, "$Z decode -q --type " + type + " song.zeb out." + type +
                                 " && $Z decode -q " + "--type " + type + " song.zeb - | wc -c");
        EXPECT_EQ(run.status, 0) << type << ": " << run.err;
        EXPECT_GT(std::atol(run.out.c_str()), 0) << type;
        expected.insert("out." + type);
        EXPECT_EQ(f.dir.list(), expected) << type;
    }
}

} // namespace
