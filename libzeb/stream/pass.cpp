// One pass over a stream's frames: reading them where the fixed slots put
// them, decoding them one at a time, seeks, and what the frame headers
// alone tell without decoding (the settled length, the pass's length).
#include <algorithm>
#include <cstring>

#include "libzeb/common/frame_slots.h"
#include "libzeb/common/headers.h"
#include "libzeb/decode/frame_decoder.h"
#include "libzeb/stream/stream.h"

namespace
{

// Reads up to `want` bytes from `offset` of the stream, none at or past its
// limit. A source that cannot seek only goes on where it stands (after the
// probe: the first frame's header, which the probe kept); elsewhere it has
// nothing more to give. Returns the count, or -1 when the source fails.
int64_t read_at(zeb_stream* stream, uint64_t offset, uint8_t* into, size_t want)
{
    if (offset >= stream->limit)
        return 0;
    want = static_cast<size_t>(std::min<uint64_t>(want, stream->limit - offset));
    size_t held = 0;
    if (stream->holding && offset == STREAM_HEADER_BYTES && stream->source_pos == PROBE_BYTES) {
        held = std::min(want, sizeof stream->held);
        std::memcpy(into, stream->held, held);
        stream->holding = false;
        offset += held;
    }
    if (stream->source_pos != offset) {
        if (!stream->io.seek)
            return static_cast<int64_t>(held);
        // Past the length a caller's source gave (or has shown since) there
        // is nothing to read, and the source may rightly refuse to go there.
        // A file may have grown since its size was taken; seeking past its
        // end is harmless, so it is asked.
        if (stream->told_size && offset > stream->seen_end)
            return static_cast<int64_t>(held);
        if (stream->io.seek(stream->user, offset) != 0)
            return -1;
        stream->source_pos = offset;
    }
    const int64_t got = stream_read_fully(stream, into + held, want - held);
    return got < 0 ? -1 : got + static_cast<int64_t>(held);
}

// The bytes the source holds within what the stream reads; the source
// must have a size.
uint64_t known_end(const zeb_stream* stream)
{
    return std::min<uint64_t>(stream->limit, static_cast<uint64_t>(stream->size));
}

// The samples per channel the frame in slot k yields, from its header
// alone: 0 for a frame that does not fit its stream or its slot, or a slot
// cut shorter than a header. -1 when the source fails.
int64_t slot_yield(zeb_stream* stream, uint64_t k, uint64_t end)
{
    const uint32_t channels = stream->info.channels;
    const uint64_t offset = frame_offset(channels, k);
    uint8_t header[FRAME_HEADER_BYTES];
    const int64_t got = read_at(stream, offset, header, sizeof header);
    if (got < 0)
        return -1;
    const uint64_t slot = std::min<uint64_t>(max_frame_size(channels), end - offset);
    return got == sizeof header ? frame_yield(header, static_cast<uint32_t>(slot), &stream->info)
                                : 0;
}

// The frame in the last slot, read once as a pass reads it: where it ends
// is where a seek at or past it ends the pass, and the length of a stream
// that announces none. A last frame that yields nothing (cut, or not of
// the stream) ends the pass where it begins, as the GStreamer parser and
// every pass see it. Only for a source that can seek and has a size, and
// holds a slot; false when the source fails.
bool read_last_frame(zeb_stream* stream)
{
    if (stream->frames_end_known)
        return true;
    const uint32_t channels = stream->info.channels;
    const uint64_t last = frame_slots(channels, known_end(stream)) - 1;
    const int64_t got =
        read_at(stream, frame_offset(channels, last), stream->frame, max_frame_size(channels));
    if (got < 0)
        return false;
    const uint32_t yields = frame_yield(stream->frame, static_cast<uint32_t>(got), &stream->info);
    stream->frames_end = last * FRAME_SAMPLES + yields;
    stream->frames_end_known = true;
    return true;
}

} // namespace

