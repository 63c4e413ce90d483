// Runs the rurivaz binary as a child process for the end-to-end, fault,
// endurance and sound-server tests, and reads back what it played: a
// capture cut into the stream's decoded frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <utility>
#include <vector>

using Env = std::vector<std::pair<std::string, std::string>>;

// Generous: the machine is shared and sanitizer builds are slow. Nothing
// measures speed with it; it only keeps a broken build from hanging.
inline constexpr std::chrono::milliseconds CHILD_TIMEOUT{30000};

enum class Stdout {
    Pipe,   // read by the test as the child writes
    Closed, // the child starts with its standard output closed
};

enum class Stdin {
    Pipe,    // keys written by the test
    DevNull, // input that has ended before it starts
    Pty,     // a pseudo-terminal of its own, which is its stdout too
};

struct ChildOptions {
    std::vector<std::string> args;
    Env env;
    Stdout out = Stdout::Pipe;
    Stdin in = Stdin::Pipe;
    // Runs in the child once its standard streams are set, before the exec.
    std::function<void()> before_exec = nullptr;
};

struct Child {
    pid_t pid = -1;
    int input = -1;   // keys: write end of the stdin pipe, or the pty's master
    int output = -1;  // read end of the child's stdout (or the master), -1 once given up
    int error = -1;   // read end of the child's stderr
    bool pty = false; // input and output are the same master
    // The pty's mode as made, before the child could change it: read after
    // the fork, a loaded machine may already show the child's raw mode.
    termios mode_at_start = {};
    bool read_output = true;
    std::string out;
    std::string err;
    bool exited = false;
    int status = 0;
};

Child child_spawn(const char* binary, const ChildOptions& options);

// Takes what the child wrote (stdout only while read_output holds) and
// notices its end; waits at most `wait_ms` for something to happen.
void child_pump(Child* child, int wait_ms);

// Pumps until `done` holds; false if the child ended first or time ran out.
bool child_wait_for(Child* child, const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = CHILD_TIMEOUT);

// Waits for the end and returns the exit status, or 1000 + the signal
// that killed it; kills the child after the timeout.
int child_finish(Child* child, std::chrono::milliseconds timeout = CHILD_TIMEOUT);

bool child_send(Child* child, const std::string& keys);

// The child has read every key sent through its input pipe.
bool child_keys_taken(const Child* child);

// No more keys: the child's input ends.
void child_close_input(Child* child);

// The reader of the child's stdout goes away.
void child_close_output(Child* child);

// What the program prints before it plays.
std::string summary_line(const std::string& path, uint32_t channels, uint32_t rate,
                         uint32_t samples, uint32_t seconds);
std::string controls_line();

// SDL's disk driver writing what it plays to `capture`, as fast as it can.
Env disk_env(const std::string& capture);

// A white-noise stream file and the samples the player must deliver for it.
struct TestStream {
    std::string path;
    uint32_t channels = 0;
    uint32_t sample_rate = 0;
    uint32_t frames = 0; // samples per channel
    std::vector<uint8_t> bytes;
    std::vector<float> decoded; // interleaved, as the player hands them out
};

TestStream make_noise_stream(uint32_t channels, uint32_t rate, uint32_t frames, uint32_t seed);

off_t file_size(const std::string& path);
// Sample frames in a capture from its first sound on, 0 before it. Until
// the device is unpaused SDL's thread writes silence, as fast as the disk
// driver takes it, and a loaded machine may keep the program from
// unpausing for a long while: that silence is no playback.
off_t frames_played(const std::string& capture, uint32_t channels);
std::vector<float> as_floats(const std::string& bytes);
std::vector<float> read_floats(const std::string& path);
long proc_status_kib(pid_t pid, const char* field); // e.g. "VmRSS"; -1 if unknown
int open_fd_count(pid_t pid);

// A capture cut into pieces: whole decoded frames of one of the streams
// (the last piece may be the start of one), runs of silence, and runs that
// are neither.
enum class PieceKind { Frame, Silence, Unknown };

struct Piece {
    PieceKind kind;
    int source = -1;    // index into the streams given, for frames
    uint32_t frame = 0; // frame index in that stream
    size_t frames = 0;  // sample frames the piece covers
    size_t start = 0;   // first sample frame of the piece in the capture
    bool whole = true;  // false for a frame cut off by the capture's end
};

// The most silence SDL's disk driver writes after the last frame while the
// device closes: one callback's block.
inline constexpr size_t CLOSING_SILENCE_FRAMES = 2048;

std::vector<Piece> cut_capture(const std::vector<float>& capture,
                               const std::vector<const TestStream*>& streams);

// Frames of the stream, the last one possibly short.
uint32_t frame_count(const TestStream& stream);

// The pieces from `from` on, at most `count`, as text for failure messages.
std::string describe(const std::vector<Piece>& pieces, size_t from, size_t count);
