// zeb_encoder: samples in any amounts to a stream of whole frames, coded a
// batch at a time side by side on the codec's pool and written as each
// batch fills, with the header's count fixed at the start or the end, or
// announced as unknown.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "libzeb/common/caught.h"
#include "libzeb/common/work_pool.h"
#include "libzeb/encode/encoder_level.h"
#include "libzeb/encode/frame_encoder.h"
#include "libzeb/encode/stream_encoder.h"
#include "zeb/zeb.h"

struct zeb_encoder {
    uint32_t channels;
    uint32_t sample_rate;
    EncoderSearch search;
    uint32_t announced; // the length given at open: 0 counted, or ZEB_LENGTH_UNKNOWN
    zeb_output output;
    void* user;
    bool to_memory;
    std::vector<uint8_t> memory; // the stream so far, without an output
    LmsState lms[MAX_CHANNELS];
    // The batch being filled, behind the FRAME_CONTEXT sample frames before
    // it (fewer at the start), which the searches that code each frame on
    // its own start from.
    std::vector<int16_t> pending;
    uint32_t context;
    uint32_t pending_frames;     // sample frames in the batch so far
    uint32_t batch_samples;      // sample frames of a full batch
    std::vector<uint8_t> frames; // the batch encoded
    WorkPool* pool;              // null: the frames are coded in the caller
    uint64_t total;              // sample frames taken
    bool done;                   // finished, or failed: takes nothing more
};

