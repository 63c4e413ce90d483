#include "app/playback.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/audio_output.h"
#include "platform/console_keys.h"

namespace
{

// Columns the last progress line took, so that a shorter one can blank what
// it left behind (a wrap from 1029.90 to 2.70 s). Only the audio thread
// draws; atomic because the thread that does may change between set-ups.
std::atomic<int> g_drawn_columns{0};

// Set once before the output starts: standard output is a terminal that
// takes ESC [ K. Elsewhere (a pipe, a file, TERM=dumb) blanks pad the line.
std::atomic<bool> g_clears_line{false};
const char CLEAR_TO_END[] = "\x1b[K";

bool output_clears_line()
{
#ifdef _WIN32
    // A console takes escapes only in a mode nothing here turns on.
    return false;
#else
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && term && *term && std::strcmp(term, "dumb") != 0;
#endif
}

void draw_progress(double position, double length)
{
    char line[128];
    const int printed = std::snprintf(line, sizeof line, "\r %6.2f / %.2f sec", position, length);
    if (printed < 1)
        return;
    int room = static_cast<int>(sizeof line) - 1; // columns after the carriage return
    // Writing into the last column leaves some terminals about to wrap, so
    // the line stops one short of it and never scrolls.
    const int width = console_output_columns();
    if (width > 0)
        room = std::min(room, width - 1);
    const int text = std::min(printed - 1, room);
    if (!console_output_begin()) {
        // What comes back is a fresh line after the shell's prompt.
        g_drawn_columns.store(0);
        return;
    }
    if (g_clears_line.load()) {
        // Whatever the terminal kept to the right (a narrowed terminal
        // that widens again brings back text it had wrapped) is cleared,
        // however long ago it was drawn.
        std::fwrite(line, 1, static_cast<size_t>(1 + text), stdout);
        std::fputs(CLEAR_TO_END, stdout);
        std::fflush(stdout);
        console_output_end();
        return;
    }
    const int columns = std::max(text, std::min(g_drawn_columns.load(), room));
    std::memset(line + 1 + text, ' ', static_cast<size_t>(columns - text));
    g_drawn_columns.store(text);
    std::fwrite(line, 1, static_cast<size_t>(1 + columns), stdout);
    std::fflush(stdout);
    console_output_end();
}

} // namespace

void stream_callback(float* buffer, int32_t frames, int32_t channels, void* user)
{
    Player* player = static_cast<Player*>(user);
    const zeb_info& info = player->info;
    if (static_cast<uint32_t>(channels) != info.channels) {
        std::printf("Audio cb channels %d not equal zeb channels %d\n", channels,
                    static_cast<int>(info.channels));
        console_keys_restore();
        std::fflush(stdout);
        // Not exit(): the main thread may be using what destructors and
        // atexit handlers would tear down.
        _exit(1);
    }
    uint32_t played_to = 0;
    player_fill(player, buffer, frames, &played_to);
    const double rate = info.sample_rate;
    draw_progress(played_to / rate, info.samples_per_channel / rate);
}

namespace
{

// The frame the play position lies in, plus `step`; player_seek bounds it.
void seek_by(Player* player, int32_t step)
{
    const int32_t frame = static_cast<int32_t>(player_position(player) / ZEB_FRAME_SAMPLES);
    player_seek(player, frame + step);
}

int run_key_loop(Player* player)
{
    for (;;) {
        int signo = 0;
        const int key = console_keys_read(&signo);
        if (key == CONSOLE_KEY_SIGNAL)
            return signo;
        switch (key & 0xff) {
        case 'x': seek_by(player, -SEEK_STEP); break;
        case 'c': seek_by(player, SEEK_STEP); break;
        case 'q': return 0;
        default: break;
        }
    }
}

} // namespace

int playback_run(Player* player)
{
    std::printf("Controls: [x] rewind / [c] skip / [q] quit\n");
    std::fflush(stdout);
    console_keys_open();
    g_clears_line.store(output_clears_line());

    // Without a device, or at a rate the output does not serve, the keys
    // still work and `q` still ends the program; nothing is said about it.
    const AudioOutputDesc desc = {player->info.sample_rate, player->info.channels, stream_callback,
                                  player};
    const bool playing = audio_output_setup(&desc);

    const int signo = run_key_loop(player);
    // From here a second Ctrl+C ends the process at once.
    console_keys_close();
    if (playing)
        audio_output_shutdown();
    return signo;
}
