// The rest of a pass decoded on the codec's threads: blocks of frame slots
// read by the caller's thread, decoded side by side, handed out in order.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "libzeb/common/caught.h"
#include "libzeb/common/frame_slots.h"
#include "libzeb/decode/frame_decoder.h"
#include "libzeb/decode/parallel_decode.h"
#include "libzeb/stream/stream.h"

namespace
{

// Frames per thread in one block of bulk decoding, and a bound on the
// block's samples.
constexpr uint32_t BLOCK_FRAMES_PER_THREAD = 8;
// Frames a block holds for each thread in use, while the blocks grow:
// measured against cp's time for the same WAV, the fewer the better while
// one decoding thread keeps up with the writes (4 beat 8 and 16, and 2
// gained nothing more).
constexpr uint32_t GROWING_FRAMES_PER_THREAD = 4;
constexpr size_t BLOCK_PCM_BYTES = size_t{16} << 20;

// Hands the first `frames` decoded slots of a block to `write`; whole
// frames lie back to back, so each run of them is one call, up to the
// block size the header promises.
constexpr uint32_t WRITE_FRAMES = ZEB_DECODE_BLOCK_FRAMES / FRAME_SAMPLES;
static_assert(WRITE_FRAMES * FRAME_SAMPLES == ZEB_DECODE_BLOCK_FRAMES,
              "a callback's block is whole frames");

bool write_slots(const int16_t* pcm, const uint32_t* frame_samples, uint32_t frames,
                 uint32_t channels, zeb_samples_fn write, void* user)
{
    const size_t frame_values = size_t{FRAME_SAMPLES} * channels;
    for (uint32_t first = 0; first < frames;) {
        uint32_t end = first;
        size_t samples = 0;
        while (end < frames && end - first < WRITE_FRAMES) {
            samples += frame_samples[end];
            if (frame_samples[end++] < FRAME_SAMPLES)
                break;
        }
        if (write(user, pcm + first * frame_values, samples) != 0)
            return false;
        first = end;
    }
    return true;
}

// A block of frame slots on its way through bulk decoding.
struct Block {
    std::vector<uint8_t> bytes;
    std::vector<int16_t> pcm;
    std::vector<uint32_t> frame_samples;
    uint32_t count; // slots asked for
};

// Reads the next `count` slots of the pass and hands them to the pool;
// false when the source fails. The samples take room only for the slots
// read, so a short stream costs no more than it holds.
bool read_block(zeb_stream* stream, uint32_t count, DecodePool* pool, Block* block)
{
    block->count = count;
    if (!stream_read_slots(stream, count, &block->bytes))
        return false;
    const size_t slot_bytes = max_frame_size(stream->info.channels);
    const size_t slots = (block->bytes.size() + slot_bytes - 1) / slot_bytes;
    block->pcm.resize(slots * FRAME_SAMPLES * stream->info.channels);
    // Slots past the end of the source yield no samples: the pass ends.
    block->frame_samples.assign(count, 0);
    decode_pool_start(pool, &stream->info, block->bytes.data(), block->bytes.size(),
                      static_cast<uint32_t>(slots), block->pcm.data(), block->frame_samples.data());
    return true;
}

// Blocks go through two buffers: while the pool's threads decode one, the
// caller hands the one before to `write`, so decoding hides behind the
// writing. A block is a few frames for each thread the pool has shown a
// need for: small while decoding keeps up, so the samples are still in a
// cache when the caller's write copies them, and longer as threads are
// added. With no threads to share the decoding, the caller decodes a small
// block and writes it at once.
zeb_status decode_blocks(zeb_stream* stream, uint32_t threads, zeb_samples_fn write, void* user)
{
    const uint32_t channels = stream->info.channels;
    const size_t frame_values = size_t{FRAME_SAMPLES} * channels;
    uint64_t most =
        std::min<size_t>(size_t{threads} * BLOCK_FRAMES_PER_THREAD,
                         std::max<size_t>(BLOCK_FRAMES_PER_THREAD,
                                          BLOCK_PCM_BYTES / (frame_values * sizeof(int16_t))));
    // No block longer than the source: memory follows the stream, not the
    // thread count. The slot after the last still tells that the pass ends.
    if (const uint64_t slots = stream_frame_slots(stream); slots > 0)
        most = std::min<uint64_t>(
            most, std::max<uint64_t>(slots - std::min<uint64_t>(slots, stream->next_frame), 1));
    std::unique_ptr<DecodePool, void (*)(DecodePool*)> pool(decode_pool_create(threads),
                                                            decode_pool_destroy);
    // At least a batch of the decoder's lanes, so one thread alone decodes
    // its frames side by side too.
    const auto block_frames = [&] {
        const uint64_t wanted = std::max<uint64_t>(decoder_batch_frames(channels),
                                                   uint64_t{GROWING_FRAMES_PER_THREAD} *
                                                       (decode_pool_threads(pool.get()) + 1));
        return static_cast<uint32_t>(std::min(most, wanted));
    };
    Block blocks[2];
    Block* current = &blocks[0];
    Block* next = &blocks[1];
    if (!read_block(stream, block_frames(), pool.get(), current))
        return ZEB_ERROR_READ;
    decode_pool_wait(pool.get());
    uint32_t frames = stream_skip_decoded(stream, current->frame_samples.data(), current->count);
    const bool alone = threads <= 1;
    for (;;) {
        const bool goes_on = frames == current->count;
        bool written = true;
        if (alone)
            written = write_slots(current->pcm.data(), current->frame_samples.data(), frames,
                                  channels, write, user);
        const bool read =
            !goes_on || !written || read_block(stream, block_frames(), pool.get(), next);
        if (!alone) {
            written = write_slots(current->pcm.data(), current->frame_samples.data(), frames,
                                  channels, write, user);
            if (goes_on && read)
                decode_pool_wait(pool.get());
        }
        if (!written)
            return ZEB_ERROR_WRITE;
        if (!read)
            return ZEB_ERROR_READ;
        if (!goes_on)
            return ZEB_OK;
        frames = stream_skip_decoded(stream, next->frame_samples.data(), next->count);
        std::swap(current, next);
    }
}

} // namespace

zeb_status stream_decode_all(zeb_stream* stream, uint32_t threads, zeb_samples_fn write, void* user)
{
    // A sample seek's first frame goes the way zeb_stream_read takes it.
    if (stream->skip > 0 && stream->pcm_cursor == stream->pcm_frames) {
        const zeb_status status =
            stream_decode_next(stream, stream->pcm, &stream->pcm_frames, &stream->pcm_cursor);
        if (status == ZEB_END)
            return ZEB_OK;
        if (status != ZEB_OK)
            return status;
    }
    // What zeb_stream_read left of the current frame comes first.
    if (stream->pcm_cursor < stream->pcm_frames) {
        const uint32_t left = stream->pcm_frames - stream->pcm_cursor;
        const int16_t* rest =
            stream->pcm + static_cast<size_t>(stream->pcm_cursor) * stream->info.channels;
        stream_drop_samples(stream);
        if (write(user, rest, left) != 0)
            return ZEB_ERROR_WRITE;
    }
    // Threads and blocks are the only memory taken after open; running out
    // of either is reported, not thrown at a C caller.
    ZEB_TRY
    {
        return decode_blocks(stream, threads, write, user);
    }
    ZEB_CATCH_ALL
    {
        return ZEB_ERROR_MEMORY;
    }
}
