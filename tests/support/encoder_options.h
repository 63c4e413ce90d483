// zeb_encoder_options for a test's one call: the options of
// zeb_encoder_options_init with the given members set, passed straight to
// zeb_encoder_open (the temporary lives to the end of the call).
#pragma once

#include "zeb/zeb.h"

struct EncoderOptions {
    zeb_encoder_options options;
    operator const zeb_encoder_options*() const { return &options; }
};

inline EncoderOptions encoder_options(zeb_level level, uint32_t threads, uint32_t length,
                                      uint32_t max_pending_frames = 0)
{
    EncoderOptions made;
    zeb_encoder_options_init(&made.options);
    made.options.level = level;
    made.options.threads = threads;
    made.options.samples_per_channel = length;
    made.options.max_pending_frames = max_pending_frames;
    return made;
}
