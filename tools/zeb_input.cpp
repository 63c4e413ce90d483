#include "tools/zeb_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// Reads up to `size` bytes, as many as there are: fewer only at the end.
int64_t read_fd(ZebInput* input, uint8_t* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(input->fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            input->read_errno = errno;
            return -1;
        }
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    input->pos += done;
    return static_cast<int64_t>(done);
}

// A pipe's first bytes were read to probe it; they come first.
int64_t input_read(void* user, void* buffer, size_t size)
{
    ZebInput* input = static_cast<ZebInput*>(user);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const size_t held = std::min(size, input->probe_size - input->probe_served);
    std::memcpy(out, input->probe + input->probe_served, held);
    input->probe_served += held;
    const int64_t got = read_fd(input, out + held, size - held);
    return got < 0 ? -1 : static_cast<int64_t>(held) + got;
}

int input_seek(void* user, uint64_t offset)
{
    ZebInput* input = static_cast<ZebInput*>(user);
    if (lseek(input->fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
        input->read_errno = errno;
        return -1;
    }
    input->pos = offset;
    return 0;
}

int64_t input_size(void* user)
{
    return static_cast<ZebInput*>(user)->size;
}

} // namespace

bool zeb_input_open(const std::string& path, ZebInput* input, std::string* why)
{
    *input = ZebInput{};
    input->fd = open_input_fd(path, why);
    if (input->fd < 0)
        return false;
    struct stat st {
    };
    if (fstat(input->fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        *why = "cannot read: " + errno_text(S_ISDIR(st.st_mode) ? EISDIR : errno);
        zeb_input_close(input);
        return false;
    }
    // Only a regular file has a length and places to seek to, and only
    // from its start: one that was handed over partly read (a shell's
    // standard input after another program took its part) holds the
    // stream from where it stands, and is read front to back like a pipe.
    input->seekable = S_ISREG(st.st_mode) && lseek(input->fd, 0, SEEK_CUR) == 0;
    input->size = input->seekable ? static_cast<int64_t>(st.st_size) : -1;
    // The probe's bytes, read here so that a refusal can name what they
    // say; a pipe gets them back through input_read.
    const int64_t got = read_fd(input, input->probe, sizeof input->probe);
    if (got < 0) {
        *why = "cannot read: " + errno_text(input->read_errno);
        zeb_input_close(input);
        return false;
    }
    // A file is read again from its start.
    input->probe_size = input->seekable ? 0 : static_cast<size_t>(got);
    if (input->seekable && input_seek(input, 0) != 0) {
        *why = "cannot read: " + errno_text(input->read_errno);
        zeb_input_close(input);
        return false;
    }
    const zeb_callbacks callbacks{sizeof(zeb_callbacks), input_read,
                                  input->seekable ? input_seek : nullptr, input_size};
    switch (const zeb_status status =
                zeb_stream_open_callbacks(&callbacks, input, &input->stream)) {
    case ZEB_OK: break;
    case ZEB_ERROR_READ:
        *why = "cannot read: " + errno_text(input->read_errno);
        zeb_input_close(input);
        return false;
    case ZEB_ERROR_CHANNELS: {
        zeb_info probed{};
        zeb_probe(input->probe, sizeof input->probe, &probed);
        *why = std::to_string(probed.channels) + " channels; at most " +
               std::to_string(ZEB_MAX_CHANNELS) + " are supported";
        zeb_input_close(input);
        return false;
    }
    default:
        *why = zeb_status_text(status);
        zeb_input_close(input);
        return false;
    }
    zeb_stream_fix_size(input->stream);
    input->info = zeb_stream_info(input->stream);
    return true;
}

void zeb_input_close(ZebInput* input)
{
    zeb_stream_close(input->stream);
    input->stream = nullptr;
    if (input->fd >= 0)
        close(input->fd);
    input->fd = -1;
}

bool zeb_input_find_end(ZebInput* input, uint64_t* end)
{
    if (input->size >= 0) {
        *end = static_cast<uint64_t>(input->size);
        return true;
    }
    uint8_t buffer[65536];
    for (;;) {
        const int64_t got = read_fd(input, buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got < static_cast<int64_t>(sizeof buffer))
            break;
    }
    *end = input->pos;
    return true;
}

bool zeb_input_shrunk(const ZebInput& input)
{
    struct stat st {
    };
    return input.fd >= 0 && input.size >= 0 && fstat(input.fd, &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size < input.size;
}

bool pass_is_short(uint64_t played, uint32_t announced)
{
    return announced != ZEB_LENGTH_UNKNOWN && played < announced;
}

std::string short_pass_text(uint32_t frame, uint64_t played, uint32_t announced, const char* what)
{
    return "the pass ends at frame " + std::to_string(frame) + ": " + std::to_string(played) +
           " of the " + std::to_string(announced) + " samples per channel the header announces " +
           what + "; --allow-short accepts such a stream";
}
