// rurivaz: plays a ZEB stream in a loop with a progress line; x and c jump
// back and forth, q quits.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "app/playback.h"
#include "player/player.h"

#ifndef RURIVAZ_VERSION
#define RURIVAZ_VERSION "unknown"
#endif

namespace
{

#ifndef _WIN32
// With standard input closed, the stream file would be opened as fd 0 and
// its bytes read as keys; a closed stdout or stderr would catch SDL's files.
void open_missing_standard_fds()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}
#endif

} // namespace

int main(int argc, char** argv)
{
#ifdef _WIN32
    // The keys come from the console's own handle, never from fd 0. The
    // output is the same bytes as elsewhere, "\n" and not "\r\n", which a
    // console shows alike.
    _setmode(_fileno(stdout), _O_BINARY);
#else
    open_missing_standard_fds();
#endif
    if (argc < 2) {
        std::printf("Usage: rurivaz <file.zeb>\n");
        return 1;
    }
    const char* path = argv[1];
    if (std::strcmp(path, "-h") == 0 || std::strcmp(path, "--help") == 0) {
        std::printf("Usage: rurivaz <file.zeb>\n");
        return 0;
    }
    if (std::strcmp(path, "--version") == 0) {
        std::printf("rurivaz %s\n", RURIVAZ_VERSION);
        return 0;
    }

    Player* player = player_open(path);
    if (!player) {
        std::printf("Failed to load %s\n", path);
        return 1;
    }
    const StreamInfo& info = player->info;
    // Unsigned: lengths past 2^31 samples are valid and must not print negative.
    std::printf("%s: channels: %u, samplerate: %u hz, samples per channel: %u, duration: %u sec\n",
                path, info.channels, info.sample_rate, info.samples_per_channel,
                info.samples_per_channel / info.sample_rate);

#ifdef SIGPIPE
    // A reader that went away must not kill the audio thread mid-callback;
    // the progress line then just fails to be written.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const int signo = playback_run(player);

    player_close(player);
    std::printf("\n");
    return signo == 0 ? 0 : 128 + signo;
}
