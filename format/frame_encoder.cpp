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

// The decoder's predictor step, repeated here so the compiler can inline it
// into the search loops; encode->decode agreement tests hold the two equal.
inline int32_t predict(const LmsState& state)
{
    uint32_t sum = 0;
    for (int i = 0; i < 4; ++i)
        sum += static_cast<uint32_t>(state.history[i]) * static_cast<uint32_t>(state.weights[i]);
    return static_cast<int32_t>(sum) >> 13;
}

inline void adapt(LmsState* state, int32_t sample, int32_t residual)
{
    const uint32_t delta = static_cast<uint32_t>(residual >> 4);
    for (int i = 0; i < 4; ++i) {
        // All ones for a negative history value: negates delta without a
        // branch the audio would make unpredictable.
        const uint32_t negative = static_cast<uint32_t>(state->history[i] >> 31);
        const uint32_t step = (delta ^ negative) - negative;
        state->weights[i] = static_cast<int32_t>(static_cast<uint32_t>(state->weights[i]) + step);
    }
    state->history[0] = state->history[1];
    state->history[1] = state->history[2];
    state->history[2] = state->history[3];
    state->history[3] = sample;
}

int64_t square(int64_t value)
{
    return value * value;
}

// Replays a chosen slice exactly as the decoder will, for the caller's
// reconstruction.
void replay_slice(uint64_t word, uint32_t count, uint32_t stride, LmsState state, int16_t* recon)
{
    const int32_t* row = dequant_table[word >> 60];
    for (uint32_t i = 0; i < count; ++i, word <<= 3) {
        const int32_t residual = row[(word >> 57) & 7];
        const int16_t sample = saturate16(lms_predict(&state) + residual);
        recon[i * stride] = sample;
        lms_adapt(&state, sample, residual);
    }
}

struct SliceResult {
    uint64_t word;
    int64_t cost;
    LmsState end_state;
};

// ---- Exhaustive search -------------------------------------------------

SliceResult exhaustive_try(const int16_t* pcm, uint32_t count, uint32_t stride, uint32_t scale,
                           const LmsState& start)
{
    SliceResult result{scale, 0, start};
    const int32_t* row = dequant_table[scale];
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
            const int16_t sample = saturate16(lms_predict(&result.end_state) + residual);
            result.cost += square(sample - target);
            lms_adapt(&result.end_state, sample, residual);
        }
        result.word = (result.word << 3) | best_code;
    }
    return result;
}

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

// ---- Refined search ----------------------------------------------------
//
// Costs are the squared error after clamping, shifted up by 16 bits; the
// low bits add a small tie-breaker: the distance before clamping. When the
// prediction has run far past the rails every code clamps to the same
// sample, and the tie-breaker then picks the residual that pulls the
// prediction back, instead of one that lets the weights run away further.

constexpr int COST_SHIFT = 16;
constexpr int64_t TIE_LIMIT = 65535 / SLICE_SAMPLES;

// Codes in the order of their residuals, most negative first.
constexpr uint32_t CODES_ASCENDING[8] = {7, 5, 3, 1, 0, 2, 4, 6};

struct Path {
    LmsState state;
    uint64_t word;
    int64_t cost;
};

// Two code paths are kept through the slice: at every sample each path
// offers the nearest residual below and the nearest above what it needs,
// and the two cheapest of those (up to) four continue. This sees a little
// past the current sample, which matters where a greedy choice steers the
// predictor into a corner it cannot leave within the slice.
struct Candidate {
    int32_t residual;
    uint32_t code;
    int16_t sample;
    int64_t cost;
};

// What one residual costs at this sample.
inline Candidate judge(const int32_t* ascending, int k, int32_t prediction, int32_t target)
{
    const int32_t residual = ascending[k];
    const int16_t sample = saturate16(prediction + residual);
    int64_t miss = static_cast<int64_t>(prediction) + residual - target;
    miss = miss < 0 ? -miss : miss;
    return {residual, CODES_ASCENDING[k], sample,
            (square(sample - target) << COST_SHIFT) + (miss < TIE_LIMIT ? miss : TIE_LIMIT)};
}

