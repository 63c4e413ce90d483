// The sources a stream reads (a descriptor, a memory buffer, the caller's
// callbacks) and opening one: the probe, the block, the length settled.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "libzeb/common/frame_slots.h"
#include "libzeb/common/probe.h"
#include "libzeb/stream/stream.h"

#if defined(_WIN32) && !defined(O_BINARY)
#define O_BINARY _O_BINARY
#endif

namespace
{

constexpr uint64_t NO_LIMIT = UINT64_MAX;
constexpr unsigned KNOWN_FLAGS = ZEB_OPEN_SEEKABLE | ZEB_OPEN_FIXED_SIZE;

// ---- The built-in sources. Their user pointer is the stream itself.

// A failure's errno is kept in the stream too: the public calls give it
// back on their way out, whatever ran in between.
int64_t fd_read(void* user, void* buffer, size_t size)
{
    zeb_stream* stream = static_cast<zeb_stream*>(user);
    for (;;) {
        const ssize_t got = ::read(stream->fd, buffer, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            stream->fd_errno = errno;
        return got;
    }
}

int fd_seek(void* user, uint64_t offset)
{
    zeb_stream* stream = static_cast<zeb_stream*>(user);
    const off_t to = static_cast<off_t>(offset);
    if (to < 0 || static_cast<uint64_t>(to) != offset) {
        stream->fd_errno = EOVERFLOW;
        return -1;
    }
    if (lseek(stream->fd, to, SEEK_SET) == to)
        return 0;
    stream->fd_errno = errno;
    return -1;
}

int64_t memory_read(void* user, void* buffer, size_t size)
{
    zeb_stream* stream = static_cast<zeb_stream*>(user);
    const size_t take = std::min(size, stream->memory_size - stream->memory_pos);
    if (take > 0)
        std::memcpy(buffer, stream->memory + stream->memory_pos, take);
    stream->memory_pos += take;
    return static_cast<int64_t>(take);
}

int memory_seek(void* user, uint64_t offset)
{
    zeb_stream* stream = static_cast<zeb_stream*>(user);
    stream->memory_pos = static_cast<size_t>(std::min<uint64_t>(offset, stream->memory_size));
    return 0;
}

// ---- The block

size_t align_up(size_t offset, size_t alignment)
{
    return (offset + alignment - 1) / alignment * alignment;
}

// Block layout: zeb_stream | frame | pcm, the samples aligned for int16_t;
// the whole a multiple of the strictest alignment, so a caller may put
// its own record after it.
size_t pcm_offset(uint32_t channels)
{
    return align_up(sizeof(zeb_stream) + max_frame_size(channels), alignof(int16_t));
}

// ---- Opening

// Probes `probing` (a stream record on the caller's stack, its source set
// up), settles its length and on success moves it into its block: the
// caller's, or one of its own.
zeb_status finish_open(zeb_stream* probing, const OpenRequest& request, zeb_stream** out)
{
    probing->seen_end = probing->size > 0 ? static_cast<uint64_t>(probing->size) : 0;
    if ((request.flags & ZEB_OPEN_FIXED_SIZE) && probing->size >= 0)
        probing->limit = static_cast<uint64_t>(probing->size);
    uint8_t probe[PROBE_BYTES];
    const int64_t got = stream_read_fully(probing, probe, PROBE_BYTES);
    if (got < 0)
        return ZEB_ERROR_READ;
    if (got < static_cast<int64_t>(PROBE_BYTES) || probe_stream(probe, &probing->info) == 0)
        return ZEB_ERROR_NOT_ZEB;
    const uint32_t channels = probing->info.channels;
    if (request.probed)
        *request.probed = {channels, probing->info.sample_rate, probing->info.samples_per_channel};
    if (channels > MAX_CHANNELS)
        return ZEB_ERROR_CHANNELS;

    const size_t bytes = stream_block_size(channels);
    void* block = request.block;
    if (block && request.block_bytes < bytes)
        return ZEB_ERROR_MEMORY;
    if (!block && !(block = std::malloc(bytes)))
        return ZEB_ERROR_MEMORY;
    zeb_stream* stream = new (block) zeb_stream(*probing);
    stream->owns_block = !request.block;
    if (stream->user == probing)
        stream->user = stream;
    stream->frame = static_cast<uint8_t*>(block) + sizeof(zeb_stream);
    stream->pcm = reinterpret_cast<int16_t*>(static_cast<uint8_t*>(block) + pcm_offset(channels));
    // A source that cannot seek has given the first frame's header to the
    // probe already; the first frame's read takes it from here.
    if (!stream->io.seek) {
        std::memcpy(stream->held, probe + STREAM_HEADER_BYTES, sizeof stream->held);
        stream->holding = true;
    }
    // The length is settled with the stream in its block: the last frame is
    // read as a pass would read it, into the stream's own frame.
    if (!stream_settle_length(stream)) {
        probing->fd_errno = stream->fd_errno;
        stream_close_block(stream);
        return ZEB_ERROR_READ;
    }
    *out = stream;
    return ZEB_OK;
}

// The caller's callbacks as this library knows them: the members its
// struct_size covers, the others null.
bool copy_callbacks(const zeb_callbacks* from, zeb_callbacks* to)
{
    constexpr size_t first_layout = offsetof(zeb_callbacks, size) + sizeof from->size;
    if (!from || from->struct_size < first_layout)
        return false;
    *to = {};
    std::memcpy(to, from, std::min(from->struct_size, sizeof *to));
    to->struct_size = sizeof *to;
    return true;
}

zeb_stream new_record(const zeb_callbacks& io, void* user)
{
    zeb_stream record{};
    record.io = io;
    record.user = user;
    record.fd = -1;
    record.size = -1;
    record.limit = NO_LIMIT;
    return record;
}

// The longest stream the format holds: every frame it can count full.
constexpr uint64_t longest_stream(uint32_t channels)
{
    return frame_offset(channels, (uint64_t{UINT32_MAX} + FRAME_SAMPLES - 1) / FRAME_SAMPLES);
}

void close_keeping_errno(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
}

int open_path_fd(const char* path)
{
#if defined(_WIN32)
    return open(path, O_RDONLY | O_BINARY);
#else
    // Without O_NONBLOCK, opening a FIFO waits for a writer. Reads should
    // wait for data, though, so the flag goes once the file is open.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
            close_keeping_errno(fd);
            return -1;
        }
    }
    return fd;
#endif
}

} // namespace

