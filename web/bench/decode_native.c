/* decode_native: the native side of web/bench/decode-speed.mjs. Decodes the
 * stream given, held in memory, `rounds` times through zeb_stream_read in
 * runs of 4096 sample frames (as zeb.mjs's decode reads it) and prints the
 * seconds each round took, one per line.
 *
 *     decode_native FILE.zeb ROUNDS
 */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <zeb/zeb.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv)
{
    static int16_t samples[ZEB_FRAME_SAMPLES * ZEB_MAX_CHANNELS];
    FILE* file;
    unsigned char* bytes;
    long size;
    int rounds;
    int round;
    unsigned long long checksum = 0;

    if (argc != 3 || (rounds = atoi(argv[2])) < 1)
        return fprintf(stderr, "usage: decode_native FILE.zeb ROUNDS\n"), 2;
    file = fopen(argv[1], "rb");
    if (!file || fseek(file, 0, SEEK_END) != 0 || (size = ftell(file)) < 0)
        return perror(argv[1]), 1;
    rewind(file);
    bytes = malloc((size_t)size + 1);
    if (!bytes || fread(bytes, 1, (size_t)size, file) != (size_t)size)
        return perror(argv[1]), 1;
    fclose(file);
    for (round = 0; round < rounds; ++round) {
        zeb_stream* stream = NULL;
        zeb_status status;
        const double start = now();
        if (zeb_stream_open_memory(bytes, (size_t)size, NULL, &stream) != ZEB_OK)
            return fprintf(stderr, "%s: not a stream\n", argv[1]), 1;
        do {
            uint32_t got = 0;
            status = zeb_stream_read(stream, samples, ZEB_FRAME_SAMPLES, &got);
            checksum += got ? (unsigned)samples[0] : 0;
        } while (status == ZEB_OK);
        zeb_stream_close(stream);
        printf("%.6f\n", now() - start);
    }
    /* Keeps the reads from being optimised away. */
    fprintf(stderr, "checksum %llu\n", checksum);
    free(bytes);
    return 0;
}
