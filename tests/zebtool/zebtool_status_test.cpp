// No silent success: a stream that plays less than it announces, and an
// input cut while it is read, end with status 1 and say so, in a batch as
// for one file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/stream_builder.h"
#include "tests/zebtool/zebtool_child.h"
#include "zeb/zeb.h"

namespace
{

namespace fs = std::filesystem;

// A stream of `frames` silent mono frames: cheap to make at any length.
std::string silent_stream(uint32_t frames)
{
    FrameSpec spec;
    spec.samples = ZEB_FRAME_SAMPLES;
    const Bytes frame = build_frame(spec);
    Bytes stream = stream_header(frames * ZEB_FRAME_SAMPLES);
    for (uint32_t i = 0; i < frames; ++i)
        stream.insert(stream.end(), frame.begin(), frame.end());
    return bytes_text(stream);
}

struct BatchCase {
    const char* name;
    std::vector<std::string> inputs; // "whole", "cut", "missing"
    bool allow_short;
    int status;
    const char* summary;
};

const BatchCase BATCH_CASES[] = {
    {"OneShort", {"whole", "cut"}, false, 1, "zebtool: 2 files: 1 decoded, 1 short, 0 failed\n"},
    {"ShortAllowed", {"whole", "cut"}, true, 0, "zebtool: 2 files: 1 decoded, 1 short, 0 failed\n"},
    {"ShortAndFailed",
     {"whole", "cut", "missing"},
     true,
     1,
     "zebtool: 3 files: 1 decoded, 1 short, 1 failed\n"},
    {"NoneShort", {"whole", "missing"}, false, 1, "zebtool: decoded 1 of 2 files, 1 failed\n"},
};

class ZebtoolBatchStatus : public testing::TestWithParam<BatchCase>
{
};

// Short streams are counted apart, and keep what plays; the summary comes
// even with -q, since not all is well.
TEST_P(ZebtoolBatchStatus, ShortStreamsAreCountedApart)
{
    const BatchCase& c = GetParam();
    TempDir dir;
    const std::string whole = silent_stream(6);
    write_file(dir / "whole.zeb", whole);
    // Three whole frames and the start of the fourth.
    const size_t frame_bytes = (whole.size() - ZEB_HEADER_BYTES) / 6;
    write_file(dir / "cut.zeb", whole.substr(0, ZEB_HEADER_BYTES + 3 * frame_bytes + 10));
    std::vector<std::string> args{"decode", "-q", "--output-dir", dir / "out"};
    if (c.allow_short)
        args.push_back("--allow-short");
    for (const std::string& input : c.inputs)
        args.push_back(dir / (input + ".zeb"));
    ASSERT_TRUE(fs::create_directory(dir / "out"));
    const RunResult run = run_zebtool(args);
    EXPECT_EQ(run.status, c.status);
    ASSERT_GE(run.err.size(), std::string(c.summary).size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - std::string(c.summary).size()), c.summary) << run.err;
    if (std::find(c.inputs.begin(), c.inputs.end(), "cut") == c.inputs.end())
        return;
    EXPECT_NE(run.err.find("zebtool: " + dir / "cut.zeb" + ": warning: the pass ends at frame 3: " +
                           std::to_string(3 * ZEB_FRAME_SAMPLES) + " of the " +
                           std::to_string(6 * ZEB_FRAME_SAMPLES) + " samples per channel"),
              std::string::npos)
        << run.err;
    Wav cut;
    ASSERT_TRUE(read_wav(dir / "out/cut.wav", &cut));
    EXPECT_EQ(cut.info.frames, 3 * ZEB_FRAME_SAMPLES);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolBatchStatus, testing::ValuesIn(BATCH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A header that announces no length (written where the output could not
// seek back) is no short stream: decode and info take the pass as it
// plays, with no warning.
TEST(ZebtoolUnknownLength, IsNoShortStream)
{
    TempDir dir;
    std::string stream = silent_stream(3);
    const Bytes unknown = stream_header(ZEB_LENGTH_UNKNOWN);
    stream.replace(0, ZEB_HEADER_BYTES, bytes_text(unknown));
    write_file(dir / "unknown.zeb", stream);
    const RunResult decode = run_zebtool({"decode", "-q", dir / "unknown.zeb", dir / "out.wav"});
    EXPECT_EQ(decode.status, 0) << decode.err;
    EXPECT_EQ(decode.err, "");
    Wav out;
    ASSERT_TRUE(read_wav(dir / "out.wav", &out));
    EXPECT_EQ(out.info.frames, 3 * ZEB_FRAME_SAMPLES);
    const RunResult info = run_zebtool({"info", dir / "unknown.zeb"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.err, "");
}

// Waits until a file whose name holds `part` appears in `folder`.
bool wait_for_name(const std::string& folder, const std::string& part)
{
    for (int i = 0; i < 50000; ++i) {
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().find(part) != std::string::npos)
                return true;
        usleep(100);
    }
    return false;
}

bool wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 20000) == 1;
}

struct ShrinkCase {
    const char* name;
    const char* command; // "decode" or "encode"
    bool to_pipe;        // standard output a pipe, else a file
};

const ShrinkCase SHRINK_CASES[] = {
    {"DecodeToAFile", "decode", false},
    {"DecodeToAPipe", "decode", true},
    {"EncodeToAFile", "encode", false},
};

class ZebtoolInputShrinks : public testing::TestWithParam<ShrinkCase>
{
};

// The input is cut to half once the run is well under way: its output
// must not pass for the whole, whatever the output is.
TEST_P(ZebtoolInputShrinks, IsAFailure)
{
    const ShrinkCase& c = GetParam();
    TempDir dir;
    const bool decode = std::string(c.command) == "decode";
    const std::string in = dir / (decode ? "in.zeb" : "in.wav");
    // Tens of megabytes of output: far more than a run reads ahead.
    if (decode)
        write_file(in, silent_stream(16 * 1024 * 1024 / ZEB_FRAME_SAMPLES));
    else
        ASSERT_TRUE(write_wav(in, std::vector<int16_t>(8 * 1024 * 1024), 1, 44100));
    const off_t size = static_cast<off_t>(fs::file_size(in));
    ASSERT_TRUE(fs::create_directory(dir / "out"));
    const std::string out = c.to_pipe ? "-" : dir / (decode ? "out/o.wav" : "out/o.zeb");
    std::vector<std::string> args{c.command, "-q", "-j", "1"};
    if (!decode)
        args.push_back("--fast");
    args.push_back(in);
    args.push_back(out);
    ChildSetup setup;
    setup.stdout_pipe = c.to_pipe;
    const StartedRun started = start_zebtool(args, setup);
    ASSERT_GT(started.pid, 0);
    if (c.to_pipe) {
        // Once bytes come, the input is open; the run then waits on the
        // full pipe until it is read.
        ASSERT_TRUE(wait_readable(started.out_pipe));
        ASSERT_EQ(truncate(in.c_str(), size / 2), 0);
    } else {
        ASSERT_TRUE(wait_for_name(dir / "out", ".zebtool-"));
        kill(started.pid, SIGSTOP);
        ASSERT_EQ(truncate(in.c_str(), size / 2), 0);
        kill(started.pid, SIGCONT);
    }
    const RunResult run = wait_zebtool(started);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "zebtool: " + in + ": cannot read: the input changed while it was read\n");
    if (!c.to_pipe) {
        EXPECT_TRUE(fs::is_empty(dir / "out")) << "a failed run leaves no output";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolInputShrinks, testing::ValuesIn(SHRINK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
