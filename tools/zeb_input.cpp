#include "tools/zeb_input.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/messages.h"

namespace
{

// The input's descriptor: standard input for "-" (a copy, so closing the
// stream leaves descriptor 0 alone), else the file opened read-only. A
// folder is refused before open, which could not tell it apart anyway.
int open_input_fd(const std::string& path, std::string* why)
{
    if (path == "-") {
        const int fd = dup(STDIN_FILENO);
        if (fd < 0)
            *why = "cannot read: " + errno_text(errno);
        return fd;
    }
    struct stat st {
    };
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *why = "cannot read: " + errno_text(EISDIR);
        return -1;
    }
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        *why = "cannot open: " + errno_text(errno);
    return fd;
}

} // namespace

zeb_stream* zeb_input_open(const std::string& path, std::string* why)
{
    const int fd = open_input_fd(path, why);
    if (fd < 0)
        return nullptr;
    zeb_stream* stream = nullptr;
    zeb_info probed{};
    switch (const zeb_status status = stream_open_descriptor(fd, false, &stream, &probed)) {
    case ZEB_OK: break;
    case ZEB_ERROR_READ: *why = "cannot read: " + errno_text(errno); return nullptr;
    case ZEB_ERROR_CHANNELS:
        *why = std::to_string(probed.channels) + " channels; at most " +
               std::to_string(ZEB_MAX_CHANNELS) + " are supported";
        return nullptr;
    default: *why = zeb_status_text(status); return nullptr;
    }
    zeb_stream_fix_size(stream);
    return stream;
}

bool zeb_input_shrunk(const zeb_stream* stream)
{
    struct stat st {
    };
    return stream->fd >= 0 && stream->size >= 0 && fstat(stream->fd, &st) == 0 &&
           S_ISREG(st.st_mode) && st.st_size < stream->size;
}

std::string short_pass_text(uint32_t frame, uint64_t played, uint32_t announced, const char* what)
{
    return "the pass ends at frame " + std::to_string(frame) + ": " + std::to_string(played) +
           " of the " + std::to_string(announced) + " samples per channel the header announces " +
           what + "; --allow-short accepts such a stream";
}
