// Channels and frames: each channel of a frame coded by the search its
// level names, the header weights chosen where the level searches them,
// and the frame written. The searches live in files of their own.
#include "libzeb/encode/frame_encoder.h"

#include <algorithm>

#include "libzeb/common/headers.h"
#include "libzeb/decode/frame_decoder.h"
#include "libzeb/encode/beam_across_slices.h"
#include "libzeb/encode/fast_search.h"
#include "libzeb/encode/weight_fit.h"

namespace
{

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

// Codes one channel of a frame, slice after slice, into `words`; returns
// the squared error. A shape of no frame paths is the plain search.
int64_t code_channel(const int16_t* pcm, uint32_t samples, uint32_t stride, EncoderSearch search,
                     FrameShape shape, LmsState* lms, uint64_t* words,
                     SliceSearch exhaustive = nullptr)
{
    if (shape.frame_paths > 0 && search != EncoderSearch::Exhaustive)
        return code_channel_across(pcm, samples, stride, shape, lms, words);
    int64_t error = 0;
    // Where the scale factor search starts; a frame stands on its own, so
    // this does not carry over from the previous frame.
    uint32_t last_scale = 8;
    for (uint32_t group = 0, g = 0; group < samples; group += SLICE_SAMPLES, ++g) {
        const uint32_t count = samples - group < SLICE_SAMPLES ? samples - group : SLICE_SAMPLES;
        const int16_t* slice = pcm + static_cast<size_t>(group) * stride;
        SliceResult chosen;
        if (search == EncoderSearch::Exhaustive)
            chosen = exhaustive(slice, count, stride, *lms, &last_scale);
        else
            chosen = search_slice(slice, count, stride, *lms, &last_scale);
        *lms = chosen.end_state;
        words[g] = chosen.word;
        error += chosen.cost;
    }
    return error;
}

// Decodes one slice exactly as the decoder will into `recon`; returns the
// state after it.
LmsState replay_slice(uint64_t word, uint32_t count, uint32_t stride, LmsState state,
                      int16_t* recon)
{
    const int32_t* row = dequant_table[word >> 60];
    for (uint32_t i = 0; i < count; ++i, word <<= 3) {
        const int32_t residual = row[(word >> 57) & 7];
        const int16_t sample = saturate16(lms_predict(&state) + residual);
        recon[i * stride] = sample;
        lms_adapt(&state, sample, residual);
    }
    return state;
}

void replay_channel(const uint64_t* words, uint32_t samples, uint32_t stride, LmsState state,
                    int16_t* recon)
{
    for (uint32_t group = 0, g = 0; group < samples; group += SLICE_SAMPLES, ++g) {
        const uint32_t count = samples - group < SLICE_SAMPLES ? samples - group : SLICE_SAMPLES;
        state = replay_slice(words[g], count, stride, state,
                             recon + static_cast<size_t>(group) * stride);
    }
}

// One coding of a channel through a frame: where it starts (what the
// header stores), its slices, where it ends and its squared error.
struct ChannelCoding {
    LmsState start;
    LmsState end;
    int64_t error;
    uint64_t words[FRAME_SLICES];
};

void code_from(const int16_t* pcm, uint32_t samples, uint32_t stride, EncoderSearch search,
               FrameShape shape, const LmsState& start, ChannelCoding* out,
               SliceSearch exhaustive = nullptr)
{
    out->start = start;
    out->end = start;
    out->error =
        code_channel(pcm, samples, stride, search, shape, &out->end, out->words, exhaustive);
}

// How a level searches the frame once the header trials are done: its
// search across slices, and how many times the weights are fitted again
// to that search's own reconstruction and the frame coded again (the
// trials judge weights by the plain search, which is about as good at a
// fraction of the time; a refit to the closer coding often gains a
// little more). Best keeps half as many codings again (codec_bench: about
// 0.1 dB more than Refined at about two thirds of its speed, and still
// above five times real time per core on the noisy mix; eight codings
// and a second refit gain about 0.1 dB more at under five times).
struct LevelPlan {
    FrameShape shape;
    int refits;
};

LevelPlan level_plan(EncoderSearch search)
{
    if (search == EncoderSearch::Best)
        return {{6, 1}, 1};
    return {{4, 1}, 1};
}

// Chooses the weights a channel's frame header starts from, and codes it.
// The weights adapt by the residual shifted right by 4, so on well
// predicted material they barely move within a frame: where they start
// matters more than anything the slices choose. The candidates are the
// given weights, a least-squares fit to the input, and fits to the trial
// codings' own reconstructions (what the decoder will predict from); each
// is judged by coding the whole frame, since fits that look good on the
// first few slices often are not.
void code_channel_with_header(const int16_t* pcm, uint32_t samples, EncoderSearch search,
                              const LmsState& given, ChannelCoding* best)
{
    // The given state coded by the plain search comes first: the result
    // is never worse than that.
    code_from(pcm, samples, 1, search, {0, 0}, given, best);
    ChannelCoding candidate;
    ChannelCoding* trial = &candidate;
    auto try_weights = [&](const int32_t weights[4]) {
        LmsState start = given;
        for (int i = 0; i < 4; ++i)
            start.weights[i] = weights[i];
        if (std::equal(start.weights, start.weights + 4, best->start.weights))
            return false;
        code_from(pcm, samples, 1, search, {0, 0}, start, trial);
        if (trial->error >= best->error)
            return false;
        std::swap(*best, *trial);
        return true;
    };
    int32_t weights[4];
    if (fit_weights(pcm, pcm, samples, 1, given.history, weights))
        try_weights(weights);
    int16_t recon[FRAME_SAMPLES];
    replay_channel(best->words, samples, 1, best->start, recon);
    if (fit_weights(pcm, recon, samples, 1, given.history, weights))
        try_weights(weights);
    const LevelPlan plan = level_plan(search);
    code_from(pcm, samples, 1, search, plan.shape, best->start, trial);
    if (trial->error < best->error)
        std::swap(*best, *trial);
    for (int round = 0; round < plan.refits; ++round) {
        replay_channel(best->words, samples, 1, best->start, recon);
        if (!fit_weights(pcm, recon, samples, 1, given.history, weights))
            return;
        LmsState start = given;
        for (int i = 0; i < 4; ++i)
            start.weights[i] = weights[i];
        if (std::equal(start.weights, start.weights + 4, best->start.weights))
            return;
        code_from(pcm, samples, 1, search, plan.shape, start, trial);
        if (trial->error >= best->error)
            return;
        std::swap(*best, *trial);
    }
}

} // namespace

