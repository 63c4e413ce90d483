/*
 * Tries a slice at each of the sixteen scale factors from the same starting predictor state and
 * keeps the attempt with the lowest squared error. Each attempt decodes as it encodes, so its cost
 * and end state come from the samples a decoder would produce.
 */
#include "libzeb/yardsticks/exhaustive_search.h"

#include "libzeb/decode/frame_decoder.h"

namespace
{

SliceResult exhaustive_try(const int16_t* pcm, uint32_t count, uint32_t stride, uint32_t scale,
                           const LmsState& start)
{
    SliceResult result{scale, 0, start};
    const int32_t* row = dequant_table[scale];
    // Runs past `count` so that a short slice is shifted as far as a full one: twenty shifts of
    // three bits carry the scale factor from the bottom of the word to its top four bits.
    for (uint32_t i = 0; i < SLICE_SAMPLES; ++i) {
        uint32_t best_code = 0;
        if (i < count) {
            const int32_t target = pcm[i * stride];
            const int32_t wanted = target - lms_predict(&result.end_state);
            int32_t best_distance = INT32_MAX;
            for (uint32_t code = 0; code < 8; ++code) {
                const int32_t distance =
                    row[code] > wanted ? row[code] - wanted : wanted - row[code];
                if (distance < best_distance) {
                    best_distance = distance;
                    best_code = code;
                }
            }
            const int32_t residual = row[best_code];
            // Clipped before the error is measured and the predictor adapts, as in decoding.
            const int16_t sample = saturate16(lms_predict(&result.end_state) + residual);
            result.cost += square(sample - target);
            lms_adapt(&result.end_state, sample, residual);
        }
        result.word = (result.word << 3) | best_code;
    }
    return result;
}

} // namespace

SliceResult exhaustive_slice(const int16_t* pcm, uint32_t count, uint32_t stride,
                             const LmsState& start)
{
    SliceResult best = exhaustive_try(pcm, count, stride, 0, start);
    for (uint32_t scale = 1; scale < 16; ++scale) {
        const SliceResult candidate = exhaustive_try(pcm, count, stride, scale, start);
        if (candidate.cost < best.cost)
            best = candidate;
    }
    return best;
}

SliceResult exhaustive_slice_search(const int16_t* pcm, uint32_t count, uint32_t stride,
                                    const LmsState& start, uint32_t* last_scale)
{
    // exhaustive_try left the scale factor in bits 60 to 63 of the word, so the shift recovers it.
    const SliceResult chosen = exhaustive_slice(pcm, count, stride, start);
    *last_scale = static_cast<uint32_t>(chosen.word >> 60);
    return chosen;
}
