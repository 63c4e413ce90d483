// What the plugin's tests share: an environment that finds the plugin in
// the build tree through a registry of their own, the project's programs
// and GStreamer's tools run as children, and the streams they play.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Points GStreamer at the build tree's plugin with a private registry and
// makes GLib's warnings fatal, here and in every child; call before
// gst_init. Also makes the scratch folder.
void gst_test_environment();

// A folder of this process's own, removed at exit.
const std::string& scratch_dir();

struct RunResult {
    int status = -1; // the exit code, or -1 when the child did not exit by itself
    std::string out;
    std::string err;
};

// Runs argv (argv[0] looked up in PATH) with a time limit in seconds.
RunResult run_program(const std::vector<std::string>& argv, int timeout_seconds = 120);
// Runs a line of /bin/sh, for pipes between programs.
RunResult run_shell(const std::string& line, int timeout_seconds = 120);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// sox's synthesizer to a 16-bit WAV: `seconds` of a chord that differs in
// every channel, with a little noise, so each channel is its own.
std::string make_wav(const std::string& name, uint32_t channels, uint32_t rate, double seconds);
// zebtool encode IN OUT at a level ("fast", "default" or "best").
std::string zebtool_encode(const std::string& wav, const std::string& name,
                           const std::string& level = "default");
// zebtool decode to headerless little-endian samples (into the scratch
// folder): one pass, as the player plays it.
std::string zebtool_decode_raw(const std::string& zeb);

// The shell's quoting of one word.
std::string shell_quote(const std::string& word);

extern const char* const ZEBTOOL;
extern const char* const DEMO_STREAM;
