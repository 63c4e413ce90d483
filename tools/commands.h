// The zebtool commands. Each gets the arguments after its own name and
// returns the process exit status.
#pragma once

#include <cstdint>
#include <string>

extern const char* const ENCODE_USAGE;
extern const char* const DECODE_USAGE;
extern const char* const INFO_USAGE;

int encode_command(int argc, char** argv);
int decode_command(int argc, char** argv);
int info_command(int argc, char** argv);

struct AudioFormat;
enum class EncoderSearch;

// One conversion each, for the commands and their batches: the exit status,
// with any failure already reported on one line.
int decode_file(const std::string& in_path, const std::string& out_path, const AudioFormat* type,
                uint32_t threads, bool show_progress);
int encode_file(const std::string& in_path, const std::string& out_path, EncoderSearch search,
                bool show_progress);

// Shared argument handling: "--help" prints `help` and sets `status` to 0;
// anything else starting with '-' is a usage error; otherwise exactly
// `count` operands are expected, stored in `operands` in order. Returns
// true when the command should run.
bool command_arguments(int argc, char** argv, int count, const char* usage, const char* help,
                       const char** operands, int* status);
