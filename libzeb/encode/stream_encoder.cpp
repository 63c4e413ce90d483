#include "libzeb/encode/stream_encoder.h"

#include <algorithm>

#include "libzeb/common/work_pool.h"
#include "libzeb/encode/frame_encoder.h"
#include "libzeb/encode/weight_fit.h"

bool search_chains_frames(EncoderSearch search)
{
    return search == EncoderSearch::Exhaustive || search == EncoderSearch::Fast;
}

namespace
{

// How far before a frame coded on its own the plain search runs to find
// the weights it starts from: far enough for the weights to settle where
// the sign updates leave them in balance, which on pure tones is worth
// more than any fit (tens of dB), short enough to cost a tenth of a frame.
constexpr uint32_t WARM_UP_SAMPLES = 512;
// The warm-up itself starts from the four input samples before it.
static_assert(FRAME_CONTEXT == WARM_UP_SAMPLES + 4);

// The initial weights, with the `first` sample frames before (up to four
// of them) as history: silence before the stream's start.
void input_history(const int16_t* pcm, uint32_t first, uint32_t channels, LmsState* lms)
{
    for (uint32_t c = 0; c < channels; ++c) {
        lms[c] = lms_initial_state();
        for (uint32_t i = 0; i < 4 && i < first; ++i)
            lms[c].history[3 - i] = pcm[static_cast<size_t>(first - 1 - i) * channels + c];
    }
}

} // namespace

void frame_start_states(const int16_t* pcm, uint32_t first, uint32_t channels, LmsState* lms)
{
    const uint32_t warm = std::min(WARM_UP_SAMPLES, first);
    input_history(pcm, first - warm, channels, lms);
    // The warm-up starts from a fit to its own stretch of input: from the
    // initial weights, 512 samples do not always reach where a chained
    // coding would be (on clipped material they fall short by 0.1 dB).
    for (uint32_t c = 0; c < channels; ++c) {
        int16_t window[WARM_UP_SAMPLES];
        for (uint32_t i = 0; i < warm; ++i)
            window[i] = pcm[static_cast<size_t>(first - warm + i) * channels + c];
        fit_weights(window, window, warm, 1, lms[c].history, lms[c].weights);
    }
    warm_up(pcm + static_cast<size_t>(first - warm) * channels, warm, channels, lms);
    // The header stores the input itself as history: the frame's first
    // predictions are then as good as the input allows.
    LmsState before[MAX_CHANNELS];
    input_history(pcm, first, channels, before);
    for (uint32_t c = 0; c < channels; ++c)
        std::copy(before[c].history, before[c].history + 4, lms[c].history);
}

namespace
{

bool stream_fits(uint32_t samples, uint32_t channels, uint32_t sample_rate)
{
    return samples > 0 && channels > 0 && channels <= MAX_CHANNELS && sample_rate > 0 &&
           sample_rate <= MAX_SAMPLE_RATE;
}

struct FramesJob {
    const int16_t* pcm; // the block, with its context before it
    uint32_t context;
    uint32_t samples;
    uint32_t channels;
    uint32_t sample_rate;
    EncoderSearch search;
    uint8_t* out;
    int16_t* recon;
    LmsState last_end[MAX_CHANNELS];
    uint32_t last;
};

// One frame coded on its own; frame k's bytes have their own place, so
// the threads never share anything they write.
void encode_one_frame(void* context, uint32_t k)
{
    FramesJob* job = static_cast<FramesJob*>(context);
    const uint32_t start = k * FRAME_SAMPLES;
    const uint32_t count = std::min(FRAME_SAMPLES, job->samples - start);
    const size_t first = static_cast<size_t>(start) * job->channels;
    LmsState lms[MAX_CHANNELS];
    frame_start_states(job->pcm - static_cast<size_t>(job->context) * job->channels,
                       job->context + start, job->channels, lms);
    encode_frame(job->pcm + first, count, job->channels, job->sample_rate, lms,
                 job->out + static_cast<size_t>(k) * max_frame_size(job->channels),
                 job->recon ? job->recon + first : nullptr, job->search);
    if (k == job->last)
        std::copy(lms, lms + job->channels, job->last_end);
}

} // namespace

size_t encode_frames(const int16_t* pcm, uint32_t context, uint32_t samples, uint32_t channels,
                     uint32_t sample_rate, EncoderSearch search, LmsState* lms, uint8_t* out,
                     int16_t* recon, WorkPool* pool, SliceSearch exhaustive)
{
    if (!stream_fits(samples, channels, sample_rate))
        return 0;
    if (search == EncoderSearch::Exhaustive && !exhaustive)
        return 0;
    const uint32_t frames = (samples + FRAME_SAMPLES - 1) / FRAME_SAMPLES;
    const size_t bytes = static_cast<size_t>(frames - 1) * max_frame_size(channels) +
                         frame_size_for(channels, samples - (frames - 1) * FRAME_SAMPLES);
    if (search_chains_frames(search)) {
        for (uint32_t k = 0; k < frames; ++k) {
            const uint32_t start = k * FRAME_SAMPLES;
            const size_t first = static_cast<size_t>(start) * channels;
            encode_frame(pcm + first, std::min(FRAME_SAMPLES, samples - start), channels,
                         sample_rate, lms, out + static_cast<size_t>(k) * max_frame_size(channels),
                         recon ? recon + first : nullptr, search, exhaustive);
        }
        return bytes;
    }
    FramesJob job{pcm, context, samples, channels, sample_rate, search, out, recon, {}, frames - 1};
    work_pool_run(pool, frames, encode_one_frame, &job);
    std::copy(job.last_end, job.last_end + channels, lms);
    return bytes;
}

bool encode_stream(const int16_t* pcm, uint32_t samples_per_channel, uint32_t channels,
                   uint32_t sample_rate, std::vector<uint8_t>* out, std::vector<int16_t>* recon,
                   EncoderSearch search, uint32_t threads, SliceSearch exhaustive)
{
    if (!stream_fits(samples_per_channel, channels, sample_rate))
        return false;
    if (search == EncoderSearch::Exhaustive && !exhaustive)
        return false;

    const uint32_t frames = (samples_per_channel + FRAME_SAMPLES - 1) / FRAME_SAMPLES;
    out->assign(STREAM_HEADER_BYTES + static_cast<size_t>(frames) * max_frame_size(channels), 0);
    if (recon)
        recon->assign(static_cast<size_t>(samples_per_channel) * channels, 0);
    write_stream_header(out->data(), samples_per_channel);

    LmsState lms[MAX_CHANNELS];
    for (uint32_t c = 0; c < channels; ++c)
        lms[c] = lms_initial_state();
    // No more threads than frames, and none at all for the chained searches.
    const uint32_t wanted = search_chains_frames(search) ? 1 : pool_thread_count(threads);
    WorkPool* pool = wanted > 1 ? work_pool_create(wanted - 1) : nullptr;
    const size_t written = encode_frames(pcm, 0, samples_per_channel, channels, sample_rate, search,
                                         lms, out->data() + STREAM_HEADER_BYTES,
                                         recon ? recon->data() : nullptr, pool, exhaustive);
    work_pool_destroy(pool);
    out->resize(STREAM_HEADER_BYTES + written);
    return true;
}
