// Where a command's output goes, decided by what sits at the name given:
// - nothing, or a regular file: the bytes go to a temporary file in the
//   same folder, renamed over the name once complete, so the output
//   appears only whole; a replaced file keeps its mode and, where the
//   system lets us, its owner. A file with several hard links is written
//   in place once complete instead, so every link sees the new contents:
//   the room for them is reserved first and no terminating signal is
//   taken until the copy is whole, and when a write still fails halfway
//   the complete new contents stay in the temporary file, which the
//   failure's reason names.
// - a character or block device, a pipe, or a socket (connected to as a
//   stream): written straight through, never replaced;
// - "-": standard output, written straight through;
// - a symbolic link: all of the above for what it points to (a link
//   whose target does not exist yet creates that target).
// A folder (or a link to one) is refused, and so is the input itself.
#pragma once

#include <cstddef>
#include <string>

enum class OutputKind {
    RENAMED,     // a temporary file renamed to the target
    COPIED_BACK, // a temporary file copied into the hard-linked target
    STRAIGHT,    // device, pipe, socket or standard output
};

struct OutputFile {
    std::string output_path;   // the name asked for, for messages
    std::string output_target; // that name with its symbolic links followed
    std::string output_temp;   // where the bytes go until output_file_commit, or ""
    int output_fd;             // where to write; -1 when closed
    OutputKind output_kind;
    bool output_replaces; // RENAMED over an existing file: keep its mode and owner
    unsigned output_mode; // that file's permission bits
    unsigned output_uid, output_gid;
    int output_signal_slot; // the temporary file's registration (signals.h)
};

struct OutputRules {
    const char* input_path; // never written over ("-": standard input), or nullptr
    bool force;             // an existing regular file may be replaced
};

// Decides where the bytes go and opens it. On failure sets `why` (the
// reason, for a message naming `path`) and returns false; nothing is left
// behind.
bool output_file_open(OutputFile* out, const std::string& path, const OutputRules& rules,
                      std::string* why);

// Finishes the output: a temporary file is flushed to disk, given its
// permissions and moved into place; a straight one is closed. On failure
// the temporary file is removed.
bool output_file_commit(OutputFile* out, std::string* why);

// Closes and removes the temporary file; safe to call after a commit.
void output_file_discard(OutputFile* out);

// Writes all `size` bytes to `fd`, going on after a signal cuts a write
// short; false with errno set when the descriptor takes no more.
bool write_all(int fd, const void* data, size_t size);
