/*
 * Turns interleaved PCM into one stream in a single pass: it sizes the output for full frames,
 * writes the header, then has encode_frame append frame after frame. The predictor states in lms
 * carry over from each frame to the next, so frames must be coded in order.
 */
#include "format/stream_encoder.h"

#include "format/frame_encoder.h"

bool encode_stream(const int16_t* pcm, uint32_t samples_per_channel, uint32_t channels,
                   uint32_t sample_rate, std::vector<uint8_t>* out, std::vector<int16_t>* recon,
                   EncoderSearch search)
{
    // Arguments are checked before out or recon is touched, so a refusal leaves both as they were.
    if (samples_per_channel == 0 || channels == 0 || channels > MAX_CHANNELS)
        return false;
    if (sample_rate == 0 || sample_rate > MAX_SAMPLE_RATE)
        return false;

    const uint32_t frames = (samples_per_channel + FRAME_SAMPLES - 1) / FRAME_SAMPLES;
    out->assign(STREAM_HEADER_BYTES + static_cast<size_t>(frames) * max_frame_size(channels), 0);
    if (recon)
        recon->assign(static_cast<size_t>(samples_per_channel) * channels, 0);
    write_stream_header(out->data(), samples_per_channel);

    LmsState lms[MAX_CHANNELS];
    for (uint32_t c = 0; c < channels; ++c)
        lms[c] = lms_initial_state();

    size_t written = STREAM_HEADER_BYTES;
    for (uint32_t start = 0; start < samples_per_channel; start += FRAME_SAMPLES) {
        const uint32_t left = samples_per_channel - start;
        const uint32_t count = left < FRAME_SAMPLES ? left : FRAME_SAMPLES;
        const size_t first = static_cast<size_t>(start) * channels;
        written +=
            encode_frame(pcm + first, count, channels, sample_rate, lms, out->data() + written,
                         recon ? recon->data() + first : nullptr, search);
    }
    // The buffer was sized for full frames, so a shorter last frame leaves unused bytes to cut
    // off.
    out->resize(written);
    return true;
}