LmsState lms_initial_state()
{
    return LmsState{{0, 0, 0, 0}, {0, 0, -(1 << 13), 1 << 14}};
}

uint32_t encode_frame(const int16_t* pcm, uint32_t samples, uint32_t channels, uint32_t sample_rate,
                      LmsState* lms, uint8_t* out, int16_t* recon, EncoderSearch search,
                      SliceSearch exhaustive)
{
    if (search == EncoderSearch::Exhaustive && !exhaustive)
        return 0;
    if (samples == 0 || samples > FRAME_SAMPLES)
        return 0;
    if (channels == 0 || channels > MAX_CHANNELS)
        return 0;
    if (sample_rate == 0 || sample_rate > MAX_SAMPLE_RATE)
        return 0;

    const uint32_t size = frame_size_for(channels, samples);
    write_frame_header(out, {channels, sample_rate, samples, size});
    uint8_t* cursor = out + FRAME_HEADER_BYTES;
    for (uint32_t c = 0; c < channels; ++c, cursor += LMS_STATE_BYTES)
        store_state(&lms[c], cursor);

    // Channels are independent chains through the frame: each is coded on
    // its own and the slices are interleaved afterwards.
    uint8_t* const states = out + FRAME_HEADER_BYTES;
    const uint32_t groups = (samples + SLICE_SAMPLES - 1) / SLICE_SAMPLES;
    ChannelCoding coding;
    for (uint32_t c = 0; c < channels; ++c) {
        if (search == EncoderSearch::Exhaustive || search == EncoderSearch::Fast) {
            code_from(pcm + c, samples, channels, search, {0, 0}, lms[c], &coding, exhaustive);
        } else {
            int16_t channel_pcm[FRAME_SAMPLES];
            for (uint32_t i = 0; i < samples; ++i)
                channel_pcm[i] = pcm[static_cast<size_t>(i) * channels + c];
            code_channel_with_header(channel_pcm, samples, search, lms[c], &coding);
        }
        lms[c] = coding.end;
        store_state(&coding.start, states + LMS_STATE_BYTES * c);
        for (uint32_t g = 0; g < groups; ++g)
            write_be64(cursor + SLICE_BYTES * (g * channels + c), coding.words[g]);
        if (recon)
            replay_channel(coding.words, samples, channels, coding.start, recon + c);
    }
    return size;
}

void warm_up(const int16_t* pcm, uint32_t samples, uint32_t channels, LmsState* lms)
{
    uint64_t words[FRAME_SLICES];
    for (uint32_t c = 0; c < channels; ++c)
        code_channel(pcm + c, samples, channels, EncoderSearch::Fast, {0, 0}, &lms[c], words);
}
