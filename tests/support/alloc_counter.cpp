// Plain builds take over malloc itself (so calls from inside the C library,
// such as stdio's, are seen too) and hand each call to the C library's own
// allocator; sanitizer builds own malloc already and offer a hook instead.
#include "tests/support/alloc_counter.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

std::atomic<long> allocations{0};

namespace
{
void count_one()
{
    allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*,
                                                                           size_t),
                                                         void (*on_free)(const volatile void*));

namespace
{
// Installed while the binary starts up, before any test runs.
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void*, size_t) { count_one(); }, [](const volatile void*) {});
} // namespace

#else

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

void* malloc(size_t size) noexcept
{
    count_one();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept
{
    count_one();
    return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) noexcept
{
    count_one();
    return __libc_realloc(block, size);
}

void free(void* block) noexcept
{
    __libc_free(block);
}

void* memalign(size_t alignment, size_t size) noexcept
{
    count_one();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept
{
    count_one();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept
{
    count_one();
    void* block = __libc_memalign(alignment, size);
    if (!block)
        return ENOMEM;
    *out = block;
    return 0;
}

void* valloc(size_t size) noexcept
{
    count_one();
    return __libc_valloc(size);
}

void* pvalloc(size_t size) noexcept
{
    count_one();
    return __libc_pvalloc(size);
}
}

#endif