// The single-path search: the same choices the two-path one would make
// with one path, written out for speed since it runs at every scale. It
// follows LANES scale factors at once: their chains are independent, so a
// core works on them side by side instead of waiting on one. A lane stops
// counting once its cost passes `bound`; all stop when every lane has.
template <int LANES>
void greedy_try(const int16_t* pcm, uint32_t count, uint32_t stride, const uint32_t* scales,
                const LmsState& start, int64_t bound, SliceResult* out, bool* alive)
{
    int32_t ascending[LANES][8];
    LmsState state[LANES];
    uint64_t word[LANES];
    int64_t cost[LANES];
    for (int lane = 0; lane < LANES; ++lane) {
        const int32_t* row = dequant_table[scales[lane]];
        for (int k = 0; k < 8; ++k)
            ascending[lane][k] = row[CODES_ASCENDING[k]];
        state[lane] = start;
        word[lane] = scales[lane];
        cost[lane] = 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t target = pcm[i * stride];
        bool any = false;
        for (int lane = 0; lane < LANES; ++lane) {
            const int32_t* levels = ascending[lane];
            const int32_t prediction = predict(state[lane]);
            const int32_t wanted = target - prediction;
            int above = 0;
            for (int k = 0; k < 8; ++k)
                above += levels[k] < wanted;
            // The nearest level on each side of what is wanted (the same one
            // twice at the ends); selects rather than branches, since which
            // side wins is as unpredictable as the audio.
            const int up_k = above < 8 ? above : 7;
            const int down_k = above > 0 ? above - 1 : 0;
            const Candidate up = judge(levels, up_k, prediction, target);
            const Candidate down = judge(levels, down_k, prediction, target);
            // Same preference on ties as the two-path search.
            const bool down_first = up.residual + down.residual > 0;
            const bool take_up = down_first ? up.cost < down.cost : up.cost <= down.cost;
            Candidate pick;
            pick.residual = take_up ? up.residual : down.residual;
            pick.code = take_up ? up.code : down.code;
            pick.sample = take_up ? up.sample : down.sample;
            pick.cost = take_up ? up.cost : down.cost;
            cost[lane] += pick.cost;
            any |= cost[lane] <= bound;
            word[lane] = (word[lane] << 3) | pick.code;
            adapt(&state[lane], pick.sample, pick.residual);
        }
        if (!any)
            break;
    }
    const uint32_t unused = SLICE_SAMPLES - count;
    for (int lane = 0; lane < LANES; ++lane) {
        // Costs only grow, so a lane past the bound at any point ends past it.
        alive[lane] = cost[lane] <= bound;
        out[lane].word = word[lane] << (3 * unused);
        out[lane].cost = cost[lane];
        out[lane].end_state = state[lane];
    }
}

template <int BEAM>
bool refined_try(const int16_t* pcm, uint32_t count, uint32_t stride, uint32_t scale,
                 const LmsState& start, int64_t bound, SliceResult* out)
{
    const int32_t* row = dequant_table[scale];
    int32_t ascending[8];
    for (int k = 0; k < 8; ++k)
        ascending[k] = row[CODES_ASCENDING[k]];

    Path paths[BEAM];
    int live = 1;
    paths[0] = Path{start, scale, 0};

    for (uint32_t i = 0; i < count; ++i) {
        const int32_t target = pcm[i * stride];
        Path next[2 * BEAM];
        int made = 0;
        for (int p = 0; p < live; ++p) {
            const Path& path = paths[p];
            const int32_t prediction = predict(path.state);
            const int32_t wanted = target - prediction;
            // First residual at or above what is wanted.
            int above = 0;
            for (int k = 0; k < 8; ++k)
                above += ascending[k] < wanted;
            // On a tie the first one offered wins: the smaller residual,
            // and of +r and -r the positive one, whose weight update is
            // the smaller (the delta of -1 is -1, that of +1 is 0).
            int nearest[2] = {above < 8 ? above : 7, above > 0 && above < 8 ? above - 1 : -1};
            if (nearest[1] >= 0 && ascending[nearest[0]] + ascending[nearest[1]] > 0) {
                nearest[0] = above - 1;
                nearest[1] = above;
            }
            for (int k : nearest) {
                if (k < 0)
                    continue;
                const int32_t residual = ascending[k];
                const int16_t sample = saturate16(prediction + residual);
                int64_t miss = static_cast<int64_t>(prediction) + residual - target;
                miss = miss < 0 ? -miss : miss;
                Path& child = next[made++];
                child.state = path.state;
                child.cost = path.cost + (square(sample - target) << COST_SHIFT) +
                             (miss < TIE_LIMIT ? miss : TIE_LIMIT);
                child.word = (path.word << 3) | CODES_ASCENDING[k];
                adapt(&child.state, sample, residual);
            }
        }
        // Keep the BEAM cheapest children; on equal cost the earlier one,
        // so the choice never depends on anything but the inputs.
        live = made < BEAM ? made : BEAM;
        for (int p = 0; p < live; ++p) {
            int pick = p;
            for (int q = p + 1; q < made; ++q)
                if (next[q].cost < next[pick].cost)
                    pick = q;
            const Path chosen = next[pick];
            for (int q = pick; q > p; --q)
                next[q] = next[q - 1];
            next[p] = chosen;
            paths[p] = chosen;
        }
        // Costs only grow: once the cheapest path is past the best slice
        // found so far, this scale factor cannot win.
        if (paths[0].cost > bound)
            return false;
    }
    const uint32_t unused = SLICE_SAMPLES - count;
    out->word = unused ? paths[0].word << (3 * unused) : paths[0].word;
    out->cost = paths[0].cost;
    out->end_state = paths[0].state;
    return true;
}

