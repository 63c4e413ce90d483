// A file in memory for targets whose code under test opens a path: one
// memfd per process, rewritten for every input, reached as /proc/self/fd/N.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

inline int memory_file()
{
    static const int fd = memfd_create("zeb_fuzz_input", 0);
    if (fd < 0)
        std::abort();
    return fd;
}

// Returns the file, holding exactly `data`.
inline int write_memory_file(const uint8_t* data, size_t size)
{
    const int fd = memory_file();
    if (ftruncate(fd, 0) != 0)
        std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0)
            std::abort();
        done += static_cast<size_t>(n);
    }
    return fd;
}
