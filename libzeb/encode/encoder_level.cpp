/*
 * Maps public levels to encoder searches and checks them; a value that matches no case falls out
 * of the switch to the final return.
 */
#include "libzeb/encode/encoder_level.h"

EncoderSearch encoder_search(zeb_level level)
{
    switch (level) {
    case ZEB_LEVEL_FAST: return EncoderSearch::Fast;
    case ZEB_LEVEL_DEFAULT: return EncoderSearch::Refined;
    case ZEB_LEVEL_BEST: return EncoderSearch::Best;
    }
    return EncoderSearch::Refined;
}

bool valid_level(zeb_level level)
{
    switch (level) {
    case ZEB_LEVEL_FAST:
    case ZEB_LEVEL_DEFAULT:
    case ZEB_LEVEL_BEST: return true;
    }
    return false;
}
