// An output file that appears under its requested name only when it is
// complete: the bytes go to a unique temporary file in the same folder,
// which is renamed over the requested name on success and removed on
// failure.
#pragma once

#include <string>

struct OutputFile {
    std::string output_path; // the name asked for
    std::string output_temp; // where the bytes go until output_file_commit
    int output_fd;           // open on output_temp, -1 when closed
    bool output_is_stdout;   // "-": the bytes go straight to standard output
};

// Creates the temporary file; "-" is standard output, written directly. On failure sets `why` and
// returns false; nothing is left behind.
bool output_file_open(OutputFile* out, const std::string& path, std::string* why);

// Flushes the file to disk, gives it the usual permissions and renames it
// to the requested name. On failure the temporary file is removed.
bool output_file_commit(OutputFile* out, std::string* why);

// Closes and removes the temporary file; safe to call after a commit.
void output_file_discard(OutputFile* out);
