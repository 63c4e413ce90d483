#include "platform/audio_output.h"

#include <SDL.h>
#if defined(ZEB_HAVE_ALSA)
#include <alsa/asoundlib.h>
#endif

namespace
{

SDL_AudioDeviceID g_device = 0;
AudioCallback g_callback = nullptr;
void* g_user = nullptr;
int g_channels = 0;

#if defined(ZEB_HAVE_ALSA)
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}
#endif

void ignore_sdl_log(void*, int, SDL_LogPriority, const char*) {}

// SDL hands out bytes; the device was opened for float samples with no
// changes allowed, so the byte count is a whole number of sample frames.
void sdl_callback(void*, Uint8* stream, int bytes)
{
    const int32_t frame_bytes = static_cast<int32_t>(sizeof(float)) * g_channels;
    g_callback(reinterpret_cast<float*>(stream), bytes / frame_bytes, g_channels, g_user);
}

} // namespace

bool audio_output_setup(const AudioOutputDesc* desc)
{
    if (g_device != 0)
        return false;
    if (!audio_output_serves_rate(desc->sample_rate))
        return false;
    if (desc->channels == 0 || desc->channels > 255 || !desc->callback)
        return false;

        // Without a card the ALSA library, and SDL's own log, would print
        // their complaints to the console; failing quietly is ours to report.
#if defined(ZEB_HAVE_ALSA)
    snd_lib_error_set_handler(ignore_alsa_error);
#endif
    SDL_LogSetOutputFunction(ignore_sdl_log, nullptr);
    // Otherwise SDL takes over SIGINT and SIGTERM and Ctrl+C stops working.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_AUDIO) != 0)
        return false;

    g_callback = desc->callback;
    g_user = desc->user;
    g_channels = static_cast<int>(desc->channels);

    SDL_AudioSpec want = {};
    want.freq = static_cast<int>(desc->sample_rate);
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(desc->channels);
    want.samples = AUDIO_OUTPUT_FRAMES;
    want.callback = sdl_callback;
    SDL_AudioSpec have = {};
    g_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (g_device == 0) {
        SDL_Quit();
        return false;
    }
    SDL_PauseAudioDevice(g_device, 0);
    return true;
}

void audio_output_shutdown()
{
    if (g_device == 0)
        return;
    SDL_CloseAudioDevice(g_device);
    g_device = 0;
    SDL_Quit();
}
