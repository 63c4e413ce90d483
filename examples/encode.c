/* encode: reads interleaved 16-bit little-endian samples from standard
 * input and writes them to standard output as a ZEB stream.
 *
 *     encode CHANNELS RATE < samples.raw > out.zeb
 *
 * The stream is kept in memory until the input ends, so its header can
 * carry the length whatever the output is (a pipe cannot go back to it).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <zeb/zeb.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#define RUN_FRAMES 4096

static int fail(const char* what, const char* why)
{
    fprintf(stderr, "encode: %s: %s\n", what, why);
    return 1;
}

/* A whole decimal number from `low` to `high`, or 0. */
static unsigned long number(const char* text, unsigned long low, unsigned long high)
{
    char* end = NULL;
    unsigned long value;
    if (text[0] < '0' || text[0] > '9')
        return 0;
    errno = 0;
    value = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return 0;
    return value;
}

static int finish(zeb_encoder* encoder, zeb_status status)
{
    const uint8_t* stream;
    size_t size = 0;
    if (status == ZEB_OK)
        status = zeb_encoder_finish(encoder);
    if (status != ZEB_OK) {
        zeb_encoder_close(encoder);
        return fail("standard input", zeb_status_text(status));
    }
    stream = zeb_encoder_bytes(encoder, &size);
    if (fwrite(stream, 1, size, stdout) != size || fflush(stdout) != 0) {
        zeb_encoder_close(encoder);
        return fail("standard output", "cannot write");
    }
    zeb_encoder_close(encoder);
    return 0;
}

int main(int argc, char** argv)
{
    static unsigned char bytes[2 * RUN_FRAMES * ZEB_MAX_CHANNELS];
    static int16_t samples[RUN_FRAMES * ZEB_MAX_CHANNELS];
    zeb_encoder* encoder = NULL;
    zeb_status status = ZEB_OK;
    unsigned long channels, rate;
    size_t frame_bytes, held = 0, total = 0;

    if (argc != 3)
        return fail("usage", "encode CHANNELS RATE");
    channels = number(argv[1], 1, ZEB_MAX_CHANNELS);
    if (channels == 0)
        return fail(argv[1], "CHANNELS must be a number from 1 to 8");
    rate = number(argv[2], 1, ZEB_MAX_SAMPLE_RATE);
    if (rate == 0)
        return fail(argv[2], "RATE must be a number from 1 to 16777215");
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    /* The default options (null): the default level, the length counted,
     * a few frames coded side by side at a time. Kept in memory, which
     * writes the count at the end. */
    status = zeb_encoder_open((uint32_t)channels, (uint32_t)rate, NULL, NULL, NULL, &encoder);
    if (status != ZEB_OK)
        return fail("encoder", zeb_status_text(status));

    /* A read may end inside a sample frame; the rest of it is kept for the
     * next run. */
    frame_bytes = 2 * channels;
    for (;;) {
        const size_t got = fread(bytes + held, 1, sizeof bytes - held, stdin);
        const size_t frames = (held + got) / frame_bytes;
        size_t i;
        if (got == 0)
            break;
        for (i = 0; i < frames * channels; ++i) {
            const long value = (long)bytes[2 * i] | (long)bytes[2 * i + 1] << 8;
            samples[i] = (int16_t)(value >= 32768 ? value - 65536 : value);
        }
        status = zeb_encoder_push(encoder, samples, frames);
        if (status != ZEB_OK)
            return finish(encoder, status);
        held = held + got - frames * frame_bytes;
        for (i = 0; i < held; ++i)
            bytes[i] = bytes[frames * frame_bytes + i];
        total += frames;
    }
    if (ferror(stdin)) {
        zeb_encoder_close(encoder);
        return fail("standard input", "cannot read");
    }
    if (held != 0) {
        zeb_encoder_close(encoder);
        return fail("standard input", "ends inside a sample frame");
    }
    if (total == 0) {
        zeb_encoder_close(encoder);
        return fail("standard input", "no samples; a stream holds at least one");
    }
    return finish(encoder, status);
}
