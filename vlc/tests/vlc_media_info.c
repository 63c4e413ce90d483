/* What VLC itself reports about a file after looking it over, as its
 * playlist and media information show it: the duration and each audio
 * track's codec, bit rate, description, channels and rate. One line per
 * fact, "name value". */
#include <stdio.h>
#include <time.h>

#include <vlc/vlc.h>

/* Takes the lowest byte as the first character: 0x6c363173 prints as s16l. */
static void print_fourcc(const char* name, uint32_t fourcc)
{
    printf("%s %c%c%c%c\n", name, (char)(fourcc & 0xff), (char)(fourcc >> 8 & 0xff),
           (char)(fourcc >> 16 & 0xff), (char)(fourcc >> 24 & 0xff));
}

/* Polls every 10 ms, so 30 seconds means up to 3000 checks. Returns the first nonzero status, or 0
   when none came in time. */
static int wait_parsed(libvlc_media_t* media, int seconds)
{
    const struct timespec tick = {0, 10 * 1000 * 1000};
    for (int i = 0; i < seconds * 100; ++i) {
        const libvlc_media_parsed_status_t status = libvlc_media_get_parsed_status(media);
        if (status != 0)
            return (int)status;
        nanosleep(&tick, NULL);
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: vlc_media_info FILE\n");
        return 2;
    }
    const char* const options[] = {"--quiet", "--no-media-library"};
    libvlc_instance_t* vlc = libvlc_new(2, options);
    if (!vlc) {
        fprintf(stderr, "vlc_media_info: libvlc does not start\n");
        return 1;
    }
    libvlc_media_t* media = libvlc_media_new_path(vlc, argv[1]);
    /* Parsing runs in the background after this call returns, hence the wait below. Its own limit
       of 20000 ms is shorter than the 30 seconds waited, so VLC's timeout normally comes first. */
    if (!media || libvlc_media_parse_with_options(media, libvlc_media_parse_local, 20000) != 0) {
        fprintf(stderr, "vlc_media_info: %s: cannot be looked over\n", argv[1]);
        return 1;
    }
    const int status = wait_parsed(media, 30);
    /* Every status but done prints as failed, the 0 of an expired wait included; the facts below
       are still printed and the exit code stays 0. */
    printf("parsed %s\n", status == libvlc_media_parsed_status_done ? "done" : "failed");
    printf("duration_ms %lld\n", (long long)libvlc_media_get_duration(media));
    libvlc_media_track_t** tracks = NULL;
    const unsigned count = libvlc_media_tracks_get(media, &tracks);
    for (unsigned i = 0; i < count; ++i) {
        const libvlc_media_track_t* track = tracks[i];
        /* The audio member belongs to a union selected by i_type, so it may be read for audio
           tracks only. */
        if (track->i_type != libvlc_track_audio)
            continue;
        print_fourcc("codec", track->i_codec);
        print_fourcc("original_fourcc", track->i_original_fourcc);
        printf("bitrate %u\n", track->i_bitrate);
        /* A null description prints as an empty value, which keeps the line in the output. */
        printf("description %s\n", track->psz_description ? track->psz_description : "");
        printf("channels %u\n", track->audio->i_channels);
        printf("rate %u\n", track->audio->i_rate);
    }
    /* The track array is released with the count it came with, and the instance goes last. */
    libvlc_media_tracks_release(tracks, count);
    libvlc_media_release(media);
    libvlc_release(vlc);
    return 0;
}
