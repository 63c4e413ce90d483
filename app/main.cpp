// rurivaz: plays a ZEB stream in a loop with a progress line; x and c jump
// back and forth, q quits.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "app/messages.h"
#include "app/playback.h"
#include "platform/console_keys.h"
#include "player/player.h"

#ifndef RURIVAZ_VERSION
#define RURIVAZ_VERSION "unknown"
#endif

namespace
{

const char USAGE[] = "Usage: rurivaz <file.zeb>\n";

const char HELP_DETAILS[] =
    "Plays a ZEB stream in a loop and shows the play position on one line.\n"
    "\n"
    "Keys:\n"
    "  x    back 48 frames (5.6 s at 44100 Hz)\n"
    "  c    forward 48 frames; past the end, the last frame or the start\n"
    "  q    quit\n"
    "\n"
    "Exit status:\n"
    "  0    after q\n"
    "  1    a usage error, a stream that cannot be loaded, or an audio device\n"
    "       that asks for another channel count\n"
#ifdef _WIN32
    "  130  Ctrl+C or Ctrl+Break; 129 the console window closed; 143 logging off\n"
    "       or shutting down. The console's mode is restored on every way out.\n"
    "\n"
    "It plays through the system's default output device, which converts the\n"
    "stream's rate to its own.\n"
#else
    "  Ended by a signal (Ctrl+C, SIGTERM, ...), it restores the terminal and\n"
    "  dies by that signal: the shell shows 128 + its number (130 after Ctrl+C).\n"
    "\n"
    "Environment (read by SDL, which plays the sound):\n"
    "  SDL_AUDIODRIVER        the audio driver: pulseaudio, pipewire, alsa, disk, ...\n"
    "  SDL_AUDIO_DEVICE_NAME  the output device, by the name the driver gives it\n"
    "                         (the disk driver's devices are file names)\n"
    "  AUDIODEV               the output device for drivers such as alsa (hw:1,0)\n"
    "  SDL_DISKAUDIOFILE      where the disk driver writes the samples\n"
#endif
    "\n"
    "Without a device, or at a rate outside 8000 to 384000 Hz, it plays silently\n"
    "and the keys still work. No progress line under the controls line means\n"
    "just that: no output could be opened for the stream's rate and channels.\n"
#ifdef _WIN32
    "Choose another default output device in the system's sound settings.\n";
#else
    "Choose a driver or a device with the variables above; SDL_AUDIODRIVER=disk\n"
    "writes the samples to a file instead, which shows whether the stream plays.\n";
#endif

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
    // console shows alike; the reasons on standard error too.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#else
    open_missing_standard_fds();
#endif
    if (argc < 2) {
        std::fputs(USAGE, stdout);
        return 1;
    }
    const char* path = argv[1];
    if (std::strcmp(path, "-h") == 0 || std::strcmp(path, "--help") == 0) {
        std::printf("%s\n%s", USAGE, HELP_DETAILS);
        return 0;
    }
    if (std::strcmp(path, "--version") == 0) {
        std::printf("rurivaz %s\n", RURIVAZ_VERSION);
        return 0;
    }

    report_ignored_operands(argc, argv);
    Player* player = nullptr;
    const zeb_status status = player_open(path, &player);
    if (!player) {
        const int err = errno;
        std::printf("Failed to load %s\n", name_on_stdout(path).c_str());
        // Standard output carries the program's own line; the reason goes
        // beside it, where a script reading the first does not see it.
        std::fflush(stdout);
        report_load_failure(path, status, err);
        return 1;
    }
    const zeb_info& info = player->info;
    // Unsigned: lengths past 2^31 samples are valid and must not print negative.
    std::printf("%s: channels: %u, samplerate: %u hz, samples per channel: %u, duration: %u sec\n",
                name_on_stdout(path).c_str(), info.channels, info.sample_rate,
                info.samples_per_channel, info.samples_per_channel / info.sample_rate);

#ifdef SIGPIPE
    // A reader that went away must not kill the audio thread mid-callback;
    // the progress line then just fails to be written.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const int signo = playback_run(player);

    player_close(player);
    std::printf("\n");
    if (signo == 0)
        return 0;
    console_end_by_signal(signo);
    return 128 + signo;
}
