// zeb.h's frame-level functions: thin doors onto the decoder and encoder,
// which keep their own C++ interfaces.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <type_traits>

#include "libzeb/common/frame_slots.h"
#include "libzeb/common/headers.h"
#include "libzeb/common/probe.h"
#include "libzeb/decode/frame_decoder.h"
#include "libzeb/encode/encoder_level.h"
#include "libzeb/encode/frame_encoder.h"
#include "zeb/zeb.h"

// The header's constants restate the library's own; a change to either
// side that the other does not follow stops the build here.
static_assert(ZEB_FRAME_SAMPLES == FRAME_SAMPLES);
static_assert(ZEB_MAX_CHANNELS == MAX_CHANNELS);
static_assert(ZEB_MAX_SAMPLE_RATE == MAX_SAMPLE_RATE);
static_assert(ZEB_PROBE_BYTES == PROBE_BYTES);
static_assert(ZEB_HEADER_BYTES == STREAM_HEADER_BYTES);
// Compares the macro with the library's function for each channel count a stream may have, since
// one matching value would not show that the formulas agree.
static_assert([] {
    for (uint32_t channels = 1; channels <= MAX_CHANNELS; ++channels)
        if (ZEB_MAX_FRAME_BYTES(channels) != max_frame_size(channels))
            return false;
    return true;
}());
static_assert(ZEB_FRAME_HEADER_BYTES == FRAME_HEADER_BYTES);
static_assert(ZEB_PREDICTOR_BYTES == LMS_STATE_BYTES);
static_assert(ZEB_SLICE_SAMPLES == SLICE_SAMPLES && ZEB_SLICE_BYTES == SLICE_BYTES);
static_assert(ZEB_FRAME_SLICES == FRAME_SLICES);
// The sample counts sit on both sides of a slice boundary (19, 20, 21) and at the two ends of a
// frame, where a rounding difference between macro and function would show.
static_assert([] {
    for (uint32_t channels = 1; channels <= MAX_CHANNELS; ++channels)
        for (uint32_t samples : {0u, 1u, 19u, 20u, 21u, 40u, FRAME_SAMPLES - 1, FRAME_SAMPLES})
            if (ZEB_FRAME_BYTES(channels, samples) != frame_size_for(channels, samples))
                return false;
    return ZEB_FRAME_OFFSET(2, 3) == frame_offset(2, 3);
}());
static_assert(ZEB_DECODE_BLOCK_FRAMES % FRAME_SAMPLES == 0);
// zeb_predictor is copied member by member to and from LmsState.
static_assert(std::extent_v<decltype(zeb_predictor::history)> ==
              std::extent_v<decltype(LmsState::history)>);
static_assert(std::extent_v<decltype(zeb_predictor::weights)> ==
              std::extent_v<decltype(LmsState::weights)>);
// The published values of the enums never change.
static_assert(ZEB_OK == 0 && ZEB_END == 1 && ZEB_ERROR_ARGUMENT == 2 && ZEB_ERROR_STATE == 13);
static_assert(ZEB_LEVEL_FAST == 0 && ZEB_LEVEL_DEFAULT == 1 && ZEB_LEVEL_BEST == 2);
// The first published layouts of the structs callers fill: struct_size
// is checked against these, so they may only grow.
static_assert(offsetof(zeb_callbacks, struct_size) == 0 &&
              offsetof(zeb_callbacks, size) == sizeof(size_t) + 2 * sizeof(void (*)()));
static_assert(offsetof(zeb_output, struct_size) == 0 &&
              offsetof(zeb_output, seek) == sizeof(size_t) + sizeof(void (*)()));

// Full scale is 32768, so -1.0 maps exactly to -32768 while 1.0 is clamped to 32767. Values
// between round to the nearest, halves away from zero.
int16_t zeb_sample_from_float(double value)
{
    // Tested first because NaN fails both range comparisons below and would reach lround, whose
    // result is then unspecified.
    if (std::isnan(value))
        return 0;
    const double scaled = value * 32768.0;
    if (scaled >= 32767.0)
        return 32767;
    if (scaled <= -32768.0)
        return -32768;
    return static_cast<int16_t>(std::lround(scaled));
}

