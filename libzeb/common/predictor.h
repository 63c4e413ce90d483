// The predictor step every decoder and every encoder search takes: one
// definition, inline, so the searches' hot loops keep the state in
// registers. The vector kernels (frame_decoder_lanes.h, the encoder's
// four-lane search) run it lane by lane and are tested against this one.
#pragma once

#include "libzeb/common/stream_layout.h"

// The predictor is defined in 32-bit two's complement: products and sums
// wrap. Unsigned arithmetic gives exactly that without undefined behaviour.
inline uint32_t lms_wrap(int32_t value)
{
    return static_cast<uint32_t>(value);
}

// A decoded sample: the prediction plus the residual, held to 16 bits.
// The encoder stores its 16-bit predictor states the same way (saturated,
// never wrapped: a wrapped weight flips sign and the predictor runs away).
inline int16_t saturate16(int32_t value)
{
    if (value > INT16_MAX)
        return INT16_MAX;
    if (value < INT16_MIN)
        return INT16_MIN;
    return static_cast<int16_t>(value);
}

// The next sample's prediction: the weighted history, 13 fractional bits
// dropped (rounding towards minus infinity). Written out term by term, as
// is lms_adapt: a local state then lives in registers in every search.
inline int32_t lms_predict(const LmsState* state)
{
    const uint32_t sum = lms_wrap(state->history[0]) * lms_wrap(state->weights[0]) +
                         lms_wrap(state->history[1]) * lms_wrap(state->weights[1]) +
                         lms_wrap(state->history[2]) * lms_wrap(state->weights[2]) +
                         lms_wrap(state->history[3]) * lms_wrap(state->weights[3]);
    return static_cast<int32_t>(sum) >> 13;
}

// residual / 16 towards the sign of `history` (zero counts as positive):
// all ones for a negative value, and xor and subtract negate.
inline uint32_t lms_step(int32_t history, uint32_t delta)
{
    const uint32_t negative = lms_wrap(history >> 31);
    return (delta ^ negative) - negative;
}

// After `sample` was made from the prediction and `residual`: each weight
// moves by residual / 16 towards the sign of its history value, then the
// history moves on.
inline void lms_adapt(LmsState* state, int32_t sample, int32_t residual)
{
    const uint32_t delta = lms_wrap(residual >> 4);
    int32_t* w = state->weights;
    const int32_t* h = state->history;
    w[0] = static_cast<int32_t>(lms_wrap(w[0]) + lms_step(h[0], delta));
    w[1] = static_cast<int32_t>(lms_wrap(w[1]) + lms_step(h[1], delta));
    w[2] = static_cast<int32_t>(lms_wrap(w[2]) + lms_step(h[2], delta));
    w[3] = static_cast<int32_t>(lms_wrap(w[3]) + lms_step(h[3], delta));
    state->history[0] = state->history[1];
    state->history[1] = state->history[2];
    state->history[2] = state->history[3];
    state->history[3] = sample;
}
