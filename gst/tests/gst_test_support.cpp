/*
 * Starts child programs and makes the audio files they work on, all inside one temporary folder
 * whose path is the state shared here. gst_test_environment has to run first: it creates that
 * folder and sets the environment variables that children inherit. Every child started here goes
 * through run_program, which bounds its time and collects its exit code and output. The WAV,
 * encode and decode helpers build on it and turn a failing tool into a test failure, yet still
 * return.
 */
#include "gst_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <sstream>

// The header's extern declarations come first and give these constants external linkage; a plain
// namespace-scope const would stay local to this file.
const char* const ZEBTOOL = ZEB_TEST_ZEBTOOL;
const char* const DEMO_STREAM = ZEB_TEST_DEMO;

namespace
{

std::string scratch;

void remove_scratch()
{
    if (!scratch.empty())
        run_program({"rm", "-rf", scratch});
}

} // namespace

const std::string& scratch_dir()
{
    // Empty until gst_test_environment has run; a path built from it would then start at the root,
    // as in "/demo.wav".
    return scratch;
}

void gst_test_environment()
{
    if (scratch.empty()) {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char folder[] = "/tmp/zeb-gst-test-XXXXXX";
        if (!mkdtemp(folder))
            abort();
        scratch = folder;
        // Registered once, after the string was constructed, so it runs before the string's
        // destructor. A forked child has to leave with _exit, or it would delete the parent's
        // folder.
        atexit(remove_scratch);
    }
    // Only the build tree's plugin and the system's: nothing installed
    // elsewhere, no registry but ours.
    setenv("GST_PLUGIN_PATH", ZEB_TEST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", (scratch + "/registry.bin").c_str(), 1);
    setenv("G_DEBUG", "fatal-warnings", 1);
    // Debug output goes to stderr, which the decode test expects to be empty.
    unsetenv("GST_DEBUG");
#ifdef ZEB_TEST_SCAN_HERE
    // The plugin carries a sanitizer's instrumentation, which the separate
    // scanner program cannot load.
    setenv("GST_REGISTRY_FORK", "no", 1);
#endif
}

RunResult run_program(const std::vector<std::string>& argv, int timeout_seconds)
{
    // timeout(1) ends a child that hangs, so one test cannot hold the run.
    std::vector<std::string> line = {"timeout", "-k", "5", std::to_string(timeout_seconds)};
    line.insert(line.end(), argv.begin(), argv.end());
    // These pointers borrow from the strings in line, which must not change until the spawn
    // returns.
    std::vector<char*> args;
    for (const std::string& arg : line)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    RunResult result;
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint wait_status = 0;
    GError* error = nullptr;
    // Fails only if timeout itself cannot be started, leaving status at -1; a missing argv[0]
    // makes timeout exit with 127 instead.
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                      &err, &wait_status, &error)) {
        result.err = error->message;
        g_error_free(error);
        return result;
    }
    result.out = out ? out : "";
    result.err = err ? err : "";
    g_free(out);
    g_free(err);
    // timeout exits with 124 when the limit passes, so that code stays -1, even if the program
    // itself returned 124.
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 124)
        result.status = WEXITSTATUS(wait_status);
    return result;
}

RunResult run_shell(const std::string& line, int timeout_seconds)
{
    // For a pipe, sh returns the status of its last program.
    return run_program({"sh", "-c", line}, timeout_seconds);
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string shell_quote(const std::string& word)
{
    // Each inner quote closes the word, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string make_wav(const std::string& name, uint32_t channels, uint32_t rate, double seconds)
{
    const std::string path = scratch_dir() + "/" + name + ".wav";
    std::vector<std::string> argv = {"sox",
                                     "-R",
                                     "-q",
                                     "-n",
                                     "-r",
                                     std::to_string(rate),
                                     "-c",
                                     std::to_string(channels),
                                     "-b",
                                     "16",
                                     path,
                                     "synth",
                                     std::to_string(seconds)};
    // Channel 0 gets a 220 Hz sine, 1 a 330 Hz sine, 2 a 440 Hz square, so swapped channels show.
    for (uint32_t c = 0; c < channels; ++c) {
        argv.push_back(c % 3 == 2 ? "square" : "sine");
        argv.push_back(std::to_string(220 + 110 * c));
    }
    argv.insert(argv.end(), {"vol", "0.6"});
    const RunResult made = run_program(argv);
    // ASSERT_EQ needs a function returning void, hence EXPECT_EQ here.
    EXPECT_EQ(made.status, 0) << made.err;
    return path;
}

std::string zebtool_encode(const std::string& wav, const std::string& name,
                           const std::string& level)
{
    const std::string path = scratch_dir() + "/" + name + ".zeb";
    std::vector<std::string> argv = {ZEBTOOL, "encode", "-q", "-f"};
    if (level != "default")
        argv.push_back("--" + level);
    argv.insert(argv.end(), {wav, path});
    const RunResult made = run_program(argv);
    EXPECT_EQ(made.status, 0) << made.err;
    return path;
}

std::string zebtool_decode_raw(const std::string& zeb)
{
    // Keeps the last path component: "/a/demo.zeb" gives "demo.zeb.ref.raw". Without a slash, npos
    // + 1 wraps to 0 and the whole name is kept.
    const std::string path = scratch_dir() + "/" + zeb.substr(zeb.rfind('/') + 1) + ".ref.raw";
    // Damaged streams, and those whose count is unknown, play fewer samples
    // than their header announces: what plays is what is compared.
    const RunResult made = run_program({ZEBTOOL, "decode", "-q", "-f", "--allow-short", zeb, path});
    EXPECT_EQ(made.status, 0) << made.err;
    return read_file(path);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEB_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ZEB_TEST_ASAN)
// GLib allocates for good in its own library constructor, which the leak
// checker reports; only a full unwind shows that the constructor made it.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" const char* __lsan_default_suppressions()
{
    // Matches any allocation stack with this name in it, so leaks from other libraries' load-time
    // constructors are hidden too.
    return "leak:_dl_init\n";
}
#endif
