/*
 * Opens an input as a library stream over a descriptor kept beside it, and words the report of a
 * pass that ends early. zeb_input_open gets the descriptor, opens the stream on it and copies out
 * its info, or puts the reason in why; zeb_input_close ends both. The pass functions keep no state
 * and work on the counts handed to them.
 */
#include "tools/zeb_input.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/messages.h"

namespace
{

// The input's descriptor: standard input for "-" (a copy, so closing the
// input leaves descriptor 0 alone), else the file opened read-only. A
// folder is refused before open, which could not tell it apart anyway.
int open_input_fd(const std::string& path, std::string* why)
{
    if (path == "-") {
        // The copy shares standard input's file offset, so reading starts wherever that stands.
        const int fd = dup(STDIN_FILENO);
        if (fd < 0)
            *why = "cannot read: " + errno_text(errno);
        return fd;
    }
    struct stat st {
    };
    // A failed stat is no error yet: open below fails in turn and supplies the reason.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *why = "cannot read: " + errno_text(EISDIR);
        return -1;
    }
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        *why = "cannot open: " + errno_text(errno);
    return fd;
}

std::string open_failure(zeb_status status, const zeb_info& probed)
{
    switch (status) {
    case ZEB_ERROR_READ: return "cannot read: " + errno_text(errno);
    case ZEB_ERROR_CHANNELS:
        return std::to_string(probed.channels) + " channels; at most " +
               std::to_string(ZEB_MAX_CHANNELS) + " are supported";
    default: return zeb_status_text(status);
    }
}

} // namespace

bool zeb_input_open(const std::string& path, ZebInput* input, std::string* why)
{
    *input = ZebInput{};
    input->fd = open_input_fd(path, why);
    if (input->fd < 0)
        return false;
    zeb_info probed{};
    zeb_open_options options{};
    options.struct_size = sizeof options;
    options.flags = ZEB_OPEN_FIXED_SIZE;
    options.probed = &probed;
    const zeb_status status = zeb_stream_open_fd(input->fd, &options, &input->stream);
    // The reason is built before closing, because close may overwrite the errno that open_failure
    // reads.
    if (status != ZEB_OK) {
        *why = open_failure(status, probed);
        zeb_input_close(input);
        return false;
    }
    input->info = zeb_stream_info(input->stream);
    input->announced = probed.samples_per_channel;
    return true;
}

void zeb_input_close(ZebInput* input)
{
    // The stream goes first, as it reads through the descriptor.
    zeb_stream_close(input->stream);
    input->stream = nullptr;
    if (input->fd >= 0)
        close(input->fd);
    input->fd = -1;
}

// Compares the size the stream holds with a fresh fstat; a negative size or a failed fstat counts
// as not shrunk.
bool zeb_input_shrunk(const ZebInput& input)
{
    const int64_t size = zeb_stream_size(input.stream);
    struct stat st {
    };
    return input.fd >= 0 && size >= 0 && fstat(input.fd, &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size < size;
}

// Rounds up, so a partly played frame counts: position 0 gives 0, 1 and ZEB_FRAME_SAMPLES both
// give 1, ZEB_FRAME_SAMPLES + 1 gives 2.
uint32_t pass_frames(uint64_t position)
{
    return static_cast<uint32_t>((position + ZEB_FRAME_SAMPLES - 1) / ZEB_FRAME_SAMPLES);
}

bool pass_is_short(uint64_t played, uint32_t length)
{
    return length != ZEB_LENGTH_UNKNOWN && played < length;
}

std::string short_pass_text(uint32_t frame, uint64_t played, uint32_t length, bool settled,
                            const char* what)
{
    const char* whose = settled ? " samples per channel the file's size and last frame give "
                                : " samples per channel the header announces ";
    return "the pass ends at frame " + std::to_string(frame) + ": " + std::to_string(played) +
           " of the " + std::to_string(length) + whose + what +
           "; --allow-short accepts such a stream";
}
