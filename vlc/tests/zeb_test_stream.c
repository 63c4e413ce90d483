/* Facts and fixtures the VLC tests take from zeb.h rather than knowing
 * them: the samples of a full frame, where a frame starts, the bytes of a
 * frame's slot, a stream's length as the library
 * settles it, and a copy of a stream whose header announces no length. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zeb/zeb.h>

static int fail(const char* path, const char* reason)
{
    fprintf(stderr, "zeb_test_stream: %s: %s\n", path, reason);
    return 1;
}

static int print_length(const char* path)
{
    zeb_stream* stream = NULL;
    const zeb_status status = zeb_stream_open_path(path, NULL, &stream);
    if (status != ZEB_OK)
        return fail(path, zeb_status_text(status));
    const zeb_info info = zeb_stream_info(stream);
    zeb_stream_close(stream);
    if (info.samples_per_channel == ZEB_LENGTH_UNKNOWN)
        printf("unknown %u %u\n", info.channels, info.sample_rate);
    else
        printf("%u %u %u\n", info.samples_per_channel, info.channels, info.sample_rate);
    return 0;
}

static int copy_announcing_no_length(const char* in, const char* out)
{
    FILE* source = fopen(in, "rb");
    if (!source)
        return fail(in, "cannot be read");
    static unsigned char bytes[1 << 24];
    const size_t size = fread(bytes, 1, sizeof bytes, source);
    fclose(source);
    if (size < ZEB_HEADER_BYTES || size == sizeof bytes)
        return fail(in, "not a small stream");
    zeb_write_header(bytes, ZEB_LENGTH_UNKNOWN);
    FILE* target = fopen(out, "wb");
    if (!target || fwrite(bytes, 1, size, target) != size || fclose(target) != 0)
        return fail(out, "cannot be written");
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "frame-samples") == 0) {
        printf("%d\n", ZEB_FRAME_SAMPLES);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "frame-offset") == 0) {
        printf("%llu\n", (unsigned long long)ZEB_FRAME_OFFSET(strtoul(argv[2], NULL, 10),
                                                              strtoul(argv[3], NULL, 10)));
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "slot-bytes") == 0) {
        printf("%lu\n", (unsigned long)ZEB_MAX_FRAME_BYTES(strtoul(argv[2], NULL, 10)));
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "length") == 0)
        return print_length(argv[2]);
    if (argc == 4 && strcmp(argv[1], "unknown-length") == 0)
        return copy_announcing_no_length(argv[2], argv[3]);
    fprintf(stderr, "usage: zeb_test_stream frame-samples | frame-offset CHANNELS FRAME | "
                    "slot-bytes CHANNELS |\n"
                    "       length IN.zeb | unknown-length IN.zeb OUT.zeb\n");
    return 2;
}