namespace
{

// Channels and a rate a caller may pass: what a stream can carry.
bool valid_format(uint32_t channels, uint32_t sample_rate)
{
    return channels >= 1 && channels <= MAX_CHANNELS && sample_rate >= 1 &&
           sample_rate <= MAX_SAMPLE_RATE;
}

} // namespace

// With too many channels *info is still filled in, so the caller can report what the stream holds;
// when the bytes are not recognised *info is left untouched.
zeb_status zeb_probe(const uint8_t* bytes, size_t size, zeb_info* info)
{
    if (!bytes || !info)
        return ZEB_ERROR_ARGUMENT;
    StreamInfo probed{};
    // The size is tested first, so probe_stream does not run on fewer than PROBE_BYTES.
    if (size < PROBE_BYTES || probe_stream(bytes, &probed) == 0)
        return ZEB_ERROR_NOT_ZEB;
    *info = {probed.channels, probed.sample_rate, probed.samples_per_channel};
    return probed.channels > MAX_CHANNELS ? ZEB_ERROR_CHANNELS : ZEB_OK;
}

zeb_status zeb_decode_frame(const zeb_info* info, const uint8_t* bytes, size_t size,
                            int16_t* samples, uint32_t* frame_samples, size_t* frame_bytes)
{
    // Cleared before the arguments are checked, so a failing call reports zero through whichever
    // of these optional pointers was given.
    if (frame_samples)
        *frame_samples = 0;
    if (frame_bytes)
        *frame_bytes = 0;
    if (!info || !bytes || !samples || !valid_format(info->channels, info->sample_rate))
        return ZEB_ERROR_ARGUMENT;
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

namespace
{

// Frames handed to decode_frames at once: a few of its widest batches,
// kept on the stack.
constexpr uint32_t FRAMES_PER_CALL = 64;

} // namespace

// Decodes a run of consecutive frames into one interleaved buffer. It returns ZEB_OK once at least
// one frame is decoded, even if a later one is refused; *used_bytes then tells where the run
// stopped. `samples` needs room for the frames accepted, up to max_frames.
zeb_status zeb_decode_frames(const zeb_info* info, const uint8_t* bytes, size_t size,
                             uint32_t max_frames, int16_t* samples, uint32_t* frames,
                             size_t* sample_frames, size_t* used_bytes)
{
    if (frames)
        *frames = 0;
    if (sample_frames)
        *sample_frames = 0;
    if (used_bytes)
        *used_bytes = 0;
    if (!info || !bytes || !samples || max_frames == 0 ||
        !valid_format(info->channels, info->sample_rate))
        return ZEB_ERROR_ARGUMENT;
    StreamInfo stream{};
    stream.channels = info->channels;
    stream.sample_rate = info->sample_rate;
    stream.samples_per_channel = info->samples_per_channel;
    const uint32_t channels = info->channels;
    uint32_t decoded = 0;
    size_t at = 0;
    size_t made = 0;
    bool ends = false;
    // Each round gathers up to FRAMES_PER_CALL jobs from the headers and then decodes them
    // together; with max_frames at 100 and enough full frames, the rounds take 64 and 36.
    while (decoded < max_frames && !ends) {
        // Each frame's place is known from its header before any decoding,
        // so a whole run goes to the lanes at once.
        FrameJob jobs[FRAMES_PER_CALL];
        uint32_t count = 0;
        while (count < FRAMES_PER_CALL && decoded + count < max_frames && at < size) {
            const uint32_t bounded =
                static_cast<uint32_t>(std::min<size_t>(size - at, max_frame_size(channels)));
            uint32_t n = 0;
            const uint32_t used = accept_frame(bytes + at, bounded, &stream, &n);
            if (used == 0)
                break;
            // `made` counts samples per channel, hence the factor: the third stereo frame starts 2
            // * FRAME_SAMPLES * 2 values into the buffer. Both running totals advance after the
            // job has taken its place from them.
            jobs[count++] = {bytes + at, bounded, samples + made * channels, 0, 0};
            at += used;
            made += n;
            // A short frame is the last of a stream, so it is kept as a job but nothing after it
            // is looked at.
            if (n < FRAME_SAMPLES) {
                ends = true;
                break;
            }
        }
        // Reached on a later round when the bytes end exactly at a full batch; the frames already
        // decoded still count.
        if (count == 0)
            break;
        decode_frames(&stream, jobs, count);
        decoded += count;
        if (count < FRAMES_PER_CALL && !ends)
            break; // refused, or the bytes ran out
    }
    // Covers a refused first frame and a size of zero alike.
    if (decoded == 0)
        return ZEB_ERROR_FRAME;
    if (frames)
        *frames = decoded;
    if (sample_frames)
        *sample_frames = made;
    if (used_bytes)
        *used_bytes = at;
    return ZEB_OK;
}

void zeb_predictor_init(zeb_predictor* predictor)
{
    if (!predictor)
        return;
    const LmsState start = lms_initial_state();
    std::copy(start.history, start.history + 4, predictor->history);
    std::copy(start.weights, start.weights + 4, predictor->weights);
}

void zeb_write_header(uint8_t* out, uint32_t samples_per_channel)
{
    if (out)
        write_stream_header(out, samples_per_channel);
}

// Encodes one frame and carries the predictors, one per channel, on to the next call. They are
// worked on as a copy and written back on success, so a failed call leaves the caller's as they
// were. Unlike in the decoding calls, frame_bytes is required, since without it the length would
// be lost.
zeb_status zeb_encode_frame(zeb_level level, uint32_t channels, uint32_t sample_rate,
                            const int16_t* samples, uint32_t count, zeb_predictor* predictors,
                            uint8_t* out, size_t* frame_bytes)
{
    if (frame_bytes)
        *frame_bytes = 0;
    if (!samples || !predictors || !out || !frame_bytes || !valid_level(level) ||
        !valid_format(channels, sample_rate) || count == 0 || count > FRAME_SAMPLES)
        return ZEB_ERROR_ARGUMENT;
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

// Reports the header's fields as read, without comparing them with `size` or a stream's format;
// ZEB_OK means that enough bytes for a header were given. On a short input *header is all zero.
zeb_status zeb_read_frame_header(const uint8_t* bytes, size_t size, zeb_frame_header* header)
{
    if (!bytes || !header)
        return ZEB_ERROR_ARGUMENT;
    *header = {};
    if (size < FRAME_HEADER_BYTES)
        return ZEB_ERROR_FRAME;
    const FrameHeader read = read_frame_header(bytes);
    *header = {read.channels, read.sample_rate, read.samples, read.size};
    return ZEB_OK;
}

uint64_t zeb_frame_slots_in_bytes(uint32_t channels, uint64_t bytes)
{
    if (channels == 0 || channels > MAX_CHANNELS)
        return 0;
    return frame_slots(channels, bytes);
}

// Samples per channel that a stream of `bytes` bytes has room for, its header included. A last
// slice counts as full, so the true length may be a little less.
uint64_t zeb_samples_in_bytes(uint32_t channels, uint64_t bytes)
{
    // Also keeps the unsigned subtraction below from wrapping when there is no more than a stream
    // header.
    if (channels == 0 || channels > MAX_CHANNELS || bytes <= STREAM_HEADER_BYTES)
        return 0;
    const uint64_t slot = max_frame_size(channels);
    const uint64_t whole = (bytes - STREAM_HEADER_BYTES) / slot;
    const uint64_t rest = (bytes - STREAM_HEADER_BYTES) % slot;
    const uint64_t before_slices = FRAME_HEADER_BYTES + uint64_t{LMS_STATE_BYTES} * channels;
    uint64_t samples = whole * FRAME_SAMPLES;
    // A partial frame adds samples once it reaches past its header and predictor states. The
    // division comes first so that incomplete slice groups are dropped: in stereo, 40 bytes of
    // slices hold two whole groups of 16 bytes, which gives 40 samples.
    if (rest > before_slices)
        samples += (rest - before_slices) / (uint64_t{SLICE_BYTES} * channels) * SLICE_SAMPLES;
    return samples;
}
