// Least-squares predictor weights for a frame header.
#pragma once

#include <cstdint>

// The weights (13 fractional bits, saturated to 16) whose prediction from
// the four samples before each one comes closest to `target`, over
// `count` samples of channel stride `stride`. The predictor reads
// `context`, not `target`: `history` (the four samples before the first
// one, oldest first) and then `context` itself, also with stride `stride`.
// Fitting to the encoder's own reconstruction (context) rather than to the
// input (context == target) is what makes the fit hold once coded: the
// decoder predicts from what it reconstructed. Returns false where the
// samples determine no predictor (silence, too few of them).
bool fit_weights(const int16_t* target, const int16_t* context, uint32_t count, uint32_t stride,
                 const int32_t history[4], int32_t weights[4]);
