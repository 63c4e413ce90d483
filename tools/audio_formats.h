// The audio file formats zebtool decode writes, named by file extension:
// an output's format follows its name's extension, or the name given with
// --type for pipes, devices and names that say nothing.
#pragma once

#include <string>

struct AudioFormat {
    const char* name; // what --type takes, and the extension that picks it
    int sf_format;    // libsndfile's major format and sample encoding
    const char* description;
};

// The format a name (an extension, or what --type was given) stands for,
// compared without regard to case; nullptr when there is none, or when
// this build of libsndfile cannot write it.
const AudioFormat* audio_format_named(const std::string& name);

// The format for an output path when no --type was given: the one its
// extension names; WAV when the name has no extension (standard output as
// "-", a device, a plain name). nullptr for an extension zebtool cannot
// write, so it is refused rather than filled with another format.
const AudioFormat* audio_format_for_path(const std::string& path, std::string* extension);

// The WAV format: the default, and the one whose header zebtool writes
// itself when the output cannot seek.
const AudioFormat* wav_format();

// True for WAV and RF64: the formats a decode writes as a stream (header
// first, with the sizes known in advance) to an output that cannot seek.
bool audio_format_streams(const AudioFormat* format);

// The names --type takes, separated by spaces, for help and messages.
std::string audio_format_names();
