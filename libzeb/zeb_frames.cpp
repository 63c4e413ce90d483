// zeb.h's status texts and frame-level functions: thin doors onto the
// decoder and encoder, which keep their own C++ interfaces.
#include <algorithm>

#include "libzeb/common/probe.h"
#include "libzeb/decode/frame_decoder.h"
#include "libzeb/encode/encoder_level.h"
#include "libzeb/encode/frame_encoder.h"
#include "zeb/zeb.h"

const char* zeb_status_text(zeb_status status)
{
    switch (status) {
    case ZEB_OK: return "success";
    case ZEB_END: return "the end of the stream";
    case ZEB_ERROR_ARGUMENT: return "invalid argument";
    case ZEB_ERROR_MEMORY: return "out of memory";
    case ZEB_ERROR_OPEN: return "cannot open";
    case ZEB_ERROR_READ: return "cannot read";
    case ZEB_ERROR_WRITE: return "cannot write";
    case ZEB_ERROR_SEEK: return "cannot seek";
    case ZEB_ERROR_NOT_ZEB: return "not a ZEB stream";
    case ZEB_ERROR_CHANNELS: return "more than 8 channels";
    case ZEB_ERROR_FRAME: return "a frame does not decode";
    case ZEB_ERROR_LIMIT: return "beyond what a ZEB stream holds";
    case ZEB_ERROR_LENGTH: return "not as many samples as announced";
    case ZEB_ERROR_STATE: return "the encoder has already finished or failed";
    }
    return "unknown status";
}

zeb_status zeb_probe(const uint8_t* bytes, size_t size, zeb_info* info)
{
    if (!bytes || !info)
        return ZEB_ERROR_ARGUMENT;
    StreamInfo probed{};
    if (size < PROBE_BYTES || probe_stream(bytes, &probed) == 0)
        return ZEB_ERROR_NOT_ZEB;
    *info = {probed.channels, probed.sample_rate, probed.samples_per_channel};
    return probed.channels > MAX_CHANNELS ? ZEB_ERROR_CHANNELS : ZEB_OK;
}

zeb_status zeb_decode_frame(const zeb_info* info, const uint8_t* bytes, size_t size,
                            int16_t* samples, uint32_t* frame_samples, size_t* frame_bytes)
{
    if (frame_samples)
        *frame_samples = 0;
    if (frame_bytes)
        *frame_bytes = 0;
    if (!info || !bytes || !samples || info->channels == 0)
        return ZEB_ERROR_ARGUMENT;
    if (info->channels > MAX_CHANNELS)
        return ZEB_ERROR_CHANNELS;
    // The decoder's own state is a copy: the caller's record stays shareable
    // between threads.
    StreamInfo stream{};
    stream.channels = info->channels;
    stream.sample_rate = info->sample_rate;
    stream.samples_per_channel = info->samples_per_channel;
    // No frame is longer than a full one, and within that bound the caller's
    // room for one full frame always suffices.
    const uint32_t bounded =
        static_cast<uint32_t>(std::min<size_t>(size, max_frame_size(info->channels)));
    uint32_t n = 0;
    const uint32_t used = decode_frame(bytes, bounded, &stream, samples, &n);
    if (used == 0)
        return ZEB_ERROR_FRAME;
    if (frame_samples)
        *frame_samples = n;
    if (frame_bytes)
        *frame_bytes = used;
    return ZEB_OK;
}

void zeb_predictor_init(zeb_predictor* predictor)
{
    const LmsState start = lms_initial_state();
    std::copy(start.history, start.history + 4, predictor->history);
    std::copy(start.weights, start.weights + 4, predictor->weights);
}

void zeb_write_header(uint8_t* out, uint32_t samples_per_channel)
{
    write_stream_header(out, samples_per_channel);
}

zeb_status zeb_encode_frame(zeb_level level, uint32_t channels, uint32_t sample_rate,
                            const int16_t* samples, uint32_t count, zeb_predictor* predictors,
                            uint8_t* out, size_t* frame_bytes)
{
    if (frame_bytes)
        *frame_bytes = 0;
    if (!samples || !predictors || !out || !frame_bytes)
        return ZEB_ERROR_ARGUMENT;
    if (channels > MAX_CHANNELS)
        return ZEB_ERROR_CHANNELS;
    if (channels == 0 || sample_rate == 0 || sample_rate > MAX_SAMPLE_RATE || count == 0 ||
        count > FRAME_SAMPLES)
        return ZEB_ERROR_LIMIT;
    LmsState lms[MAX_CHANNELS];
    for (uint32_t c = 0; c < channels; ++c) {
        std::copy(predictors[c].history, predictors[c].history + 4, lms[c].history);
        std::copy(predictors[c].weights, predictors[c].weights + 4, lms[c].weights);
    }
    const uint32_t size = encode_frame(samples, count, channels, sample_rate, lms, out, nullptr,
                                       encoder_search(level));
    if (size == 0)
        return ZEB_ERROR_LIMIT;
    for (uint32_t c = 0; c < channels; ++c) {
        std::copy(lms[c].history, lms[c].history + 4, predictors[c].history);
        std::copy(lms[c].weights, lms[c].weights + 4, predictors[c].weights);
    }
    *frame_bytes = size;
    return ZEB_OK;
}
