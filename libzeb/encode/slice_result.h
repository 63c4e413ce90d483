// What every slice search hands back, and the error measure they share.
#pragma once

#include "libzeb/common/stream_layout.h"

// One slice coded: its 64-bit word (scale factor index, then twenty
// codes, as the stream holds it), its squared error, and the predictor
// state the next slice starts from.
struct SliceResult {
    uint64_t word;
    int64_t cost;
    LmsState end_state;
};

inline int64_t square(int64_t value)
{
    return value * value;
}
