#include "tools/zeb_input.h"

#include <cerrno>
#include <cstdio>

#include "tools/messages.h"

namespace
{

// The count itself is worth telling, so the probe runs once more here.
std::string channels_text(const std::string& path)
{
    uint8_t probe[ZEB_PROBE_BYTES] = {};
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        const size_t got = std::fread(probe, 1, sizeof probe, file);
        std::fclose(file);
        zeb_info info{};
        if (zeb_probe(probe, got, &info) == ZEB_ERROR_CHANNELS)
            return std::to_string(info.channels) + " channels; at most " +
                   std::to_string(ZEB_MAX_CHANNELS) + " are supported";
    }
    return zeb_status_text(ZEB_ERROR_CHANNELS);
}

} // namespace

zeb_stream* zeb_input_open(const std::string& path, std::string* why)
{
    zeb_stream* stream = nullptr;
    const zeb_status status = stream_open_path(path.c_str(), true, &stream);
    switch (status) {
    case ZEB_OK: break;
    case ZEB_ERROR_SEEK: *why = "cannot read: not a regular file"; return nullptr;
    case ZEB_ERROR_OPEN: *why = "cannot open: " + errno_text(errno); return nullptr;
    case ZEB_ERROR_READ: *why = "cannot read: " + errno_text(errno); return nullptr;
    case ZEB_ERROR_CHANNELS: *why = channels_text(path); return nullptr;
    default: *why = zeb_status_text(status); return nullptr;
    }
    zeb_stream_fix_size(stream);
    return stream;
}
