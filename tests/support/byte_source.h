// A stream's bytes in memory behind zeb_callbacks, the one such source of
// the tests and the fuzzers: seekable with a size, like a file, or read
// once in order, like a pipe. Tests that need to see or steer what the
// stream layer reads have where the source stands, how often it was asked
// to seek, and a switch that makes every read fail from then on.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "zeb/zeb.h"

struct ByteSource {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    bool failing = false; // reads return -1
    size_t seeks = 0;

    static int64_t read(void* user, void* buffer, size_t size)
    {
        ByteSource* source = static_cast<ByteSource*>(user);
        if (source->failing)
            return -1;
        const size_t take = std::min(size, source->bytes.size() - source->pos);
        if (take > 0)
            std::memcpy(buffer, source->bytes.data() + source->pos, take);
        source->pos += take;
        return static_cast<int64_t>(take);
    }
    static int seek(void* user, uint64_t offset)
    {
        ByteSource* source = static_cast<ByteSource*>(user);
        ++source->seeks;
        source->pos = static_cast<size_t>(std::min<uint64_t>(offset, source->bytes.size()));
        return 0;
    }
    static int64_t size(void* user)
    {
        return static_cast<int64_t>(static_cast<ByteSource*>(user)->bytes.size());
    }

    // With `seekable` false the source is a pipe: no seek, no size.
    zeb_callbacks callbacks(bool seekable = true) const
    {
        return seekable ? zeb_callbacks{sizeof(zeb_callbacks), read, seek, size}
                        : zeb_callbacks{sizeof(zeb_callbacks), read, nullptr, nullptr};
    }
};