int64_t stream_read_fully(zeb_stream* stream, uint8_t* into, size_t size)
{
    // A count the source could not have given (more than asked, or
    // negative) is a failure: trusted, it would move the next read outside
    // the buffer.
    size_t done = 0;
    while (done < size) {
        const int64_t got = stream->io.read(stream->user, into + done, size - done);
        if (got < 0 || static_cast<uint64_t>(got) > size - done)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    stream->source_pos += done;
    stream->seen_end = std::max(stream->seen_end, stream->source_pos);
    return static_cast<int64_t>(done);
}

bool stream_settle_length(zeb_stream* stream)
{
    if (stream->info.samples_per_channel != ZEB_LENGTH_UNKNOWN || !stream->io.seek ||
        stream->size < 0)
        return true;
    if (stream_frame_slots(stream) == 0) {
        stream->info.samples_per_channel = 0;
        return true;
    }
    if (!read_last_frame(stream))
        return false;
    // A length the header's count cannot hold stays unknown: the stream
    // plays as its frames go, as it would anyway.
    if (stream->frames_end < ZEB_LENGTH_UNKNOWN)
        stream->info.samples_per_channel = static_cast<uint32_t>(stream->frames_end);
    return true;
}

uint64_t stream_frame_slots(const zeb_stream* stream)
{
    return stream->size < 0 ? 0 : frame_slots(stream->info.channels, known_end(stream));
}

void stream_drop_samples(zeb_stream* stream)
{
    stream->pcm_cursor = 0;
    stream->pcm_frames = 0;
}

// A frame that is missing, short or refused ends the pass, like a source
// that fails. After a sample seek the frame's first `skip` sample frames
// are not the pass's, and a frame that ends before them ends the pass
// where the frame ends.
zeb_status stream_decode_next(zeb_stream* stream, int16_t* samples, uint32_t* frame_samples,
                              uint32_t* first)
{
    *frame_samples = 0;
    *first = 0;
    if (stream->ended)
        return ZEB_END;
    const uint32_t channels = stream->info.channels;
    const uint32_t skip = stream->skip;
    stream->skip = 0;
    const int64_t got = read_at(stream, frame_offset(channels, stream->next_frame), stream->frame,
                                max_frame_size(channels));
    if (got < 0) {
        stream->ended = true;
        return ZEB_ERROR_READ;
    }
    uint32_t n = 0;
    decode_frame(stream->frame, static_cast<uint32_t>(got), &stream->info, samples, &n);
    if (n > 0 && n <= skip)
        stream->position = uint64_t{stream->next_frame} * FRAME_SAMPLES + n;
    if (n <= skip) {
        stream->ended = true;
        return ZEB_END;
    }
    stream->position = uint64_t{stream->next_frame} * FRAME_SAMPLES + n;
    ++stream->next_frame;
    *frame_samples = n;
    *first = skip;
    return ZEB_OK;
}

zeb_status stream_next_frame(zeb_stream* stream, int16_t* samples, uint32_t* frame_samples)
{
    stream_drop_samples(stream);
    uint32_t first = 0;
    const zeb_status status = stream_decode_next(stream, samples, frame_samples, &first);
    if (first > 0) {
        const uint32_t channels = stream->info.channels;
        std::memmove(samples, samples + size_t{first} * channels,
                     sizeof(int16_t) * (*frame_samples - first) * channels);
        *frame_samples -= first;
    }
    return status;
}

namespace
{

// The most frames zeb_stream_read decodes side by side: the frame buffer
// holds one slot's bytes and the drained sample buffer (FRAME_SAMPLES
// sample frames) four more for any channel count, so batches take no
// memory beyond the block opened with the stream.
constexpr uint32_t READ_BATCH = 5;
static_assert((READ_BATCH - 1) * max_frame_size(1) <= sizeof(int16_t) * FRAME_SAMPLES &&
                  (READ_BATCH - 1) * max_frame_size(MAX_CHANNELS) <=
                      sizeof(int16_t) * FRAME_SAMPLES * MAX_CHANNELS,
              "the sample buffer holds the batch's other slots");

// Where the caller asks for `room` sample frames or more at a frame's
// start (nothing held, no sample seek to finish), whole frames go
// straight into its buffer, several per kernel call; a caller asking for
// less (the player's fills) decodes frame by frame as before. Each frame
// ends the pass as stream_decode_next would: read, decoded and judged in
// order, the pass moving on frame by frame. Returns the sample frames
// written to `samples`, and ZEB_OK, ZEB_END or ZEB_ERROR_READ as the
// frame after them would have said (ZEB_OK when the batch ran its full
// length).
uint32_t read_batch(zeb_stream* stream, int16_t* samples, uint32_t room, zeb_status* status)
{
    *status = ZEB_OK;
    const uint32_t channels = stream->info.channels;
    const uint32_t slot = max_frame_size(channels);
    // Whole batches of the lanes where more than one fits: a rest of one
    // frame would be decoded alone.
    const uint32_t batch = decoder_batch_frames(channels);
    uint32_t frames = std::min(READ_BATCH, room / FRAME_SAMPLES);
    if (frames > batch)
        frames -= frames % batch;
    uint8_t* const spare = reinterpret_cast<uint8_t*>(stream->pcm);
    FrameJob jobs[READ_BATCH];
    uint32_t count = 0;
    uint32_t made = 0;
    while (count < frames) {
        uint8_t* bytes = count == 0 ? stream->frame : spare + size_t{count - 1} * slot;
        const uint64_t k = uint64_t{stream->next_frame} + count;
        const int64_t got = read_at(stream, frame_offset(channels, k), bytes, slot);
        if (got < 0) {
            *status = ZEB_ERROR_READ;
            break;
        }
        uint32_t n = 0;
        if (accept_frame(bytes, static_cast<uint32_t>(got), &stream->info, &n) == 0 || n == 0) {
            *status = ZEB_END;
            break;
        }
        jobs[count++] = {bytes, static_cast<uint32_t>(got), samples + size_t{made} * channels, 0,
                         0};
        made += n;
    }
    decode_frames(&stream->info, jobs, count);
    if (count > 0) {
        stream->next_frame += count;
        stream->position =
            uint64_t{stream->next_frame - 1} * FRAME_SAMPLES + jobs[count - 1].frame_samples;
    }
    if (*status != ZEB_OK)
        stream->ended = true;
    return made;
}

} // namespace

zeb_status stream_read(zeb_stream* stream, int16_t* samples, uint32_t count, uint32_t* got)
{
    const uint32_t channels = stream->info.channels;
    while (*got < count) {
        const bool at_a_frame = stream->pcm_cursor == stream->pcm_frames && stream->skip == 0;
        if (at_a_frame && !stream->ended && count - *got >= 2 * FRAME_SAMPLES) {
            stream_drop_samples(stream);
            zeb_status status = ZEB_OK;
            *got += read_batch(stream, samples + static_cast<size_t>(*got) * channels, count - *got,
                               &status);
            if (status != ZEB_OK)
                return status;
            continue;
        }
        if (stream->pcm_cursor == stream->pcm_frames) {
            stream_drop_samples(stream);
            const zeb_status status =
                stream_decode_next(stream, stream->pcm, &stream->pcm_frames, &stream->pcm_cursor);
            if (status != ZEB_OK)
                return status;
        }
        const uint32_t take = std::min(stream->pcm_frames - stream->pcm_cursor, count - *got);
        std::memcpy(samples + static_cast<size_t>(*got) * channels,
                    stream->pcm + static_cast<size_t>(stream->pcm_cursor) * channels,
                    sizeof(int16_t) * take * channels);
        stream->pcm_cursor += take;
        *got += take;
    }
    return ZEB_OK;
}

zeb_status stream_seek(zeb_stream* stream, uint32_t frame)
{
    if (!stream->io.seek)
        return ZEB_ERROR_SEEK;
    stream_drop_samples(stream);
    stream->next_frame = frame;
    stream->skip = 0;
    stream->position = uint64_t{frame} * FRAME_SAMPLES;
    stream->ended = false;
    return ZEB_OK;
}

zeb_status stream_seek_sample(zeb_stream* stream, uint64_t sample_frame)
{
    if (!stream->io.seek)
        return ZEB_ERROR_SEEK;
    stream_drop_samples(stream);
    const uint64_t frame = sample_frame / FRAME_SAMPLES;
    // In or past the last slot of a source of known length: where its
    // frame ends is where a pass from there ends.
    const uint64_t slots = stream_frame_slots(stream);
    if (slots > 0 && frame + 1 >= slots) {
        if (!read_last_frame(stream)) {
            stream->ended = true;
            return ZEB_ERROR_READ;
        }
        if (sample_frame >= stream->frames_end) {
            stream->position = stream->frames_end;
            stream->ended = true;
            return ZEB_OK;
        }
    }
    stream->position = sample_frame;
    stream->ended = frame > UINT32_MAX;
    stream->next_frame = static_cast<uint32_t>(std::min<uint64_t>(frame, UINT32_MAX));
    stream->skip = static_cast<uint32_t>(sample_frame % FRAME_SAMPLES);
    return ZEB_OK;
}

uint64_t stream_position(const zeb_stream* stream)
{
    return stream->position - (stream->pcm_frames - stream->pcm_cursor);
}

bool stream_measure_pass(zeb_stream* stream, uint32_t* frames, uint64_t* samples)
{
    *frames = 0;
    *samples = 0;
    if (!stream->io.seek || stream->size < 0)
        return false;
    const uint64_t end = known_end(stream);
    for (uint64_t k = 0; frame_offset(stream->info.channels, k) < end; ++k) {
        const int64_t yield = slot_yield(stream, k, end);
        if (yield < 0)
            return false;
        if (yield == 0)
            break;
        ++*frames;
        *samples += static_cast<uint64_t>(yield);
    }
    return true;
}

bool stream_find_end(zeb_stream* stream, uint64_t* end)
{
    if (stream->size >= 0) {
        *end = known_end(stream);
        return true;
    }
    // What is read here is not the pass's: it ends.
    stream->ended = true;
    stream->holding = false;
    stream_drop_samples(stream);
    uint8_t buffer[65536];
    for (;;) {
        const int64_t got = stream_read_fully(stream, buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got < static_cast<int64_t>(sizeof buffer))
            break;
    }
    *end = stream->source_pos;
    return true;
}

bool stream_read_slots(zeb_stream* stream, uint32_t count, std::vector<uint8_t>* bytes)
{
    if (stream->ended) {
        bytes->clear();
        return true;
    }
    const uint32_t channels = stream->info.channels;
    bytes->resize(size_t{max_frame_size(channels)} * count);
    const int64_t got =
        read_at(stream, frame_offset(channels, stream->next_frame), bytes->data(), bytes->size());
    if (got < 0) {
        stream->ended = true;
        bytes->clear();
        return false;
    }
    bytes->resize(static_cast<size_t>(got));
    return true;
}

uint32_t stream_skip_decoded(zeb_stream* stream, const uint32_t* frame_samples, uint32_t count)
{
    stream_drop_samples(stream);
    const uint32_t frames = stream->ended ? 0 : frames_in_pass(frame_samples, count);
    if (frames > 0)
        stream->position =
            uint64_t{stream->next_frame + frames - 1} * FRAME_SAMPLES + frame_samples[frames - 1];
    stream->next_frame += frames;
    if (frames < count)
        stream->ended = true;
    return frames;
}
