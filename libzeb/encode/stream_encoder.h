#pragma once

#include <vector>

#include "libzeb/common/stream_layout.h"
#include "libzeb/encode/frame_encoder.h"

struct WorkPool;

// Encodes a whole stream: the file header, then frames of FRAME_SAMPLES per
// channel, the last one holding the rest. Returns false for arguments the
// format cannot hold (no samples, 0 or more than MAX_CHANNELS channels, a
// rate of 0 or beyond 24 bits). `recon`, when given, receives the samples a
// decoder will produce, interleaved like `pcm`. Frames are coded on
// `threads` threads (0: one per core); the bytes are the same for any
// number. `exhaustive` is Exhaustive's slice search (encode_frame).
bool encode_stream(const int16_t* pcm, uint32_t samples_per_channel, uint32_t channels,
                   uint32_t sample_rate, std::vector<uint8_t>* out,
                   std::vector<int16_t>* recon = nullptr,
                   EncoderSearch search = EncoderSearch::Refined, uint32_t threads = 0,
                   SliceSearch exhaustive = nullptr);

// Whether frames coded by `search` continue from the state the previous
// frame ended in (the plain search and its fast twin), or each starts on
// its own from frame_start_states.
bool search_chains_frames(EncoderSearch search);

// How many sample frames before a frame coded on its own its coding reads.
inline constexpr uint32_t FRAME_CONTEXT = 516;

// The states a frame starting at sample frame `first` of interleaved `pcm`
// starts from when frames are coded on their own: the four input samples
// before it as history (silence before the stream's start), and the
// weights the plain search reaches over the input just before it, which
// the header search then tries to improve on. Reads at most
// FRAME_CONTEXT sample frames before `first`.
void frame_start_states(const int16_t* pcm, uint32_t first, uint32_t channels, LmsState* lms);

// Encodes `samples` sample frames of interleaved `pcm` as consecutive
// frames of FRAME_SAMPLES per channel, the last one holding the rest, to
// `out` (room for one max_frame_size per frame); `recon` (when given)
// receives what a decoder will produce. The `context` sample frames just
// before `pcm` (at most FRAME_CONTEXT are read) must be readable: the input before a
// frame is where it starts from, so a stream cut into blocks codes as it
// would whole. `lms` carries the chained searches' state from block to
// block and ends as the last frame's end state. Frames coded on their own
// run on `pool` (nullptr: in the caller). Returns the bytes written, 0 for
// arguments the format cannot hold.
size_t encode_frames(const int16_t* pcm, uint32_t context, uint32_t samples, uint32_t channels,
                     uint32_t sample_rate, EncoderSearch search, LmsState* lms, uint8_t* out,
                     int16_t* recon, WorkPool* pool, SliceSearch exhaustive = nullptr);
