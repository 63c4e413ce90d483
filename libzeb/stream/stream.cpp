#include "libzeb/stream/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "libzeb/common/caught.h"
#include "libzeb/common/frame_slots.h"
#include "libzeb/common/probe.h"
#include "libzeb/common/work_pool.h"
#include "libzeb/decode/frame_decoder.h"
#include "libzeb/decode/parallel_decode.h"

#if defined(_WIN32) && !defined(O_BINARY)
#define O_BINARY _O_BINARY
#endif

namespace
{

constexpr uint64_t NO_LIMIT = UINT64_MAX;

// ---- The built-in sources: a descriptor and a memory buffer. Their user
// pointer is the stream itself.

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

// ---- Reading

// Reads until `size` bytes are in or the source ends; returns the count,
// or -1 when the source fails. A count the source could not have given
// (more than asked, or negative) is a failure too: trusted, it would move
// the next read outside the buffer.
int64_t read_fully(zeb_stream* stream, uint8_t* into, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const int64_t got = stream->io.read(stream->user, into + done, size - done);
        if (got < 0 || static_cast<uint64_t>(got) > size - done)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    stream->source_pos += done;
    stream->seen_end = std::max(stream->seen_end, stream->source_pos);
    return static_cast<int64_t>(done);
}

// Reads up to `want` bytes from `offset` of the stream, none at or past its
// limit. A source that cannot seek only goes on where it stands (after the
// probe: the first frame's header, which the probe kept); elsewhere it has
// nothing more to give. Returns the count, or -1 when the source fails.
int64_t read_at(zeb_stream* stream, uint64_t offset, uint8_t* into, size_t want)
{
    if (offset >= stream->limit)
        return 0;
    want = static_cast<size_t>(std::min<uint64_t>(want, stream->limit - offset));
    size_t held = 0;
    if (stream->holding && offset == STREAM_HEADER_BYTES && stream->source_pos == PROBE_BYTES) {
        held = std::min(want, sizeof stream->held);
        std::memcpy(into, stream->held, held);
        stream->holding = false;
        offset += held;
    }
    if (stream->source_pos != offset) {
        if (!stream->io.seek)
            return static_cast<int64_t>(held);
        // Past the length a caller's source gave (or has shown since) there
        // is nothing to read, and the source may rightly refuse to go there.
        // A file may have grown since its size was taken; seeking past its
        // end is harmless, so it is asked.
        if (stream->told_size && offset > stream->seen_end)
            return static_cast<int64_t>(held);
        if (stream->io.seek(stream->user, offset) != 0)
            return -1;
        stream->source_pos = offset;
    }
    const int64_t got = read_fully(stream, into + held, want - held);
    return got < 0 ? -1 : got + static_cast<int64_t>(held);
}

void drop_samples(zeb_stream* stream)
{
    stream->pcm_cursor = 0;
    stream->pcm_frames = 0;
}

// Reads and decodes the next frame of the pass into `samples`. A frame
// that is missing, short or refused ends the pass, like a source that
// fails. After a sample seek the frame's first `skip` sample frames are
// not the pass's: *first says where the pass goes on in `samples` (the
// caller moves or skips them), and a frame that ends before it ends the
// pass where the frame ends.
zeb_status decode_next(zeb_stream* stream, int16_t* samples, uint32_t* frame_samples,
                       uint32_t* first)
{
    *frame_samples = 0;
    *first = 0;
    if (stream->ended)
        return ZEB_END;
    const uint32_t channels = stream->info.channels;
    const uint32_t skip = stream->skip;
    stream->skip = 0;
    const int64_t got = read_at(stream, frame_offset(channels, stream->next_frame), stream->frame,
                                max_frame_size(channels));
    if (got < 0) {
        stream->ended = true;
        return ZEB_ERROR_READ;
    }
    uint32_t n = 0;
    decode_frame(stream->frame, static_cast<uint32_t>(got), &stream->info, samples, &n);
    if (n > 0 && n <= skip)
        stream->position = uint64_t{stream->next_frame} * FRAME_SAMPLES + n;
    if (n <= skip) {
        stream->ended = true;
        return ZEB_END;
    }
    stream->position = uint64_t{stream->next_frame} * FRAME_SAMPLES + n;
    ++stream->next_frame;
    *frame_samples = n;
    *first = skip;
    return ZEB_OK;
}

// ---- Opening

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

size_t block_size(uint32_t channels)
{
    return align_up(pcm_offset(channels) + sizeof(int16_t) * FRAME_SAMPLES * channels,
                    alignof(std::max_align_t));
}

// What an open was asked for, checked: the members the caller's
// struct_size covers, the others absent.
struct OpenRequest {
    unsigned flags;
    void* block;
    size_t block_bytes;
    zeb_info* probed;
};

constexpr unsigned KNOWN_FLAGS = ZEB_OPEN_SEEKABLE | ZEB_OPEN_FIXED_SIZE;

bool read_options(const zeb_open_options* options, OpenRequest* request)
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

// Probes `probing` (a stream record on the caller's stack, its source set
// up) and on success moves it into its block: the caller's, or one of its
// own.
zeb_status finish_open(zeb_stream* probing, const OpenRequest& request, zeb_stream** out)
{
    probing->seen_end = probing->size > 0 ? static_cast<uint64_t>(probing->size) : 0;
    if ((request.flags & ZEB_OPEN_FIXED_SIZE) && probing->size >= 0)
        probing->limit = static_cast<uint64_t>(probing->size);
    uint8_t probe[PROBE_BYTES];
    const int64_t got = read_fully(probing, probe, PROBE_BYTES);
    if (got < 0)
        return ZEB_ERROR_READ;
    if (got < static_cast<int64_t>(PROBE_BYTES) || probe_stream(probe, &probing->info) == 0)
        return ZEB_ERROR_NOT_ZEB;
    const uint32_t channels = probing->info.channels;
    if (request.probed)
        *request.probed = {channels, probing->info.sample_rate, probing->info.samples_per_channel};
    if (channels > MAX_CHANNELS)
        return ZEB_ERROR_CHANNELS;

    const size_t bytes = block_size(channels);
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

// errno as the source last left it, for a stream over a descriptor.
zeb_status with_errno(const zeb_stream* stream, zeb_status status)
{
    if (status == ZEB_ERROR_READ && stream->fd >= 0 && stream->fd_errno != 0)
        errno = stream->fd_errno;
    return status;
}

zeb_status open_callbacks(const zeb_callbacks* callbacks, void* user, const OpenRequest& request,
                          zeb_stream** stream)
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

// Opens over a descriptor that the stream does not own. errno is as the
// failing call left it.
zeb_status open_descriptor(int fd, const OpenRequest& request, zeb_stream** stream)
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
    return with_errno(&probing, finish_open(&probing, request, stream));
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

// Every open starts alike: *stream null, the options read.
bool begin_open(const zeb_open_options* options, zeb_stream** stream, OpenRequest* request)
{
    if (!stream)
        return false;
    *stream = nullptr;
    return read_options(options, request);
}

} // namespace

size_t zeb_stream_block_bytes(uint32_t channels)
{
    if (channels > MAX_CHANNELS)
        return 0;
    return block_size(channels == 0 ? MAX_CHANNELS : channels);
}

zeb_status zeb_stream_open_callbacks(const zeb_callbacks* callbacks, void* user,
                                     const zeb_open_options* options, zeb_stream** stream)
{
    OpenRequest request;
    if (!begin_open(options, stream, &request))
        return ZEB_ERROR_ARGUMENT;
    return open_callbacks(callbacks, user, request, stream);
}

zeb_status zeb_stream_open_memory(const void* bytes, size_t size, const zeb_open_options* options,
                                  zeb_stream** stream)
{
    OpenRequest request;
    if (!begin_open(options, stream, &request) || (!bytes && size > 0))
        return ZEB_ERROR_ARGUMENT;
    const zeb_callbacks io = {sizeof(zeb_callbacks), memory_read, memory_seek, nullptr};
    zeb_stream probing = new_record(io, nullptr);
    probing.user = &probing;
    probing.memory = static_cast<const uint8_t*>(bytes);
    probing.memory_size = size;
    probing.size = static_cast<int64_t>(size);
    return finish_open(&probing, request, stream);
}

zeb_status zeb_stream_open_fd(int fd, const zeb_open_options* options, zeb_stream** stream)
{
    OpenRequest request;
    if (!begin_open(options, stream, &request) || fd < 0)
        return ZEB_ERROR_ARGUMENT;
    return open_descriptor(fd, request, stream);
}

zeb_status zeb_stream_open_path(const char* path, const zeb_open_options* options,
                                zeb_stream** stream)
{
    OpenRequest request;
    if (!begin_open(options, stream, &request) || !path)
        return ZEB_ERROR_ARGUMENT;
    const int fd = open_path_fd(path);
    if (fd < 0)
        return ZEB_ERROR_OPEN;
    const zeb_status status = open_descriptor(fd, request, stream);
    if (status != ZEB_OK)
        close_keeping_errno(fd);
    else
        (*stream)->owns_fd = true;
    return status;
}

void zeb_stream_close(zeb_stream* stream)
{
    if (!stream)
        return;
    if (stream->owns_fd)
        close(stream->fd);
    const bool owns_block = stream->owns_block;
    stream->~zeb_stream();
    if (owns_block)
        std::free(stream);
}

zeb_info zeb_stream_info(const zeb_stream* stream)
{
    if (!stream)
        return {0, 0, 0};
    return {stream->info.channels, stream->info.sample_rate, stream->info.samples_per_channel};
}

int zeb_stream_can_seek(const zeb_stream* stream)
{
    return stream && stream->io.seek != nullptr;
}

int64_t zeb_stream_size(const zeb_stream* stream)
{
    return stream ? stream->size : -1;
}

uint64_t zeb_stream_frame_slots(const zeb_stream* stream)
{
    return !stream || stream->size < 0 ? 0 : frame_slots(stream->info.channels, stream->size);
}

uint64_t zeb_stream_position(const zeb_stream* stream)
{
    if (!stream)
        return 0;
    return stream->position - (stream->pcm_frames - stream->pcm_cursor);
}

zeb_status zeb_stream_next_frame(zeb_stream* stream, int16_t* samples, uint32_t* frame_samples)
{
    if (frame_samples)
        *frame_samples = 0;
    if (!stream || !samples || !frame_samples)
        return ZEB_ERROR_ARGUMENT;
    drop_samples(stream);
    uint32_t first = 0;
    const zeb_status status = decode_next(stream, samples, frame_samples, &first);
    if (first > 0) {
        const uint32_t channels = stream->info.channels;
        std::memmove(samples, samples + size_t{first} * channels,
                     sizeof(int16_t) * (*frame_samples - first) * channels);
        *frame_samples -= first;
    }
    return with_errno(stream, status);
}

zeb_status zeb_stream_read(zeb_stream* stream, int16_t* samples, uint32_t count, uint32_t* got)
{
    if (got)
        *got = 0;
    if (!stream || (!samples && count > 0) || !got)
        return ZEB_ERROR_ARGUMENT;
    const uint32_t channels = stream->info.channels;
    while (*got < count) {
        if (stream->pcm_cursor == stream->pcm_frames) {
            drop_samples(stream);
            const zeb_status status =
                decode_next(stream, stream->pcm, &stream->pcm_frames, &stream->pcm_cursor);
            if (status != ZEB_OK)
                return with_errno(stream, status);
        }
        const uint32_t take = std::min(stream->pcm_frames - stream->pcm_cursor, count - *got);
        std::memcpy(samples + static_cast<size_t>(*got) * channels,
                    stream->pcm + static_cast<size_t>(stream->pcm_cursor) * channels,
                    sizeof(int16_t) * take * channels);
        stream->pcm_cursor += take;
        *got += take;
    }
    return ZEB_OK;
}

zeb_status zeb_stream_seek(zeb_stream* stream, uint32_t frame)
{
    if (!stream)
        return ZEB_ERROR_ARGUMENT;
    if (!stream->io.seek)
        return ZEB_ERROR_SEEK;
    drop_samples(stream);
    stream->next_frame = frame;
    stream->skip = 0;
    stream->position = uint64_t{frame} * FRAME_SAMPLES;
    stream->ended = false;
    return ZEB_OK;
}

zeb_status zeb_stream_seek_sample(zeb_stream* stream, uint64_t sample_frame)
{
    if (!stream)
        return ZEB_ERROR_ARGUMENT;
    if (!stream->io.seek)
        return ZEB_ERROR_SEEK;
    drop_samples(stream);
    uint64_t frame = sample_frame / FRAME_SAMPLES;
    uint32_t skip = static_cast<uint32_t>(sample_frame % FRAME_SAMPLES);
    // Past the last slot of a source of known length: the whole last frame
    // is passed over, so the pass ends where that frame does.
    const uint64_t slots = zeb_stream_frame_slots(stream);
    if (slots > 0 && frame >= slots) {
        frame = slots - 1;
        skip = FRAME_SAMPLES;
    }
    stream->position = sample_frame;
    stream->ended = frame > UINT32_MAX;
    stream->next_frame = static_cast<uint32_t>(std::min<uint64_t>(frame, UINT32_MAX));
    stream->skip = skip;
    return ZEB_OK;
}

bool stream_read_slots(zeb_stream* stream, uint32_t count, std::vector<uint8_t>* bytes)
{
    if (stream->ended) {
        bytes->clear();
        return true;
    }
    const uint32_t channels = stream->info.channels;
    bytes->resize(size_t{max_frame_size(channels)} * count);
    const int64_t got =
        read_at(stream, frame_offset(channels, stream->next_frame), bytes->data(), bytes->size());
    if (got < 0) {
        stream->ended = true;
        bytes->clear();
        return false;
    }
    bytes->resize(static_cast<size_t>(got));
    return true;
}

uint32_t stream_skip_decoded(zeb_stream* stream, const uint32_t* frame_samples, uint32_t count)
{
    drop_samples(stream);
    const uint32_t frames = stream->ended ? 0 : frames_in_pass(frame_samples, count);
    if (frames > 0)
        stream->position =
            uint64_t{stream->next_frame + frames - 1} * FRAME_SAMPLES + frame_samples[frames - 1];
    stream->next_frame += frames;
    if (frames < count)
        stream->ended = true;
    return frames;
}

bool stream_measure_pass(zeb_stream* stream, uint32_t* frames, uint64_t* samples)
{
    *frames = 0;
    *samples = 0;
    if (!stream->io.seek || stream->size < 0)
        return false;
    const uint32_t channels = stream->info.channels;
    const uint64_t end = std::min<uint64_t>(stream->limit, static_cast<uint64_t>(stream->size));
    for (uint64_t k = 0;; ++k) {
        const uint64_t offset = frame_offset(channels, k);
        if (offset >= end)
            return true;
        uint8_t header[FRAME_HEADER_BYTES];
        const int64_t got = read_at(stream, offset, header, sizeof header);
        if (got < 0)
            return false;
        // Cut shorter than a header: no frame fits, whatever these bytes say.
        const uint64_t slot = std::min<uint64_t>(max_frame_size(channels), end - offset);
        const uint32_t yield = got == sizeof header
                                   ? frame_yield(header, static_cast<uint32_t>(slot), &stream->info)
                                   : 0;
        if (yield == 0)
            return true;
        ++*frames;
        *samples += yield;
    }
}

zeb_status zeb_stream_pass_length(zeb_stream* stream, uint64_t* samples_per_channel)
{
    if (samples_per_channel)
        *samples_per_channel = 0;
    if (!stream || !samples_per_channel)
        return ZEB_ERROR_ARGUMENT;
    if (!stream->io.seek || stream->size < 0)
        return ZEB_ERROR_SEEK;
    uint32_t frames = 0;
    return with_errno(stream, stream_measure_pass(stream, &frames, samples_per_channel)
                                  ? ZEB_OK
                                  : ZEB_ERROR_READ);
}

zeb_status zeb_stream_source_end(zeb_stream* stream, uint64_t* end)
{
    if (end)
        *end = 0;
    if (!stream || !end)
        return ZEB_ERROR_ARGUMENT;
    return with_errno(stream, stream_find_end(stream, end) ? ZEB_OK : ZEB_ERROR_READ);
}

bool stream_find_end(zeb_stream* stream, uint64_t* end)
{
    if (stream->size >= 0) {
        *end = std::min<uint64_t>(stream->limit, static_cast<uint64_t>(stream->size));
        return true;
    }
    // What is read here is not the pass's: it ends.
    stream->ended = true;
    drop_samples(stream);
    stream->holding = false;
    uint8_t buffer[65536];
    for (;;) {
        const int64_t got = read_fully(stream, buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got < static_cast<int64_t>(sizeof buffer))
            break;
    }
    *end = stream->source_pos;
    return true;
}

namespace
{

// Frames per thread in one block of bulk decoding, and a bound on the
// block's samples.
constexpr uint32_t BLOCK_FRAMES_PER_THREAD = 8;
// Frames a block holds for each thread in use, while the blocks grow:
// measured against cp's time for the same WAV, the fewer the better while
// one decoding thread keeps up with the writes (4 beat 8 and 16, and 2
// gained nothing more).
constexpr uint32_t GROWING_FRAMES_PER_THREAD = 4;
constexpr size_t BLOCK_PCM_BYTES = size_t{16} << 20;

// Hands the first `frames` decoded slots of a block to `write`; whole
// frames lie back to back, so each run of them is one call, up to the
// block size the header promises.
constexpr uint32_t WRITE_FRAMES = ZEB_DECODE_BLOCK_FRAMES / FRAME_SAMPLES;
static_assert(WRITE_FRAMES * FRAME_SAMPLES == ZEB_DECODE_BLOCK_FRAMES,
              "a callback's block is whole frames");

bool write_slots(const int16_t* pcm, const uint32_t* frame_samples, uint32_t frames,
                 uint32_t channels, zeb_samples_fn write, void* user)
{
    const size_t frame_values = size_t{FRAME_SAMPLES} * channels;
    for (uint32_t first = 0; first < frames;) {
        uint32_t end = first;
        size_t samples = 0;
        while (end < frames && end - first < WRITE_FRAMES) {
            samples += frame_samples[end];
            if (frame_samples[end++] < FRAME_SAMPLES)
                break;
        }
        if (write(user, pcm + first * frame_values, samples) != 0)
            return false;
        first = end;
    }
    return true;
}

// A block of frame slots on its way through bulk decoding.
struct Block {
    std::vector<uint8_t> bytes;
    std::vector<int16_t> pcm;
    std::vector<uint32_t> frame_samples;
    uint32_t count; // slots asked for
};

// Reads the next `count` slots of the pass and hands them to the pool;
// false when the source fails. The samples take room only for the slots
// read, so a short stream costs no more than it holds.
bool read_block(zeb_stream* stream, uint32_t count, DecodePool* pool, Block* block)
{
    block->count = count;
    if (!stream_read_slots(stream, count, &block->bytes))
        return false;
    const size_t slot_bytes = max_frame_size(stream->info.channels);
    const size_t slots = (block->bytes.size() + slot_bytes - 1) / slot_bytes;
    block->pcm.resize(slots * FRAME_SAMPLES * stream->info.channels);
    // Slots past the end of the source yield no samples: the pass ends.
    block->frame_samples.assign(count, 0);
    decode_pool_start(pool, &stream->info, block->bytes.data(), block->bytes.size(),
                      static_cast<uint32_t>(slots), block->pcm.data(), block->frame_samples.data());
    return true;
}

// Blocks go through two buffers: while the pool's threads decode one, the
// caller hands the one before to `write`, so decoding hides behind the
// writing. A block is a few frames for each thread the pool has shown a
// need for: small while decoding keeps up, so the samples are still in a
// cache when the caller's write copies them, and longer as threads are
// added. With no threads to share the decoding, the caller decodes a small
// block and writes it at once.
zeb_status decode_blocks(zeb_stream* stream, uint32_t threads, zeb_samples_fn write, void* user)
{
    const uint32_t channels = stream->info.channels;
    const size_t frame_values = size_t{FRAME_SAMPLES} * channels;
    uint64_t most =
        std::min<size_t>(size_t{threads} * BLOCK_FRAMES_PER_THREAD,
                         std::max<size_t>(BLOCK_FRAMES_PER_THREAD,
                                          BLOCK_PCM_BYTES / (frame_values * sizeof(int16_t))));
    // No block longer than the source: memory follows the stream, not the
    // thread count. The slot after the last still tells that the pass ends.
    if (const uint64_t slots = zeb_stream_frame_slots(stream); slots > 0)
        most = std::min<uint64_t>(
            most, std::max<uint64_t>(slots - std::min<uint64_t>(slots, stream->next_frame), 1));
    std::unique_ptr<DecodePool, void (*)(DecodePool*)> pool(decode_pool_create(threads),
                                                            decode_pool_destroy);
    const auto block_frames = [&] {
        const uint64_t wanted =
            uint64_t{GROWING_FRAMES_PER_THREAD} * (decode_pool_threads(pool.get()) + 1);
        return static_cast<uint32_t>(std::min(most, wanted));
    };
    Block blocks[2];
    Block* current = &blocks[0];
    Block* next = &blocks[1];
    if (!read_block(stream, block_frames(), pool.get(), current))
        return ZEB_ERROR_READ;
    decode_pool_wait(pool.get());
    uint32_t frames = stream_skip_decoded(stream, current->frame_samples.data(), current->count);
    const bool alone = threads <= 1;
    for (;;) {
        const bool goes_on = frames == current->count;
        bool written = true;
        if (alone)
            written = write_slots(current->pcm.data(), current->frame_samples.data(), frames,
                                  channels, write, user);
        const bool read =
            !goes_on || !written || read_block(stream, block_frames(), pool.get(), next);
        if (!alone) {
            written = write_slots(current->pcm.data(), current->frame_samples.data(), frames,
                                  channels, write, user);
            if (goes_on && read)
                decode_pool_wait(pool.get());
        }
        if (!written)
            return ZEB_ERROR_WRITE;
        if (!read)
            return ZEB_ERROR_READ;
        if (!goes_on)
            return ZEB_OK;
        frames = stream_skip_decoded(stream, next->frame_samples.data(), next->count);
        std::swap(current, next);
    }
}

} // namespace

zeb_status zeb_stream_decode_all(zeb_stream* stream, uint32_t threads, zeb_samples_fn write,
                                 void* user)
{
    if (!stream || !write || threads > ZEB_MAX_THREADS)
        return ZEB_ERROR_ARGUMENT;
    threads = pool_thread_count(threads);
    // A sample seek's first frame goes the way zeb_stream_read takes it.
    if (stream->skip > 0 && stream->pcm_cursor == stream->pcm_frames) {
        const zeb_status status =
            decode_next(stream, stream->pcm, &stream->pcm_frames, &stream->pcm_cursor);
        if (status == ZEB_END)
            return ZEB_OK;
        if (status != ZEB_OK)
            return with_errno(stream, status);
    }
    // What zeb_stream_read left of the current frame comes first.
    if (stream->pcm_cursor < stream->pcm_frames) {
        const uint32_t left = stream->pcm_frames - stream->pcm_cursor;
        const int16_t* rest =
            stream->pcm + static_cast<size_t>(stream->pcm_cursor) * stream->info.channels;
        drop_samples(stream);
        if (write(user, rest, left) != 0)
            return ZEB_ERROR_WRITE;
    }
    // Threads and blocks are the only memory taken after open; running out
    // of either is reported, not thrown at a C caller.
    ZEB_TRY
    {
        return with_errno(stream, decode_blocks(stream, threads, write, user));
    }
    ZEB_CATCH_ALL
    {
        return ZEB_ERROR_MEMORY;
    }
}
