// zeb.h's streams: the checks of every argument and the zero values of
// null handles, in front of the stream layer (libzeb/stream/).
#include <cstddef>

#include "libzeb/common/work_pool.h"
#include "libzeb/stream/stream.h"
#include "zeb/zeb.h"

// The first published layout of the options: struct_size is checked
// against it, so it may only grow.
static_assert(offsetof(zeb_open_options, struct_size) == 0 &&
              offsetof(zeb_open_options, block_bytes) ==
                  offsetof(zeb_open_options, block) + sizeof(void*));

namespace
{

// Every open starts alike: *stream null, the options read.
bool begin_open(const zeb_open_options* options, zeb_stream** stream, OpenRequest* request)
{
    // The handle is cleared before the options are looked at, so refused options leave the caller
    // with null and not with an uninitialised pointer. Only a null `stream` returns with nothing
    // written.
    if (!stream)
        return false;
    *stream = nullptr;
    return read_open_options(options, request);
}

} // namespace

size_t zeb_stream_block_bytes(uint32_t channels)
{
    // 0 stands for a count not known yet and gets the size for MAX_CHANNELS; a count above that
    // has no size, and 0 says so.
    if (channels > MAX_CHANNELS)
        return 0;
    return stream_block_size(channels == 0 ? MAX_CHANNELS : channels);
}

zeb_status zeb_stream_open_path(const char* path, const zeb_open_options* options,
                                zeb_stream** stream)
{
    OpenRequest request;
    // begin_open has to come first: were the path tested before it, a null path would skip the
    // call and leave *stream unset.
    if (!begin_open(options, stream, &request) || !path)
        return ZEB_ERROR_ARGUMENT;
    return stream_open_path(path, request, stream);
}

zeb_status zeb_stream_open_fd(int fd, const zeb_open_options* options, zeb_stream** stream)
{
    OpenRequest request;
    // Descriptor 0 is accepted; only negative ones are refused, and by then *stream is already
    // null.
    if (!begin_open(options, stream, &request) || fd < 0)
        return ZEB_ERROR_ARGUMENT;
    return stream_open_fd(fd, request, stream);
}

zeb_status zeb_stream_open_memory(const void* bytes, size_t size, const zeb_open_options* options,
                                  zeb_stream** stream)
{
    OpenRequest request;
    if (!begin_open(options, stream, &request))
        return ZEB_ERROR_ARGUMENT;
    return stream_open_memory(bytes, size, request, stream);
}

zeb_status zeb_stream_open_callbacks(const zeb_callbacks* callbacks, void* user,
                                     const zeb_open_options* options, zeb_stream** stream)
{
    OpenRequest request;
    if (!begin_open(options, stream, &request))
        return ZEB_ERROR_ARGUMENT;
    return stream_open_callbacks(callbacks, user, request, stream);
}

void zeb_stream_close(zeb_stream* stream)
{
    // Null is allowed, so a caller can close the handle of a refused open without testing it.
    if (stream)
        stream_close(stream);
}

zeb_info zeb_stream_info(const zeb_stream* stream)
{
    if (!stream)
        return {0, 0, 0};
    return {stream->info.channels, stream->info.sample_rate, stream->info.samples_per_channel};
}

int zeb_stream_can_seek(const zeb_stream* stream)
{
    // The answer depends only on whether a seek callback is present; nothing is tried on the
    // source.
    return stream && stream->io.seek != nullptr;
}

int64_t zeb_stream_size(const zeb_stream* stream)
{
    // A negative size means there is none to give, which is why zeb_stream_pass_length tests for
    // less than 0. An empty source's 0 stays distinct from it.
    return stream ? stream->size : -1;
}

uint64_t zeb_stream_frame_slots(const zeb_stream* stream)
{
    return stream ? stream_frame_slots(stream) : 0;
}

uint64_t zeb_stream_position(const zeb_stream* stream)
{
    return stream ? stream_position(stream) : 0;
}

zeb_status zeb_stream_pass_length(zeb_stream* stream, uint64_t* samples_per_channel)
{
    // The result is zeroed ahead of the argument check, so a null stream still leaves a defined 0
    // behind. The calls below with an output count keep the same order.
    if (samples_per_channel)
        *samples_per_channel = 0;
    if (!stream || !samples_per_channel)
        return ZEB_ERROR_ARGUMENT;
    // Measuring takes both a way to seek and a known size; lacking either, the call ends here
    // before the stream is touched.
    if (!stream->io.seek || stream->size < 0)
        return ZEB_ERROR_SEEK;
    uint32_t frames = 0;
    // The frame count is needed only to satisfy the call and is dropped.
    const bool read = stream_measure_pass(stream, &frames, samples_per_channel);
    return stream_status(stream, read ? ZEB_OK : ZEB_ERROR_READ);
}

zeb_status zeb_stream_source_end(zeb_stream* stream, uint64_t* end)
{
    if (end)
        *end = 0;
    if (!stream || !end)
        return ZEB_ERROR_ARGUMENT;
    // Neither a seek callback nor a known size is demanded here, unlike in zeb_stream_pass_length.
    return stream_status(stream, stream_find_end(stream, end) ? ZEB_OK : ZEB_ERROR_READ);
}

zeb_status zeb_stream_next_frame(zeb_stream* stream, int16_t* samples, uint32_t* frame_samples)
{
    if (frame_samples)
        *frame_samples = 0;
    if (!stream || !samples || !frame_samples)
        return ZEB_ERROR_ARGUMENT;
    return stream_status(stream, stream_next_frame(stream, samples, frame_samples));
}

zeb_status zeb_stream_read(zeb_stream* stream, int16_t* samples, uint32_t count, uint32_t* got)
{
    if (got)
        *got = 0;
    // A null buffer passes when `count` is 0, since nothing is to be stored in it; `got` is
    // required even then.
    if (!stream || (!samples && count > 0) || !got)
        return ZEB_ERROR_ARGUMENT;
    return stream_status(stream, stream_read(stream, samples, count, got));
}

zeb_status zeb_stream_seek(zeb_stream* stream, uint32_t frame)
{
    return stream ? stream_seek(stream, frame) : ZEB_ERROR_ARGUMENT;
}

zeb_status zeb_stream_seek_sample(zeb_stream* stream, uint64_t sample_frame)
{
    if (!stream)
        return ZEB_ERROR_ARGUMENT;
    return stream_status(stream, stream_seek_sample(stream, sample_frame));
}

zeb_status zeb_stream_decode_all(zeb_stream* stream, uint32_t threads, zeb_samples_fn write,
                                 void* user)
{
    // The limit is tested on the caller's own number, before pool_thread_count turns it into the
    // count to run with. `user` is handed on untested, so null is fine for a `write` that ignores
    // it.
    if (!stream || !write || threads > ZEB_MAX_THREADS)
        return ZEB_ERROR_ARGUMENT;
    return stream_status(stream,
                         stream_decode_all(stream, pool_thread_count(threads), write, user));
}
