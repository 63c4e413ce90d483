// zeb_encoder: samples in any amounts to a stream of whole frames, written
// as each one fills, with the header's count fixed at the start or the end.
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "libzeb/encode/encoder_level.h"
#include "libzeb/encode/frame_encoder.h"
#include "libzeb/encode/stream_encoder.h"
#include "zeb/zeb.h"

struct zeb_encoder {
    uint32_t channels;
    uint32_t sample_rate;
    EncoderSearch search;
    uint32_t announced; // the length given at open, 0 when unknown
    zeb_output output;
    void* user;
    bool to_memory;
    std::vector<uint8_t> memory; // the stream so far, without an output
    LmsState lms[MAX_CHANNELS];
    // The frame being filled, behind the FRAME_CONTEXT sample frames before
    // it (fewer at the start), which the searches that code each frame on
    // its own start from.
    std::vector<int16_t> pending;
    uint32_t context;
    uint32_t pending_frames;
    std::vector<uint8_t> frame; // one encoded frame
    uint64_t total;             // sample frames taken
    bool done;                  // finished, or failed: takes nothing more
};

namespace
{

zeb_status emit(zeb_encoder* encoder, const uint8_t* bytes, size_t size)
{
    if (encoder->to_memory) {
        try {
            encoder->memory.insert(encoder->memory.end(), bytes, bytes + size);
        } catch (const std::exception&) {
            return ZEB_ERROR_MEMORY;
        }
        return ZEB_OK;
    }
    return encoder->output.write(encoder->user, bytes, size) == 0 ? ZEB_OK : ZEB_ERROR_WRITE;
}

int16_t* frame_start(zeb_encoder* encoder)
{
    return encoder->pending.data() + size_t{encoder->context} * encoder->channels;
}

// Codes the pending frame exactly as encode_stream would code it there, and
// keeps its last samples as the next one's context.
zeb_status encode_pending(zeb_encoder* encoder)
{
    const uint32_t channels = encoder->channels;
    const size_t size =
        encode_frames(frame_start(encoder), encoder->context, encoder->pending_frames, channels,
                      encoder->sample_rate, encoder->search, encoder->lms, encoder->frame.data(),
                      nullptr, nullptr);
    const uint32_t held = encoder->context + encoder->pending_frames;
    const uint32_t keep = std::min(FRAME_CONTEXT, held);
    std::copy(encoder->pending.begin() + static_cast<ptrdiff_t>(held - keep) * channels,
              encoder->pending.begin() + static_cast<ptrdiff_t>(held) * channels,
              encoder->pending.begin());
    encoder->context = keep;
    encoder->pending_frames = 0;
    if (size == 0)
        return ZEB_ERROR_LIMIT;
    return emit(encoder, encoder->frame.data(), size);
}

zeb_status write_header(zeb_encoder* encoder, uint32_t samples_per_channel)
{
    uint8_t header[STREAM_HEADER_BYTES];
    write_stream_header(header, samples_per_channel);
    if (encoder->to_memory) {
        if (encoder->memory.size() < sizeof header)
            return emit(encoder, header, sizeof header);
        std::memcpy(encoder->memory.data(), header, sizeof header);
        return ZEB_OK;
    }
    return emit(encoder, header, sizeof header);
}

// A failed call leaves the encoder taking nothing more: a stream with a
// frame missing in the middle would decode to the wrong samples.
zeb_status settle(zeb_encoder* encoder, zeb_status status)
{
    if (status != ZEB_OK)
        encoder->done = true;
    return status;
}

} // namespace

