// The command line of the zebtool commands: one table of options (in
// options.cpp) that getopt_long reads, the values they set, and the
// operands left after them. An option is one row of that table, one case
// where its value is stored, and one field here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zeb/zeb.h"

// The commands an option belongs to, as bits, so one row can serve several.
enum ToolCommand : unsigned {
    COMMAND_ENCODE = 1u << 0,
    COMMAND_DECODE = 1u << 1,
    COMMAND_INFO = 1u << 2,
};

struct ToolOptions {
    bool quiet;                        // -q: no progress bar; errors are still printed
    bool force;                        // -f: an existing regular file may be replaced
    bool fast;                         // encode --fast: the plain search
    bool best;                         // encode --best: the closest search
    uint32_t threads;                  // -j N, 0 when not given (see thread_count)
    std::string output_dir;            // --output-dir DIR: every operand is an input
    std::string type;                  // decode --type TYPE: the output's format
    bool json;                         // info --json
    bool allow_short;                  // --allow-short: a pass shorter than announced is no failure
    std::vector<std::string> operands; // in order, after the options are taken out
};

// Parses a command's arguments; argv[0] is the command's name. Options and
// operands may be mixed, `--` ends the options, `-` is an operand. Returns
// true when the command should run; otherwise `status` is the exit status:
// 0 after --help (printed to standard output with `usage`, `help` and the
// command's options), 2 after a usage error (reported with `usage`).
bool parse_options(ToolCommand command, int argc, char** argv, const char* usage, const char* help,
                   ToolOptions* options, int* status);

// Checks that there are exactly `count` operands; reports a usage error
// and sets `status` otherwise.
bool expect_operands(const ToolOptions& options, size_t count, const char* usage, int* status);

// Threads for work that can be split: -j when given, else ZEB_THREADS
// (parse_options refuses a value that is not a number from 1 to
// MAX_THREADS, as it refuses such a -j), else one per core.
inline constexpr uint32_t MAX_THREADS = ZEB_MAX_THREADS;
uint32_t thread_count(const ToolOptions& options);
