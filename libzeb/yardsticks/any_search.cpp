/*
 * Forwards the encoder's three entry points with exhaustive_slice_search added as the last
 * argument, so that a caller can select the exhaustive search as well as the encoder's own. The
 * other arguments and the return values pass through unchanged.
 */
#include "libzeb/yardsticks/any_search.h"

#include "libzeb/yardsticks/exhaustive_search.h"

uint32_t encode_frame_with(const int16_t* pcm, uint32_t samples, uint32_t channels,
                           uint32_t sample_rate, LmsState* lms, uint8_t* out, int16_t* recon,
                           EncoderSearch search)
{
    return encode_frame(pcm, samples, channels, sample_rate, lms, out, recon, search,
                        exhaustive_slice_search);
}

// The caller supplies the pool and the predictor state here, while encode_stream_with takes a
// thread count and no predictor state.
size_t encode_frames_with(const int16_t* pcm, uint32_t context, uint32_t samples, uint32_t channels,
                          uint32_t sample_rate, EncoderSearch search, LmsState* lms, uint8_t* out,
                          int16_t* recon, WorkPool* pool)
{
    return encode_frames(pcm, context, samples, channels, sample_rate, search, lms, out, recon,
                         pool, exhaustive_slice_search);
}

bool encode_stream_with(const int16_t* pcm, uint32_t samples_per_channel, uint32_t channels,
                        uint32_t sample_rate, std::vector<uint8_t>* out,
                        std::vector<int16_t>* recon, EncoderSearch search, uint32_t threads)
{
    return encode_stream(pcm, samples_per_channel, channels, sample_rate, out, recon, search,
                         threads, exhaustive_slice_search);
}
