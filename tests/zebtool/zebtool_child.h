// Running the real zebtool binary from the tests, and the files they feed
// it: a private folder per test, WAV files, signals made to order.
#pragma once

#include <cstdint>
#include <set>
#include <sndfile.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/stream_builder.h"

struct RunResult {
    int status; // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
    int signal = 0; // the signal that ended it, 0 when it exited
};

void write_file(const std::string& path, const std::string& bytes);
std::string bytes_text(const Bytes& bytes);

// A fresh folder per test, removed afterwards, so that "nothing left
// behind" can be checked by listing it.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::set<std::string> list() const;
};

// Starts zebtool with `args`; null file actions leave it our descriptors.
bool spawn_zebtool(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions,
                   pid_t* pid);

// How a run started by start_zebtool begins: what it reads, where its
// standard output goes, and the signal dispositions and limits a shell
// could have given it.
struct ChildSetup {
    std::string stdin_path = "/dev/null";
    std::string stdout_path;          // "" captures it into RunResult::out
    bool stdout_append = false;       // open stdout_path to add at its end
    bool stdout_pipe = false;         // an unnamed pipe instead, as a shell's `|` gives
    std::vector<int> ignored_signals; // SIG_IGN from the start, as nohup or `&` do
    long long file_size_limit = -1;   // RLIMIT_FSIZE in bytes, -1 for none
};

struct StartedRun {
    pid_t pid; // -1 when it could not start
    std::string out_path, err_path;
    int out_pipe = -1; // the reading end of ChildSetup::stdout_pipe
};

StartedRun start_zebtool(const std::vector<std::string>& args, const ChildSetup& setup = {});
// Waits for the run and collects what it printed.
RunResult wait_zebtool(const StartedRun& run);
// Runs zebtool with standard output and error captured in files outside
// the folder under test.
RunResult run_zebtool(const std::vector<std::string>& args, const ChildSetup& setup = {});

bool write_wav(const std::string& path, const std::vector<int16_t>& pcm, int channels, int rate);

struct Wav {
    SF_INFO info;
    std::vector<int16_t> pcm;
};

bool read_wav(const std::string& path, Wav* wav);

// Opens a pipe for writing once its reader, the zebtool run `reader`, has
// opened it; gives up after a generous while instead of hanging when the
// reader never comes, and then ends that run.
int open_fifo_writer(const std::string& path, pid_t reader);

enum class Wave { Tone, Noise };

// A 440 Hz tone at half scale (each channel a little out of phase with the
// last), or white noise spread evenly over +-24000.
std::vector<int16_t> make_wave(Wave wave, uint32_t frames, uint32_t channels, uint32_t rate);

// zebtool with a pseudo-terminal of its own as standard input, output and
// error, `columns` wide; `seen` collects what it shows.
struct TerminalRun {
    pid_t pid = -1;
    int master = -1;
    std::string seen;
};

bool start_on_terminal(const std::vector<std::string>& args, int columns, TerminalRun* run);
// The same for any program: `argv` starts with its path.
bool start_program_on_terminal(std::vector<std::string> argv, int columns, TerminalRun* run);
// Reads what the terminal shows until `text` appears in `seen`; false when
// the run ends first or nothing comes for a generous while.
bool read_terminal_until(TerminalRun* run, const std::string& text);
// Makes the terminal `columns` wide, which sends the program SIGWINCH.
void resize_terminal(const TerminalRun& run, int columns);
// Reads to the end and waits for the run; `out` is all the terminal showed.
RunResult finish_on_terminal(TerminalRun* run);
