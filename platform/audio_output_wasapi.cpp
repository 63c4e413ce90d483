// The audio output on Windows: the default render endpoint in shared mode,
// fed 32-bit float samples at the stream's own rate and channel count; the
// system's mixer converts the rate to the device's. The endpoint wakes our
// thread whenever it has room, and the room is filled from blocks of
// AUDIO_OUTPUT_FRAMES that the callback writes.
#include "platform/audio_output.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

namespace
{

// The float sample format's GUID, spelled out so that no GUID library has
// to be linked for this one constant.
constexpr GUID FLOAT_SUBFORMAT = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// Reference time is counted in units of 100 ns.
constexpr double REFTIMES_PER_SECOND = 1e7;

struct Output {
    AudioOutputDesc desc;
    HANDLE thread;
    HANDLE stop;        // set by shut-down
    HANDLE ready;       // set by the thread once set-up has succeeded or failed
    bool opened;        // the thread's answer, read after `ready`
    float* block;       // AUDIO_OUTPUT_FRAMES sample frames from the callback
    int32_t block_used; // frames of `block` already handed to the device
};

Output g_output = {};
bool g_running = false;

// Everything the endpoint consists of, held by the audio thread alone.
struct Endpoint {
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioClient* client = nullptr;
    IAudioRenderClient* render = nullptr;
    HANDLE wake = nullptr; // signalled by the endpoint when it has room
    UINT32 buffer_frames = 0;
};

template <typename T> void release(T** object)
{
    if (*object) {
        (*object)->Release();
        *object = nullptr;
    }
}

void close_endpoint(Endpoint* e)
{
    release(&e->render);
    release(&e->client);
    release(&e->device);
    release(&e->enumerator);
    if (e->wake) {
        CloseHandle(e->wake);
        e->wake = nullptr;
    }
}

// The speaker positions the channels stand for, in the order the other
// platforms' outputs use for the same counts; other counts carry none.
DWORD channel_mask(uint32_t channels)
{
    switch (channels) {
    case 1: return SPEAKER_FRONT_CENTER;
    case 2: return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    case 3: return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_LOW_FREQUENCY;
    case 4:
        return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
    case 5:
        return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_LOW_FREQUENCY |
               SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
    case 6:
        return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER |
               SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
    case 7:
        return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER |
               SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_CENTER | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;
    case 8:
        return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER |
               SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT | SPEAKER_SIDE_LEFT |
               SPEAKER_SIDE_RIGHT;
    default: return 0;
    }
}

WAVEFORMATEXTENSIBLE float_format(const AudioOutputDesc& desc)
{
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = static_cast<WORD>(desc.channels);
    format.Format.nSamplesPerSec = desc.sample_rate;
    format.Format.wBitsPerSample = 32;
    format.Format.nBlockAlign = static_cast<WORD>(4 * desc.channels);
    format.Format.nAvgBytesPerSec = desc.sample_rate * format.Format.nBlockAlign;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = 32;
    format.dwChannelMask = channel_mask(desc.channels);
    format.SubFormat = FLOAT_SUBFORMAT;
    return format;
}

bool open_endpoint(const AudioOutputDesc& desc, Endpoint* e)
{
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&e->enumerator))))
        return false;
    // No render endpoint at all is the usual way of having no sound device.
    if (FAILED(e->enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &e->device)))
        return false;
    if (FAILED(e->device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(&e->client))))
        return false;

    // A buffer as long as one callback block, the latency the other
    // platforms' outputs have too.
    const WAVEFORMATEXTENSIBLE format = float_format(desc);
    const auto duration =
        static_cast<REFERENCE_TIME>(REFTIMES_PER_SECOND * AUDIO_OUTPUT_FRAMES / desc.sample_rate);
    const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                        AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    if (FAILED(e->client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, duration, 0,
                                     reinterpret_cast<const WAVEFORMATEX*>(&format), nullptr)))
        return false;

    e->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return e->wake && SUCCEEDED(e->client->SetEventHandle(e->wake)) &&
           SUCCEEDED(e->client->GetBufferSize(&e->buffer_frames)) &&
           SUCCEEDED(e->client->GetService(__uuidof(IAudioRenderClient),
                                           reinterpret_cast<void**>(&e->render)));
}

