// zeb.h's library-wide calls: the version, the status texts and the
// threads a count stands for.
#include <string>

#include "libzeb/common/work_pool.h"
#include "zeb/zeb.h"

// The one version is project()'s in CMake, which the build passes in.
#define ZEB_STRINGIFY(x) #x
// The arguments are expanded on their way through this macro before ZEB_STRINGIFY's # quotes them;
// applied directly, # would quote the macro names instead of their numbers. Parts 1, 2 and 3 give
// "1" "." "2" "." "3", which the compiler joins into "1.2.3".
#define ZEB_VERSION_OF(major, minor, patch)                                                        \
    ZEB_STRINGIFY(major) "." ZEB_STRINGIFY(minor) "." ZEB_STRINGIFY(patch)
#if defined(ZEB_PROJECT_VERSION_MAJOR)
// Only the major number is tested for, so a build that defines it has to define the minor and
// patch numbers too.
static_assert(ZEB_VERSION_MAJOR == ZEB_PROJECT_VERSION_MAJOR &&
                  ZEB_VERSION_MINOR == ZEB_PROJECT_VERSION_MINOR &&
                  ZEB_VERSION_PATCH == ZEB_PROJECT_VERSION_PATCH,
              "zeb.h's version is not the project's");
#endif
// The length counts the terminating null, so a string that merely starts like the other one fails
// as well.
static_assert(std::char_traits<char>::compare(ZEB_VERSION_STRING,
                                              ZEB_VERSION_OF(ZEB_VERSION_MAJOR, ZEB_VERSION_MINOR,
                                                             ZEB_VERSION_PATCH),
                                              sizeof ZEB_VERSION_STRING) == 0,
              "ZEB_VERSION_STRING is not the numbers");

uint32_t zeb_version(void)
{
    // One byte each for minor and patch: 1.2.3 gives 0x010203, or 66051. Either one above 255
    // would spill into the field above it and break the ordering of versions.
    return uint32_t{ZEB_VERSION_MAJOR} << 16 | uint32_t{ZEB_VERSION_MINOR} << 8 | ZEB_VERSION_PATCH;
}

const char* zeb_version_string(void)
{
    return ZEB_VERSION_STRING;
}

const char* zeb_status_text(zeb_status status)
{
    switch (status) {
    case ZEB_OK: return "success";
    case ZEB_END: return "the end of the pass";
    case ZEB_ERROR_ARGUMENT: return "invalid argument";
    case ZEB_ERROR_MEMORY: return "out of memory";
    case ZEB_ERROR_OPEN: return "cannot open";
    case ZEB_ERROR_READ: return "cannot read";
    case ZEB_ERROR_WRITE: return "cannot write";
    case ZEB_ERROR_SEEK: return "cannot seek";
    case ZEB_ERROR_NOT_ZEB: return "not a ZEB stream";
    case ZEB_ERROR_CHANNELS: return "more than 8 channels";
    case ZEB_ERROR_FRAME: return "a frame does not decode";
    case ZEB_ERROR_LIMIT: return "beyond what a ZEB stream holds";
    case ZEB_ERROR_LENGTH: return "no samples, or not the number announced";
    case ZEB_ERROR_STATE: return "the encoder has already finished or failed";
    }
    // Reached by a number that is no listed status, so the caller gets a printable text even then.
    return "unknown status";
}

uint32_t zeb_thread_count(uint32_t threads)
{
    // 0 marks a count that zeb_stream_decode_all would refuse; other counts go through the same
    // pool_thread_count call as there, so both agree.
    return threads > ZEB_MAX_THREADS ? 0 : pool_thread_count(threads);
}
