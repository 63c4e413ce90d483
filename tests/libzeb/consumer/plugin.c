/* A shared object with libzeb inside or beside it, loaded with dlopen by
 * the tests: libzeb must stay position-independent for either to link. It
 * encodes a short tone in memory and decodes it again. */
#include <zeb/zeb.h>

#if defined(__GNUC__)
#define PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define PLUGIN_EXPORT
#endif

/* The sample frames that come back, or -1. */
PLUGIN_EXPORT long zeb_plugin_round_trip(unsigned frames);

long zeb_plugin_round_trip(unsigned frames)
{
    static int16_t samples[2 * 3 * ZEB_FRAME_SAMPLES];
    zeb_encoder* encoder = NULL;
    zeb_stream* stream = NULL;
    const uint8_t* bytes;
    size_t size = 0;
    uint32_t got = 0;
    unsigned i;
    long result = -1;
    zeb_encoder_options options;

    zeb_encoder_options_init(&options);
    options.level = ZEB_LEVEL_FAST;
    options.threads = 1;
    if (frames > 3 * ZEB_FRAME_SAMPLES)
        return -1;
    for (i = 0; i < 2 * frames; ++i)
        samples[i] = (int16_t)((i * 37) % 2000 - 1000);
    if (zeb_encoder_open(2, 22050, &options, NULL, NULL, &encoder) != ZEB_OK)
        return -1;
    if (zeb_encoder_push(encoder, samples, frames) == ZEB_OK &&
        zeb_encoder_finish(encoder) == ZEB_OK) {
        bytes = zeb_encoder_bytes(encoder, &size);
        if (zeb_stream_open_memory(bytes, size, NULL, &stream) == ZEB_OK) {
            if (zeb_stream_read(stream, samples, 3 * ZEB_FRAME_SAMPLES, &got) == ZEB_END)
                result = (long)got;
            zeb_stream_close(stream);
        }
    }
    zeb_encoder_close(encoder);
    return result;
}
