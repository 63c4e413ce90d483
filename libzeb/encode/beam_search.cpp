/*
 * Finds a slice's coding by carrying several partial codings along instead of one. beam_slice
 * takes search_slice's coding as the one to beat, then has beam_try code the slice from the same
 * start state at the scale factors in reach, under a bound that tightens with every improvement.
 * In beam_try each live path makes two offers per sample, and the cheapest offers become the next
 * live paths.
 */
#include "libzeb/encode/beam_search.h"

#include <utility>

#include "libzeb/encode/fast_search.h"
#include "libzeb/encode/nearest_level.h"

namespace
{

struct BeamPath {
    LmsState state;
    uint64_t word;
    int64_t cost;
};

// Leaves `from` as it was: both offers of one path can be kept, and the second needs the same
// state.
BeamPath extend(const BeamPath& from, int64_t cost, int32_t level, int32_t sample, int32_t k)
{
    return {lms_adapted(from.state, sample, level), (from.word << 3) | CODES_ASCENDING[k], cost};
}

} // namespace

// Offer o = 2 * path + n (n = 0 for the nearest level) is ranked by
// cost * 2 * MAX_BEAM + o: by cost, then by the order offers were made in.
bool beam_try(const int16_t* pcm, uint32_t count, uint32_t stride, uint32_t scale,
              const LmsState& start, int64_t bound, int width, SliceResult* out)
{
    constexpr int OFFERS = 2 * MAX_BEAM;
    constexpr int64_t NONE = INT64_MAX;
    const int32_t* levels = ascending_rows().level[scale];
    BeamPath buffers[2][MAX_BEAM];
    BeamPath* paths = buffers[0];
    BeamPath* next = buffers[1];
    paths[0] = {start, scale, 0};
    int live = 1;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t target = pcm[i * stride];
        int64_t keys[OFFERS];
        int32_t offer_k[OFFERS], offer_sample[OFFERS];
        int offers = 0;
        for (int p = 0; p < live; ++p) {
            const int32_t prediction = lms_predict(&paths[p].state);
            const NearestPair pair = nearest_pair(levels, target - prediction);
            offer_k[2 * p] = pair.first;
            offer_k[2 * p + 1] = pair.second;
            for (int o = 2 * p; o < 2 * p + 2; ++o) {
                const int32_t sample = saturate16(prediction + levels[offer_k[o]]);
                const int64_t cost = paths[p].cost + square(sample - target);
                offer_sample[o] = sample;
                // Path 1's second offer is o = 3; at a cost of 100 its key is 1603, and 1603 / 16
                // gives back the cost, 3 / 2 the path.
                keys[o] = cost > bound ? NONE : cost * OFFERS + o;
            }
            offers += 2;
        }
        // The `width` smallest keys, smallest first.
        int kept = 0;
        for (; kept < width && kept < offers; ++kept) {
            int at = 0;
            for (int o = 1; o < offers; ++o)
                at = keys[o] < keys[at] ? o : at;
            // What is left is past the bound or already taken.
            if (keys[at] == NONE)
                break;
            const int32_t k = offer_k[at];
            next[kept] = extend(paths[at / 2], keys[at] / OFFERS, levels[k], offer_sample[at], k);
            keys[at] = NONE;
        }
        if (kept == 0)
            return false;
        std::swap(paths, next);
        live = kept;
    }
    // Offers were kept smallest first, so path 0 is the cheapest. The shift fills the codes of a
    // short slice with zeros and brings the scale factor to the top four bits.
    out->word = paths[0].word << (3 * (SLICE_SAMPLES - count));
    out->cost = paths[0].cost;
    out->end_state = paths[0].state;
    return true;
}

SliceResult beam_slice(const int16_t* pcm, uint32_t count, uint32_t stride, const LmsState& start,
                       BeamShape shape, uint32_t* last_scale)
{
    SliceResult best = search_slice(pcm, count, stride, start, last_scale);
    const int plain = static_cast<int>(best.word >> 60);
    SliceResult candidate;
    // With plain 5 and reach 2 the order is 5, 4, 6, 3, 7.
    for (int d = 0; d <= 2 * shape.reach; ++d) {
        // The plain choice first, then outwards, below before above.
        const int scale = plain + (d % 2 ? -(d + 1) / 2 : d / 2);
        if (scale < 0 || scale > 15)
            continue;
        // One below the best cost lets only strictly closer codings through, so success alone
        // decides; at a best cost of 0 the first sample already fails.
        if (beam_try(pcm, count, stride, static_cast<uint32_t>(scale), start, best.cost - 1,
                     shape.width, &candidate))
            best = candidate;
    }
    *last_scale = static_cast<uint32_t>(best.word >> 60);
    return best;
}
