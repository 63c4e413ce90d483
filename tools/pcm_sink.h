// Where zebtool decode's samples go: an audio file of any format
// libsndfile writes, on a descriptor that can seek (the output's temporary
// file), or a WAV stream on one that cannot (a pipe, standard output, a
// device), whose header must be right before the first sample. Other
// formats on such an output are made in an unnamed temporary file first
// and copied over when complete, since libsndfile finishes their headers
// last.
#pragma once

#include <cstdint>
#include <sndfile.h>
#include <string>

#include "tools/audio_formats.h"

struct PcmSinkSetup {
    const AudioFormat* format;
    uint32_t channels;
    uint32_t sample_rate;
    bool length_known;       // `frames` is exactly what will be written
    uint64_t frames;         // sample frames, when known
    uint64_t frames_at_most; // an upper bound, for the 4 GiB choice; 0 if none
};

struct PcmSink {
    int sink_fd;        // the output
    SNDFILE* sink_file; // libsndfile's writer, or nullptr for a WAV stream
    int sink_copy_fd;   // the unnamed temporary file sink_file writes, or -1
    uint32_t sink_channels;
    uint64_t sink_written; // sample frames so far
    bool sink_length_known;
    uint64_t sink_frames; // what a WAV stream's header announced
};

// True when the samples will follow a header written first, which must
// then hold their exact count (a WAV or RF64 on an output that cannot seek).
bool pcm_sink_streams(int fd, const AudioFormat* format);

// Starts the output on `fd`, which stays the caller's. On failure sets
// `why` and holds nothing.
bool pcm_sink_open(PcmSink* sink, int fd, const PcmSinkSetup& setup, std::string* why);

// Appends `frames` sample frames of interleaved 16-bit samples.
bool pcm_sink_write(PcmSink* sink, const int16_t* pcm, uint64_t frames, std::string* why);

// Finishes the file: libsndfile's last header update, or the copy of the
// temporary file to the output. On failure sets `why`.
bool pcm_sink_close(PcmSink* sink, std::string* why);

// Gives up: frees what the sink holds, writes nothing more.
void pcm_sink_discard(PcmSink* sink);

// The byte offset within the output at which the next sample will land,
// for writers that place their buffers to match; 0 when unknown.
uint64_t pcm_sink_position(const PcmSink* sink);

// An unnamed file in TMPDIR (else /tmp), for what must be finished before
// it can be copied to an output that cannot seek: gone with its descriptor
// on every way out. -1, with `why` set, when none can be made.
int unnamed_temporary(std::string* why);
