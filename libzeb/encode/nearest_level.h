// The level a search codes a sample with: of a row of dequant_table, the
// one nearest what is wanted (the sample minus the prediction), judged
// before clamping; on equal distance the smaller residual, and of +r and
// -r the positive one. That is the code the exhaustive search's loop meets
// first, so every faster search that takes it writes the exhaustive bytes.
#pragma once

#include <algorithm>

#include "libzeb/decode/frame_decoder.h"

// Codes in the order of their residuals, most negative first.
inline constexpr uint32_t CODES_ASCENDING[8] = {7, 5, 3, 1, 0, 2, 4, 6};

// dequant_table's rows in ascending order of residual (codes
// CODES_ASCENDING), built once.
struct AscendingRows {
    int32_t level[16][8];
};

inline const AscendingRows& ascending_rows()
{
    static const AscendingRows rows = [] {
        AscendingRows out{};
        for (int s = 0; s < 16; ++s)
            for (int k = 0; k < 8; ++k)
                out.level[s][k] = dequant_table[s][CODES_ASCENDING[k]];
        return out;
    }();
    return rows;
}

// The nearest level of an ascending row and the nearer of the ones beside
// it, as ascending positions.
struct NearestPair {
    int32_t first;
    int32_t second;
};

// Blended by masks rather than branched: which side wins is as
// unpredictable as the audio, so a branch would be mispredicted half the
// time. The four-lane search (fast_search_lanes.cpp) takes the same choice
// lane by lane.
[[gnu::always_inline]] inline NearestPair nearest_pair(const int32_t* levels, int32_t wanted)
{
    // How many levels lie below what is wanted. The levels are +-a0..a3,
    // so four compares against the magnitude do: for wanted > 0 the four
    // negative levels and the a_j < wanted; otherwise the -a_j < wanted,
    // that is all but the a_j <= -wanted.
    const int32_t not_positive = -static_cast<int32_t>(wanted <= 0); // all ones or zero
    const int32_t magnitude = ((wanted ^ not_positive) - not_positive) + (not_positive & 1);
    const int32_t* magnitudes = levels + 4;
    const int32_t smaller = (magnitudes[0] < magnitude) + (magnitudes[1] < magnitude) +
                            (magnitudes[2] < magnitude) + (magnitudes[3] < magnitude);
    const int32_t above = 4 + ((smaller ^ not_positive) - not_positive);
    // The two levels around what is wanted. Past either end of the row the
    // end level and its neighbour: the signed distances below then always
    // favour the end level.
    const int32_t up_k = std::clamp(above, 1, 7);
    const int32_t down_k = up_k - 1;
    const int32_t up_distance = levels[up_k] - wanted;
    const int32_t down_distance = wanted - levels[down_k];
    const int32_t down_first = levels[up_k] + levels[down_k] > 0;
    // Bitwise, not logical, operators: no branch to mispredict.
    const int32_t take_up =
        (up_distance < down_distance) | ((up_distance == down_distance) & (down_first ^ 1));
    const int32_t flip = (up_k ^ down_k) & -take_up;
    return {down_k ^ flip, up_k ^ flip};
}
