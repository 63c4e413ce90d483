/* decode: writes one playback pass of a ZEB stream to standard output as
 * interleaved 16-bit little-endian samples.
 *
 *     decode FILE.zeb > samples.raw
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <zeb/zeb.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#define RUN_FRAMES 4096

static int fail(const char* what, const char* why)
{
    fprintf(stderr, "decode: %s: %s\n", what, why);
    return 1;
}

/* The stream's reason, or the system's where the file itself failed. */
static const char* reason(zeb_status status)
{
    if ((status == ZEB_ERROR_OPEN || status == ZEB_ERROR_READ) && errno != 0)
        return strerror(errno);
    return zeb_status_text(status);
}

int main(int argc, char** argv)
{
    static int16_t samples[RUN_FRAMES * ZEB_MAX_CHANNELS];
    static unsigned char bytes[2 * RUN_FRAMES * ZEB_MAX_CHANNELS];
    zeb_stream* stream = NULL;
    zeb_status status;
    uint32_t channels;

    if (argc != 2)
        return fail("usage", "decode FILE.zeb");
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    errno = 0;
    status = zeb_stream_open_path(argv[1], NULL, &stream);
    if (status != ZEB_OK)
        return fail(argv[1], reason(status));
    channels = zeb_stream_info(stream).channels;

    /* Runs of sample frames until the pass ends; the last one is short. */
    do {
        uint32_t got = 0;
        size_t i;
        errno = 0;
        status = zeb_stream_read(stream, samples, RUN_FRAMES, &got);
        for (i = 0; i < (size_t)got * channels; ++i) {
            const unsigned value = (unsigned)(samples[i] < 0 ? samples[i] + 65536 : samples[i]);
            bytes[2 * i] = (unsigned char)(value & 0xff);
            bytes[2 * i + 1] = (unsigned char)(value >> 8);
        }
        if (fwrite(bytes, 2 * channels, got, stdout) != got) {
            zeb_stream_close(stream);
            return fail("standard output", "cannot write");
        }
    } while (status == ZEB_OK);
    zeb_stream_close(stream);
    if (status != ZEB_END)
        return fail(argv[1], reason(status));
    if (fflush(stdout) != 0)
        return fail("standard output", "cannot write");
    return 0;
}
