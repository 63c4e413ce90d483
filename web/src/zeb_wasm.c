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

/* The layout's figures as the header computes them, for a macro that has
 * no symbol of its own. */
uint32_t zw_max_frame_bytes(uint32_t channels)
{
    return ZEB_MAX_FRAME_BYTES(channels);
}

/* Sample frames are 32-bit here, as the header counts them: a 64-bit
 * argument would reach JavaScript as a BigInt. */
zeb_status zw_stream_seek_sample(zeb_stream* stream, uint32_t sample_frame)
{
    return zeb_stream_seek_sample(stream, sample_frame);
}

uint32_t zw_stream_position(const zeb_stream* stream)
{
    const uint64_t position = zeb_stream_position(stream);
    return position > UINT32_MAX ? UINT32_MAX : (uint32_t)position;
}

/* The whole stream kept in memory; *encoder is left for zeb_encoder_bytes
 * and zeb_encoder_close. */
zeb_status zw_encode(const int16_t* samples, uint32_t sample_frames, uint32_t channels,
                     uint32_t sample_rate, uint32_t level, zeb_encoder** encoder)
{
    zeb_encoder_options options;
    zeb_encoder_options_init(&options);
    options.level = (zeb_level)level;
    options.threads = 1;
    options.samples_per_channel = sample_frames;
    zeb_status status = zeb_encoder_open(channels, sample_rate, &options, NULL, NULL, encoder);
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