namespace
{

zeb_status emit(zeb_encoder* encoder, const uint8_t* bytes, size_t size)
{
    if (encoder->to_memory) {
        ZEB_TRY
        {
            encoder->memory.insert(encoder->memory.end(), bytes, bytes + size);
        }
        ZEB_CATCH_ALL
        {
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

// Codes the pending batch exactly as encode_stream would code it there,
// and keeps its last samples as the next one's context.
zeb_status encode_pending(zeb_encoder* encoder)
{
    const uint32_t channels = encoder->channels;
    const size_t size =
        encode_frames(frame_start(encoder), encoder->context, encoder->pending_frames, channels,
                      encoder->sample_rate, encoder->search, encoder->lms, encoder->frames.data(),
                      nullptr, encoder->pool);
    const uint32_t held = encoder->context + encoder->pending_frames;
    const uint32_t keep = std::min(FRAME_CONTEXT, held);
    std::copy(encoder->pending.begin() + static_cast<ptrdiff_t>(held - keep) * channels,
              encoder->pending.begin() + static_cast<ptrdiff_t>(held) * channels,
              encoder->pending.begin());
    encoder->context = keep;
    encoder->pending_frames = 0;
    if (size == 0)
        return ZEB_ERROR_LIMIT;
    return emit(encoder, encoder->frames.data(), size);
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

// The caller's output as this library knows it: the members its
// struct_size covers, the others null.
bool copy_output(const zeb_output* from, zeb_output* to)
{
    constexpr size_t first_layout = offsetof(zeb_output, seek) + sizeof from->seek;
    if (from->struct_size < first_layout)
        return false;
    *to = {};
    std::memcpy(to, from, std::min(from->struct_size, sizeof *to));
    to->struct_size = sizeof *to;
    return true;
}

// A bound on the batch's samples keeps many frames of many channels from
// sizing the memory.
constexpr size_t BATCH_PCM_BYTES = size_t{16} << 20;

// Whether the stream announces its length up front: its count is then
// the most it takes.
bool announces_length(uint32_t announced)
{
    return announced != 0 && announced != ZEB_LENGTH_UNKNOWN;
}

// Frames in a batch: one for the searches that chain frames, one after
// another; otherwise as many as may wait before bytes leave, no more than
// the stream announced. Frames are coded on their own from the input
// before them, so the batches' size never changes a byte.
uint32_t batch_frames(EncoderSearch search, uint32_t pending, uint32_t channels, uint32_t announced)
{
    if (search_chains_frames(search))
        return 1;
    const size_t frame_bytes = size_t{FRAME_SAMPLES} * channels * sizeof(int16_t);
    uint64_t frames = std::min<uint64_t>(pending == 0 ? ZEB_DEFAULT_PENDING_FRAMES : pending,
                                         BATCH_PCM_BYTES / frame_bytes);
    if (announces_length(announced))
        frames =
            std::min<uint64_t>(frames, (uint64_t{announced} + FRAME_SAMPLES - 1) / FRAME_SAMPLES);
    return static_cast<uint32_t>(std::max<uint64_t>(frames, 1));
}

// The caller's options as this library knows them: the members its
// struct_size covers, the others as zeb_encoder_options_init sets them.
bool copy_options(const zeb_encoder_options* from, zeb_encoder_options* to)
{
    zeb_encoder_options_init(to);
    if (!from)
        return true;
    constexpr size_t first_layout =
        offsetof(zeb_encoder_options, max_pending_frames) + sizeof from->max_pending_frames;
    if (from->struct_size < first_layout)
        return false;
    std::memcpy(to, from, std::min(from->struct_size, sizeof *to));
    to->struct_size = sizeof *to;
    return true;
}

} // namespace

void zeb_encoder_options_init(zeb_encoder_options* options)
{
    if (!options)
        return;
    *options = {};
    options->struct_size = sizeof *options;
    options->level = ZEB_LEVEL_DEFAULT;
}

zeb_status zeb_encoder_open(uint32_t channels, uint32_t sample_rate,
                            const zeb_encoder_options* options, const zeb_output* output,
                            void* user, zeb_encoder** encoder)
{
    if (!encoder)
        return ZEB_ERROR_ARGUMENT;
    *encoder = nullptr;
    zeb_output out{};
    if (output && (!copy_output(output, &out) || !out.write))
        return ZEB_ERROR_ARGUMENT;
    zeb_encoder_options asked;
    if (!copy_options(options, &asked))
        return ZEB_ERROR_ARGUMENT;
    if (!valid_level(asked.level) || asked.threads > ZEB_MAX_THREADS || channels == 0 ||
        channels > MAX_CHANNELS || sample_rate == 0 || sample_rate > MAX_SAMPLE_RATE)
        return ZEB_ERROR_ARGUMENT;
    const uint32_t length = asked.samples_per_channel;
    // The count goes into the header at the end only where the output can
    // go back to it.
    if (length == 0 && output && !out.seek)
        return ZEB_ERROR_SEEK;

    zeb_encoder* made = new (std::nothrow) zeb_encoder{};
    if (!made)
        return ZEB_ERROR_MEMORY;
    made->channels = channels;
    made->sample_rate = sample_rate;
    made->search = encoder_search(asked.level);
    made->announced = length;
    made->to_memory = output == nullptr;
    made->output = out;
    made->user = user;
    for (uint32_t c = 0; c < channels; ++c)
        made->lms[c] = lms_initial_state();
    const uint32_t batch = batch_frames(made->search, asked.max_pending_frames, channels, length);
    made->batch_samples = batch * FRAME_SAMPLES;
    ZEB_TRY
    {
        made->pending.resize((size_t{FRAME_CONTEXT} + made->batch_samples) * channels);
        made->frames.resize(size_t{batch} * max_frame_size(channels));
    }
    ZEB_CATCH_ALL
    {
        delete made;
        return ZEB_ERROR_MEMORY;
    }
    // Out of memory for the pool, the caller codes every frame itself.
    if (batch > 1)
        made->pool = work_pool_create(std::min(batch, pool_thread_count(asked.threads)) - 1);
    // A count still to come is announced as none until it comes: a stream
    // cut short plays as far as it got.
    const zeb_status status = write_header(made, length == 0 ? ZEB_LENGTH_UNKNOWN : length);
    if (status != ZEB_OK) {
        zeb_encoder_close(made);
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
    const bool announced = announces_length(encoder->announced);
    const uint64_t most = announced ? encoder->announced : UINT32_MAX;
    if (sample_frames > most - encoder->total)
        return settle(encoder, announced ? ZEB_ERROR_LENGTH : ZEB_ERROR_LIMIT);
    const uint32_t channels = encoder->channels;
    while (sample_frames > 0) {
        const size_t take =
            std::min<size_t>(encoder->batch_samples - encoder->pending_frames, sample_frames);
        std::copy(samples, samples + take * channels,
                  frame_start(encoder) + size_t{encoder->pending_frames} * channels);
        encoder->pending_frames += static_cast<uint32_t>(take);
        encoder->total += take;
        samples += take * channels;
        sample_frames -= take;
        // A full batch goes out at once; the last one waits for finish.
        if (encoder->pending_frames == encoder->batch_samples) {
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
    const bool announced = announces_length(encoder->announced);
    if (encoder->total == 0 || (announced && encoder->total != encoder->announced))
        return ZEB_ERROR_LENGTH;
    if (encoder->pending_frames > 0) {
        const zeb_status status = encode_pending(encoder);
        if (status != ZEB_OK)
            return status;
    }
    if (encoder->announced != 0)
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
    if (!encoder)
        return;
    work_pool_destroy(encoder->pool);
    delete encoder;
}
