// A stream's bytes in memory behind zeb_callbacks, for targets whose code
// under test reads from a source: seekable with a size, like a file, or
// read once in order, like a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zeb/zeb.h"

struct MemorySource {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

inline int64_t memory_source_read(void* user, void* buffer, size_t size)
{
    MemorySource* source = static_cast<MemorySource*>(user);
    const size_t left = source->size - source->pos;
    const size_t take = size < left ? size : left;
    if (take > 0)
        std::memcpy(buffer, source->data + source->pos, take);
    source->pos += take;
    return static_cast<int64_t>(take);
}

inline int memory_source_seek(void* user, uint64_t offset)
{
    MemorySource* source = static_cast<MemorySource*>(user);
    source->pos = offset < source->size ? static_cast<size_t>(offset) : source->size;
    return 0;
}

inline int64_t memory_source_size(void* user)
{
    return static_cast<int64_t>(static_cast<MemorySource*>(user)->size);
}

inline zeb_callbacks memory_source_callbacks(bool seekable)
{
    if (seekable)
        return {sizeof(zeb_callbacks), memory_source_read, memory_source_seek, memory_source_size};
    return {sizeof(zeb_callbacks), memory_source_read, nullptr, nullptr};
}
