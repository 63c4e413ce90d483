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
// dropped (rounding towards minus infinity). Written out term by term: a
// local state then lives in registers in every search.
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
// history moves on. Made as a new state from the old one, four like
// steps in a loop: the compiler then takes the four weights as one vector
// step. Updated in place, term by term, the beam (which extends each path
// into a fresh copy) took them one by one.
[[gnu::always_inline]] inline LmsState lms_adapted(const LmsState& from, int32_t sample,
                                                   int32_t residual)
{
    const uint32_t delta = lms_wrap(residual >> 4);
    LmsState to;
    for (int t = 0; t < 4; ++t)
        to.weights[t] =
            static_cast<int32_t>(lms_wrap(from.weights[t]) + lms_step(from.history[t], delta));
    to.history[0] = from.history[1];
    to.history[1] = from.history[2];
    to.history[2] = from.history[3];
    to.history[3] = sample;
    return to;
}

// The same step in place, for the loops that carry one state along.
[[gnu::always_inline]] inline void lms_adapt(LmsState* state, int32_t sample, int32_t residual)
{
    *state = lms_adapted(*state, sample, residual);
}