zeb_status zeb_encoder_open(uint32_t channels, uint32_t sample_rate, zeb_level level,
                            uint32_t samples_per_channel, const zeb_output* output, void* user,
                            zeb_encoder** encoder)
{
    if (!encoder)
        return ZEB_ERROR_ARGUMENT;
    *encoder = nullptr;
    if (output && !output->write)
        return ZEB_ERROR_ARGUMENT;
    if (channels > MAX_CHANNELS)
        return ZEB_ERROR_CHANNELS;
    if (channels == 0 || sample_rate == 0 || sample_rate > MAX_SAMPLE_RATE)
        return ZEB_ERROR_LIMIT;
    // The count goes into the header at the end only where the output can
    // go back to it.
    if (samples_per_channel == 0 && output && !output->seek)
        return ZEB_ERROR_SEEK;

    zeb_encoder* made = new (std::nothrow) zeb_encoder{};
    if (!made)
        return ZEB_ERROR_MEMORY;
    made->channels = channels;
    made->sample_rate = sample_rate;
    made->search = encoder_search(level);
    made->announced = samples_per_channel;
    made->to_memory = output == nullptr;
    if (output)
        made->output = *output;
    made->user = user;
    for (uint32_t c = 0; c < channels; ++c)
        made->lms[c] = lms_initial_state();
    try {
        made->pending.resize(size_t{FRAME_CONTEXT + FRAME_SAMPLES} * channels);
        made->frame.resize(max_frame_size(channels));
    } catch (const std::exception&) {
        delete made;
        return ZEB_ERROR_MEMORY;
    }
    const zeb_status status = write_header(made, samples_per_channel);
    if (status != ZEB_OK) {
        delete made;
        return status;
    }
    *encoder = made;
    return ZEB_OK;
}

zeb_status zeb_encoder_push(zeb_encoder* encoder, const int16_t* samples, size_t sample_frames)
{
    if (!encoder || (!samples && sample_frames > 0))
        return ZEB_ERROR_ARGUMENT;
    if (encoder->done)
        return ZEB_ERROR_STATE;
    const uint64_t most = encoder->announced ? encoder->announced : UINT32_MAX;
    if (sample_frames > most - encoder->total)
        return settle(encoder, encoder->announced ? ZEB_ERROR_LENGTH : ZEB_ERROR_LIMIT);
    const uint32_t channels = encoder->channels;
    while (sample_frames > 0) {
        const size_t take =
            std::min<size_t>(FRAME_SAMPLES - encoder->pending_frames, sample_frames);
        std::copy(samples, samples + take * channels,
                  frame_start(encoder) + size_t{encoder->pending_frames} * channels);
        encoder->pending_frames += static_cast<uint32_t>(take);
        encoder->total += take;
        samples += take * channels;
        sample_frames -= take;
        // A full frame goes out at once; the last one waits for finish.
        if (encoder->pending_frames == FRAME_SAMPLES) {
            const zeb_status status = encode_pending(encoder);
            if (status != ZEB_OK)
                return settle(encoder, status);
        }
    }
    return ZEB_OK;
}

zeb_status zeb_encoder_finish(zeb_encoder* encoder)
{
    if (!encoder)
        return ZEB_ERROR_ARGUMENT;
    if (encoder->done)
        return ZEB_ERROR_STATE;
    encoder->done = true;
    if (encoder->total == 0 || (encoder->announced && encoder->total != encoder->announced))
        return ZEB_ERROR_LENGTH;
    if (encoder->pending_frames > 0) {
        const zeb_status status = encode_pending(encoder);
        if (status != ZEB_OK)
            return status;
    }
    if (encoder->announced)
        return ZEB_OK;
    if (!encoder->to_memory && encoder->output.seek(encoder->user, 0) != 0)
        return ZEB_ERROR_SEEK;
    return write_header(encoder, static_cast<uint32_t>(encoder->total));
}

const uint8_t* zeb_encoder_bytes(const zeb_encoder* encoder, size_t* size)
{
    if (size)
        *size = 0;
    if (!encoder || !encoder->to_memory)
        return nullptr;
    if (size)
        *size = encoder->memory.size();
    return encoder->memory.data();
}

void zeb_encoder_close(zeb_encoder* encoder)
{
    delete encoder;
}
