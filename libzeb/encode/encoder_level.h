#pragma once

#include "libzeb/encode/frame_encoder.h"
#include "zeb/zeb.h"

// The search behind each of the public levels; an unknown level gets the
// default's.
EncoderSearch encoder_search(zeb_level level);

// One of the zeb_level values: what the public functions take.
bool valid_level(zeb_level level);
