// What SDL alone costs: opens the default audio device for float samples
// the way the player does, feeds it silence for SECONDS, and closes it.
// bench/player-cost runs it beside rurivaz as the baseline.
//   sdl_baseline SECONDS [CHANNELS [RATE]]
#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

void silence(void*, Uint8* stream, int len)
{
    std::memset(stream, 0, static_cast<size_t>(len));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: sdl_baseline SECONDS [CHANNELS [RATE]]\n");
        return 2;
    }
    const int seconds = std::atoi(argv[1]);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "sdl_baseline: %s\n", SDL_GetError());
        return 1;
    }
    SDL_AudioSpec want = {};
    want.freq = argc > 3 ? std::atoi(argv[3]) : 44100;
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(argc > 2 ? std::atoi(argv[2]) : 2);
    want.samples = 2048;
    want.callback = silence;
    SDL_AudioSpec have = {};
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        std::fprintf(stderr, "sdl_baseline: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    SDL_PauseAudioDevice(device, 0);
    SDL_Delay(static_cast<Uint32>(seconds) * 1000);
    SDL_CloseAudioDevice(device);
    SDL_Quit();
    return 0;
}
