/* zeb_wasm.c: the few entry points zeb.mjs needs beyond zeb.h itself.
 *
 * WebAssembly hands a C struct back through memory, not as a value, and the
 * JavaScript side sees only numbers, so the calls that return structs or
 * fill several outputs get plain forms here. Everything else zeb.mjs calls
 * straight from zeb.h.
 */
#include <stdlib.h>

#include <zeb/zeb.h>

void* zw_alloc(size_t size)
{
    return malloc(size);
}

void zw_free(void* pointer)
{
    free(pointer);
}

/* channels, sample_rate, samples_per_channel at `out`. */
void zw_stream_info(const zeb_stream* stream, uint32_t* out)
{
    const zeb_info info = zeb_stream_info(stream);
    out[0] = info.channels;
    out[1] = info.sample_rate;
    out[2] = info.samples_per_channel;
}

/* Samples skipped per read on the way to a sample inside a frame: one
 * frame of the widest stream, so a seek costs one frame's decode at most. */
#define SKIP_FRAMES 1024
static int16_t skipped[SKIP_FRAMES * ZEB_MAX_CHANNELS];

/* Starts a new pass at `sample_frame`: the frame it lies in, then that
 * frame's samples before it read and dropped, so what follows is exactly
 * the straight decode from there. A sample beyond the pass ends it. */
zeb_status zw_stream_seek_sample(zeb_stream* stream, uint32_t sample_frame)
{
    zeb_status status = zeb_stream_seek(stream, sample_frame / ZEB_FRAME_SAMPLES);
    uint32_t left = sample_frame % ZEB_FRAME_SAMPLES;
    while (status == ZEB_OK && left > 0) {
        uint32_t got = 0;
        const uint32_t step = left < SKIP_FRAMES ? left : SKIP_FRAMES;
        status = zeb_stream_read(stream, skipped, step, &got);
        left -= got;
        if (got < step)
            break;
    }
    return status == ZEB_END ? ZEB_OK : status;
}

/* The whole stream kept in memory; *encoder is left for zeb_encoder_bytes
 * and zeb_encoder_close. */
zeb_status zw_encode(const int16_t* samples, uint32_t sample_frames, uint32_t channels,
                     uint32_t sample_rate, uint32_t level, zeb_encoder** encoder)
{
    zeb_status status = zeb_encoder_open(channels, sample_rate, (zeb_level)level, sample_frames,
                                         NULL, NULL, encoder);
    if (status == ZEB_OK)
        status = zeb_encoder_push(*encoder, samples, sample_frames);
    if (status == ZEB_OK)
        status = zeb_encoder_finish(*encoder);
    return status;
}

/* The size zeb_encoder_bytes gives, and its pointer at `bytes`. */
size_t zw_encoder_bytes(const zeb_encoder* encoder, const uint8_t** bytes)
{
    size_t size = 0;
    *bytes = zeb_encoder_bytes(encoder, &size);
    return size;
}
