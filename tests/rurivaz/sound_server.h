// A real sound server for the tests that play through one: a private
// PulseAudio daemon with a null sink, and parec recording the sink's
// monitor. What reaches the monitor must be the stream's decoded samples,
// in order and looping.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/rurivaz/rurivaz_child.h"

// The program's path in PATH, or empty.
std::string find_program(const char* name);

// A PulseAudio daemon of the test's own: private runtime, state and home
// directories, no default configuration, a null sink in the stream's
// exact format and a socket nobody else uses. Stopped by the destructor,
// whatever the test's outcome.
struct SoundServer {
    std::string dir;
    std::string socket;
    std::string log;
    pid_t pid = -1;

    // What a client needs to find this server and nothing else.
    Env client_env() const;

    // A sink of float samples at `rate` with the channels in the order
    // `channel_map` names (PulseAudio's names, comma-separated). Empty on
    // success, else why no server could be had.
    std::string start(uint32_t channels, uint32_t rate, const std::string& channel_map);

    ~SoundServer();
};

// parec on the sink's monitor, in the sink's own format, to its stdout.
Child start_recorder(const SoundServer& server, const std::string& parec, uint32_t channels,
                     uint32_t rate, const std::string& channel_map);

// The first sample frame of `recording` from which the stream's first
// frames follow exactly, or -1.
long find_start(const std::vector<float>& recording, const TestStream& s);

bool silent(const float* frame, uint32_t channels);

struct LoopCheck {
    std::string failure; // empty when the recording is as it must be
    uint64_t played = 0; // frames that matched the stream
    size_t gaps = 0;     // runs of silence after the stream began
};

// Before `start`: silence only. From it on: the stream sample for sample,
// looping, where the server may have played silence while the program was
// late (counted, not failed), and silence once it ended.
LoopCheck check_loop(const std::vector<float>& recording, const TestStream& s, long start);

// Starts the program under test on a stream file.
using SpawnPlayer = std::function<Child(const std::string& stream_path)>;

// Plays about a second of noise at `rate` through the server with the
// program `spawn` starts, records the monitor until a whole pass and the
// step into the next are in, quits with q (status 0, nothing on standard
// error) and checks the recording with check_loop.
void expect_monitor_hears_stream_looping(const SoundServer& server, uint32_t channels,
                                         uint32_t rate, const std::string& channel_map,
                                         const char* name, const SpawnPlayer& spawn);

// Streams at rates no output plays (1 Hz and the highest the format
// allows) leave a stereo 44100 Hz server silent, draw no progress line,
// and q still ends the program with status 0.
void expect_unplayable_rates_stay_silent(const SoundServer& server, const std::string& channel_map,
                                         const SpawnPlayer& spawn);
