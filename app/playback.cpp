#include "app/playback.h"

#include <cstdio>
#include <unistd.h>

#include "platform/audio_output.h"
#include "platform/console_keys.h"

void stream_callback(float* buffer, int32_t frames, int32_t channels, void* user)
{
    Player* player = static_cast<Player*>(user);
    const StreamInfo& info = player->info;
    if (static_cast<uint32_t>(channels) != info.channels) {
        std::printf("Audio cb channels %d not equal zeb channels %d\n", channels,
                    static_cast<int>(info.channels));
        console_keys_restore();
        std::fflush(stdout);
        // Not exit(): the main thread may be using what destructors and
        // atexit handlers would tear down.
        _exit(1);
    }
    player_fill(player, buffer, frames);
    const double rate = info.sample_rate;
    std::printf("\r %6.2f / %.2f sec", player_position(player) / rate,
                info.samples_per_channel / rate);
    std::fflush(stdout);
}

namespace
{

// The frame the play position lies in, plus `step`; player_seek bounds it.
void seek_by(Player* player, int32_t step)
{
    const int32_t frame = static_cast<int32_t>(player_position(player) / FRAME_SAMPLES);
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
