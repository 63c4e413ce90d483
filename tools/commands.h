// The zebtool commands. Each gets its own name as argv[0] and the
// arguments after it, and returns the process exit status.
#pragma once

extern const char* const ENCODE_USAGE;
extern const char* const DECODE_USAGE;
extern const char* const INFO_USAGE;

int encode_command(int argc, char** argv);
int decode_command(int argc, char** argv);
int info_command(int argc, char** argv);