// Copies `frames` sample frames into `out`, calling back for a new block
// whenever the last one has been handed out.
void take_frames(float* out, uint32_t frames)
{
    const AudioOutputDesc& desc = g_output.desc;
    while (frames > 0) {
        if (g_output.block_used == AUDIO_OUTPUT_FRAMES) {
            desc.callback(g_output.block, AUDIO_OUTPUT_FRAMES, static_cast<int32_t>(desc.channels),
                          desc.user);
            g_output.block_used = 0;
        }
        const uint32_t left = static_cast<uint32_t>(AUDIO_OUTPUT_FRAMES - g_output.block_used);
        const uint32_t now = frames < left ? frames : left;
        std::memcpy(out, g_output.block + static_cast<size_t>(g_output.block_used) * desc.channels,
                    sizeof(float) * now * desc.channels);
        out += static_cast<size_t>(now) * desc.channels;
        g_output.block_used += static_cast<int32_t>(now);
        frames -= now;
    }
}

// Fills whatever room the endpoint's buffer has. False once the endpoint
// has gone (unplugged, or its format changed under it).
bool fill_room(Endpoint* e)
{
    UINT32 queued = 0;
    if (FAILED(e->client->GetCurrentPadding(&queued)))
        return false;
    const UINT32 room = e->buffer_frames - queued;
    if (room == 0)
        return true;
    BYTE* data = nullptr;
    if (FAILED(e->render->GetBuffer(room, &data)))
        return false;
    take_frames(reinterpret_cast<float*>(data), room);
    return SUCCEEDED(e->render->ReleaseBuffer(room, 0));
}

// Plays until shut-down; an endpoint that goes away leaves the thread
// waiting for shut-down alone, as silent as a device that never was.
void play(Endpoint* e)
{
    bool alive = fill_room(e) && SUCCEEDED(e->client->Start());
    const HANDLE events[2] = {g_output.stop, e->wake};
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(alive ? 2 : 1, events, FALSE, INFINITE);
        if (woke != WAIT_OBJECT_0 + 1)
            break;
        alive = fill_room(e);
    }
    e->client->Stop();
}

DWORD WINAPI audio_thread(void*)
{
    // The thread's own apartment, whatever the rest of the program does
    // with COM.
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    Endpoint endpoint;
    g_output.opened = com && open_endpoint(g_output.desc, &endpoint);
    const bool opened = g_output.opened;
    SetEvent(g_output.ready);
    if (opened) {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        play(&endpoint);
    }
    close_endpoint(&endpoint);
    if (com)
        CoUninitialize();
    return 0;
}

void free_output()
{
    for (HANDLE* handle : {&g_output.thread, &g_output.stop, &g_output.ready})
        if (*handle) {
            CloseHandle(*handle);
            *handle = nullptr;
        }
    delete[] g_output.block;
    g_output.block = nullptr;
}

} // namespace

bool audio_output_setup(const AudioOutputDesc* desc)
{
    if (g_running)
        return false;
    if (desc->sample_rate < AUDIO_OUTPUT_MIN_RATE || desc->sample_rate > AUDIO_OUTPUT_MAX_RATE)
        return false;
    if (desc->channels == 0 || desc->channels > 255 || !desc->callback)
        return false;

    g_output.desc = *desc;
    g_output.block =
        new (std::nothrow) float[static_cast<size_t>(AUDIO_OUTPUT_FRAMES) * desc->channels];
    g_output.block_used = AUDIO_OUTPUT_FRAMES;
    g_output.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_output.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_output.block || !g_output.stop || !g_output.ready) {
        free_output();
        return false;
    }
    g_output.thread = CreateThread(nullptr, 0, audio_thread, nullptr, 0, nullptr);
    if (!g_output.thread) {
        free_output();
        return false;
    }
    WaitForSingleObject(g_output.ready, INFINITE);
    if (!g_output.opened) {
        WaitForSingleObject(g_output.thread, INFINITE);
        free_output();
        return false;
    }
    g_running = true;
    return true;
}

void audio_output_shutdown()
{
    if (!g_running)
        return;
    SetEvent(g_output.stop);
    WaitForSingleObject(g_output.thread, INFINITE);
    free_output();
    g_running = false;
}
