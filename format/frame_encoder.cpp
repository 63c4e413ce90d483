#include "format/frame_encoder.h"

#include "format/frame_decoder.h"

namespace
{

int16_t saturate16(int32_t value)
{
    if (value > INT16_MAX)
        return INT16_MAX;
    if (value < INT16_MIN)
        return INT16_MIN;
    return static_cast<int16_t>(value);
}

uint64_t pack_s16x4(const int32_t values[4])
{
    uint64_t word = 0;
    for (int i = 0; i < 4; ++i)
        word = (word << 16) | static_cast<uint16_t>(values[i]);
    return word;
}

// The decoder can only restart from 16-bit values, so the encoder carries
// on from exactly what it stores. Weights are saturated rather than wrapped:
// a wrapped weight flips sign and the predictor would run away.
void store_state(LmsState* lms, uint8_t* out)
{
    for (int i = 0; i < 4; ++i) {
        lms->history[i] = saturate16(lms->history[i]);
        lms->weights[i] = saturate16(lms->weights[i]);
    }
    write_be64(out, pack_s16x4(lms->history));
    write_be64(out + 8, pack_s16x4(lms->weights));
}

struct SliceChoice {
    uint64_t word = 0;
    int64_t error = INT64_MAX;
    LmsState end_state{};
};

// Codes `count` samples (stride `channels`) with scale factor `scale` from
// `start`, picking for each sample the code whose reconstruction is nearest.
SliceChoice code_slice(const int16_t* pcm, uint32_t count, uint32_t channels, uint32_t scale,
                       const LmsState& start, int16_t* recon)
{
    SliceChoice choice;
    choice.end_state = start;
    choice.error = 0;
    uint64_t word = scale;
    const int32_t* row = dequant_table[scale];
    for (uint32_t i = 0; i < SLICE_SAMPLES; ++i) {
        uint32_t best_code = 0;
        if (i < count) {
            const int32_t target = pcm[i * channels];
            const int32_t prediction = lms_predict(&choice.end_state);
            int32_t best_error = INT32_MAX;
            int16_t best_sample = 0;
            for (uint32_t code = 0; code < 8; ++code) {
                const int16_t sample = saturate16(prediction + row[code]);
                const int32_t error = sample > target ? sample - target : target - sample;
                if (error < best_error) {
                    best_error = error;
                    best_code = code;
                    best_sample = sample;
                }
            }
            choice.error += static_cast<int64_t>(best_error) * best_error;
            lms_adapt(&choice.end_state, best_sample, row[best_code]);
            if (recon)
                recon[i * channels] = best_sample;
        }
        word = (word << 3) | best_code;
    }
    choice.word = word;
    return choice;
}

void encode_slice(const int16_t* pcm, uint32_t count, uint32_t channels, LmsState* lms,
                  uint8_t* out, int16_t* recon)
{
    SliceChoice best;
    uint32_t best_scale = 0;
    for (uint32_t scale = 0; scale < 16; ++scale) {
        const SliceChoice candidate = code_slice(pcm, count, channels, scale, *lms, nullptr);
        if (candidate.error < best.error) {
            best = candidate;
            best_scale = scale;
        }
    }
    if (recon)
        code_slice(pcm, count, channels, best_scale, *lms, recon);
    *lms = best.end_state;
    write_be64(out, best.word);
}

} // namespace

LmsState lms_initial_state()
{
    return LmsState{{0, 0, 0, 0}, {0, 0, -(1 << 13), 1 << 14}};
}

void write_stream_header(uint8_t* out, uint32_t samples_per_channel)
{
    write_be64(out, (static_cast<uint64_t>(STREAM_MAGIC) << 32) | samples_per_channel);
}

uint32_t encode_frame(const int16_t* pcm, uint32_t samples, uint32_t channels, uint32_t sample_rate,
                      LmsState* lms, uint8_t* out, int16_t* recon)
{
    if (samples == 0 || samples > FRAME_SAMPLES)
        return 0;
    if (channels == 0 || channels > MAX_CHANNELS)
        return 0;
    if (sample_rate == 0 || sample_rate > MAX_SAMPLE_RATE)
        return 0;

    const uint32_t size = frame_size_for(channels, samples);
    write_be64(out, (static_cast<uint64_t>(channels) << 56) |
                        (static_cast<uint64_t>(sample_rate) << 32) | (samples << 16) | size);
    uint8_t* cursor = out + FRAME_HEADER_BYTES;
    for (uint32_t c = 0; c < channels; ++c, cursor += LMS_STATE_BYTES)
        store_state(&lms[c], cursor);

    for (uint32_t group = 0; group < samples; group += SLICE_SAMPLES) {
        const uint32_t count = samples - group < SLICE_SAMPLES ? samples - group : SLICE_SAMPLES;
        for (uint32_t c = 0; c < channels; ++c, cursor += SLICE_BYTES) {
            const uint32_t first = group * channels + c;
            encode_slice(pcm + first, count, channels, &lms[c], cursor,
                         recon ? recon + first : nullptr);
        }
    }
    return size;
}