SliceResult refined_slice(const int16_t* pcm, uint32_t count, uint32_t stride,
                          const LmsState& start, uint32_t* last_scale)
{
    // Neighbouring slices mostly want similar scale factors: trying the
    // previous one first, then its neighbours outwards, finds a tight bound
    // early and lets the far ones stop after a few samples.
    SliceResult best{};
    bool found = false;
    const int centre = static_cast<int>(*last_scale);
    auto consider = [&](const SliceResult& candidate) {
        // Equal costs go to the lower scale factor, so the result does not
        // depend on the order of the search.
        if (!found || candidate.cost < best.cost ||
            (candidate.cost == best.cost && (candidate.word >> 60) < (best.word >> 60))) {
            best = candidate;
            found = true;
        }
    };
    {
        SliceResult candidate;
        bool alive;
        greedy_try<1>(pcm, count, stride, last_scale, start, INT64_MAX, &candidate, &alive);
        consider(candidate);
    }
    for (int distance = 1; distance < 16; ++distance) {
        const int below = centre - distance;
        const int above = centre + distance;
        SliceResult candidates[2];
        bool alive[2];
        if (below >= 0 && above <= 15) {
            const uint32_t scales[2] = {static_cast<uint32_t>(below), static_cast<uint32_t>(above)};
            greedy_try<2>(pcm, count, stride, scales, start, best.cost, candidates, alive);
            for (int lane = 0; lane < 2; ++lane)
                if (alive[lane])
                    consider(candidates[lane]);
        } else if (below >= 0 || above <= 15) {
            const uint32_t scale = static_cast<uint32_t>(below >= 0 ? below : above);
            greedy_try<1>(pcm, count, stride, &scale, start, best.cost, candidates, alive);
            if (alive[0])
                consider(candidates[0]);
        }
    }
    // The second path pays off only at the scale factors that come close;
    // it replaces the greedy result only where it is strictly better.
    const uint32_t greedy_scale = static_cast<uint32_t>(best.word >> 60);
    for (uint32_t scale = greedy_scale > 0 ? greedy_scale - 1 : 0;
         scale <= greedy_scale + 1 && scale < 16; ++scale) {
        SliceResult candidate;
        if (refined_try<2>(pcm, count, stride, scale, start, best.cost - 1, &candidate) &&
            candidate.cost < best.cost)
            best = candidate;
    }
    *last_scale = static_cast<uint32_t>(best.word >> 60);
    return best;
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
                      LmsState* lms, uint8_t* out, int16_t* recon, EncoderSearch search)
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

    // Where each channel's scale factor search starts; a frame stands on
    // its own, so this does not carry over from the previous frame.
    uint32_t last_scale[MAX_CHANNELS];
    for (uint32_t c = 0; c < channels; ++c)
        last_scale[c] = 8;

    for (uint32_t group = 0; group < samples; group += SLICE_SAMPLES) {
        const uint32_t count = samples - group < SLICE_SAMPLES ? samples - group : SLICE_SAMPLES;
        for (uint32_t c = 0; c < channels; ++c, cursor += SLICE_BYTES) {
            const uint32_t first = group * channels + c;
            const SliceResult chosen =
                search == EncoderSearch::Exhaustive
                    ? exhaustive_slice(pcm + first, count, channels, lms[c])
                    : refined_slice(pcm + first, count, channels, lms[c], &last_scale[c]);
            if (recon)
                replay_slice(chosen.word, count, channels, lms[c], recon + first);
            lms[c] = chosen.end_state;
            write_be64(cursor, chosen.word);
        }
    }
    return size;
}
