#include "libzeb/decode/frame_decoder_reference.h"

#include "libzeb/decode/frame_decoder.h"

namespace
{

// The predictor is defined in 32-bit two's complement: products and sums
// wrap. Unsigned arithmetic gives exactly that without undefined behaviour.
uint32_t wrap(int32_t value)
{
    return static_cast<uint32_t>(value);
}

int16_t clamp_sample(int32_t value)
{
    if (value > INT16_MAX)
        return INT16_MAX;
    if (value < INT16_MIN)
        return INT16_MIN;
    return static_cast<int16_t>(value);
}

// Four signed 16-bit values packed most significant first.
void unpack_s16x4(uint64_t word, int32_t out[4])
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<int16_t>(static_cast<uint16_t>(word >> (48 - 16 * i)));
}

} // namespace

int32_t lms_predict(const LmsState* state)
{
    uint32_t sum = 0;
    for (int i = 0; i < 4; ++i)
        sum += wrap(state->history[i]) * wrap(state->weights[i]);
    return static_cast<int32_t>(sum) >> 13;
}

void lms_adapt(LmsState* state, int32_t sample, int32_t residual)
{
    const int32_t delta = residual >> 4;
    for (int i = 0; i < 4; ++i) {
        const uint32_t step = state->history[i] < 0 ? 0u - wrap(delta) : wrap(delta);
        state->weights[i] = static_cast<int32_t>(wrap(state->weights[i]) + step);
    }
    state->history[0] = state->history[1];
    state->history[1] = state->history[2];
    state->history[2] = state->history[3];
    state->history[3] = sample;
}

uint32_t decode_frame_reference(const uint8_t* bytes, uint32_t size, StreamInfo* info,
                                int16_t* samples, uint32_t* frame_samples)
{
    *frame_samples = 0;
    const uint32_t channels = info->channels;
    // StreamInfo holds no predictor state beyond the eighth channel.
    if (channels == 0 || channels > MAX_CHANNELS)
        return 0;
    const uint32_t states_end = FRAME_HEADER_BYTES + LMS_STATE_BYTES * channels;
    if (size < states_end)
        return 0;

    const uint64_t header = read_be64(bytes);
    const uint32_t frame_channels = static_cast<uint32_t>(header >> 56);
    const uint32_t frame_rate = static_cast<uint32_t>(header >> 32) & MAX_SAMPLE_RATE;
    const uint32_t n = static_cast<uint32_t>(header >> 16) & 0xffff;
    const uint32_t stated_size = static_cast<uint32_t>(header) & 0xffff;
    if (frame_channels != channels || frame_rate != info->sample_rate)
        return 0;
    if (stated_size > size)
        return 0;
    // Every slice the samples need must lie within the frame's own size.
    // This also bounds n * channels by the samples those slices can hold,
    // and keeps n <= FRAME_SAMPLES whenever size <= max_frame_size.
    const uint32_t used = frame_size_for(channels, n);
    if (used > stated_size)
        return 0;

    const uint8_t* in = bytes + FRAME_HEADER_BYTES;
    for (uint32_t c = 0; c < channels; ++c, in += LMS_STATE_BYTES) {
        unpack_s16x4(read_be64(in), info->lms[c].history);
        unpack_s16x4(read_be64(in + 8), info->lms[c].weights);
    }

    for (uint32_t group = 0; group < n; group += SLICE_SAMPLES) {
        const uint32_t group_end = n - group < SLICE_SAMPLES ? n : group + SLICE_SAMPLES;
        for (uint32_t c = 0; c < channels; ++c, in += SLICE_BYTES) {
            uint64_t slice = read_be64(in);
            const int32_t* scale_row = dequant_table[slice >> 60];
            LmsState* lms = &info->lms[c];
            for (uint32_t i = group; i < group_end; ++i) {
                const int32_t residual = scale_row[(slice >> 57) & 7];
                const int16_t sample = clamp_sample(lms_predict(lms) + residual);
                samples[i * channels + c] = sample;
                slice <<= 3;
                lms_adapt(lms, sample, residual);
            }
        }
    }

    *frame_samples = n;
    return used;
}