bool read_open_options(const zeb_open_options* options, OpenRequest* request)
{
    *request = {};
    if (!options)
        return true;
    constexpr size_t first_layout = offsetof(zeb_open_options, block_bytes) + sizeof(size_t);
    if (options->struct_size < first_layout || (options->flags & ~KNOWN_FLAGS) != 0)
        return false;
    if (options->block &&
        reinterpret_cast<uintptr_t>(options->block) % alignof(std::max_align_t) != 0)
        return false;
    *request = {options->flags, options->block, options->block_bytes, nullptr};
    if (options->struct_size >= offsetof(zeb_open_options, probed) + sizeof(zeb_info*))
        request->probed = options->probed;
    return true;
}

size_t stream_block_size(uint32_t channels)
{
    return align_up(pcm_offset(channels) + sizeof(int16_t) * FRAME_SAMPLES * channels,
                    alignof(std::max_align_t));
}

zeb_status stream_status(const zeb_stream* stream, zeb_status status)
{
    if (status == ZEB_ERROR_READ && stream->fd >= 0 && stream->fd_errno != 0)
        errno = stream->fd_errno;
    return status;
}

zeb_status stream_open_callbacks(const zeb_callbacks* callbacks, void* user,
                                 const OpenRequest& request, zeb_stream** stream)
{
    zeb_callbacks io{};
    if (!copy_callbacks(callbacks, &io) || !io.read)
        return ZEB_ERROR_ARGUMENT;
    if ((request.flags & ZEB_OPEN_SEEKABLE) && !io.seek)
        return ZEB_ERROR_SEEK;
    zeb_stream probing = new_record(io, user);
    if (io.size) {
        // A length no stream can have is no length, and trusted it would
        // size what the pass reads.
        const int64_t size = io.size(user);
        if (size < -1 || (size > 0 && static_cast<uint64_t>(size) > longest_stream(MAX_CHANNELS)))
            return ZEB_ERROR_READ;
        probing.size = size;
        probing.told_size = size >= 0;
    }
    return finish_open(&probing, request, stream);
}

zeb_status stream_open_memory(const void* bytes, size_t size, const OpenRequest& request,
                              zeb_stream** stream)
{
    if (!bytes && size > 0)
        return ZEB_ERROR_ARGUMENT;
    const zeb_callbacks io = {sizeof(zeb_callbacks), memory_read, memory_seek, nullptr};
    zeb_stream probing = new_record(io, nullptr);
    probing.user = &probing;
    probing.memory = static_cast<const uint8_t*>(bytes);
    probing.memory_size = size;
    probing.size = static_cast<int64_t>(size);
    return finish_open(&probing, request, stream);
}

zeb_status stream_open_fd(int fd, const OpenRequest& request, zeb_stream** stream)
{
    struct stat st {
    };
    if (fstat(fd, &st) != 0)
        return ZEB_ERROR_READ;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return ZEB_ERROR_READ;
    }
    // Only a regular file has a length and places to seek to, and only
    // from its start: one that was handed over partly read (a shell's
    // standard input after another program took its part) holds the
    // stream from where it stands, and is read front to back like a pipe.
    const bool regular = S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) == 0;
    if ((request.flags & ZEB_OPEN_SEEKABLE) && !regular)
        return ZEB_ERROR_SEEK;
    const zeb_callbacks io = {sizeof(zeb_callbacks), fd_read, regular ? fd_seek : nullptr, nullptr};
    zeb_stream probing = new_record(io, nullptr);
    probing.user = &probing;
    probing.fd = fd;
    probing.size = regular ? static_cast<int64_t>(st.st_size) : -1;
    return stream_status(&probing, finish_open(&probing, request, stream));
}

zeb_status stream_open_path(const char* path, const OpenRequest& request, zeb_stream** stream)
{
    const int fd = open_path_fd(path);
    if (fd < 0) {
        // A folder is a folder everywhere, also where open refuses it
        // (Windows says EACCES) rather than opening it for fstat to tell.
        const int saved = errno;
        struct stat st {
        };
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return ZEB_ERROR_READ;
        }
        errno = saved;
        return ZEB_ERROR_OPEN;
    }
    const zeb_status status = stream_open_fd(fd, request, stream);
    if (status != ZEB_OK)
        close_keeping_errno(fd);
    else
        (*stream)->owns_fd = true;
    return status;
}

void stream_close_block(zeb_stream* stream)
{
    const bool owns_block = stream->owns_block;
    stream->~zeb_stream();
    if (owns_block)
        std::free(stream);
}

void stream_close(zeb_stream* stream)
{
    if (stream->owns_fd)
        close(stream->fd);
    stream_close_block(stream);
}
