// The zebtool commands. Each gets its own name as argv[0] and the
// arguments after it, and returns the process exit status.
#pragma once

#include <string>

extern const char* const ENCODE_USAGE;
extern const char* const DECODE_USAGE;
extern const char* const INFO_USAGE;

int encode_command(int argc, char** argv);
int decode_command(int argc, char** argv);
int info_command(int argc, char** argv);

struct ToolOptions;

// One conversion each, for the commands and their batches: the exit status,
// with any failure already reported on one line.
int decode_file(const std::string& in_path, const std::string& out_path,
                const ToolOptions& options);
int encode_file(const std::string& in_path, const std::string& out_path,
                const ToolOptions& options);
