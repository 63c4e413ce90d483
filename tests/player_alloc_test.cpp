// Counts every heap allocation of the process while the player fills, as
// the audio thread does. Plain builds take over malloc itself (so calls from
// inside the C library, such as stdio's, are seen too) and hand each call to
// the C library's own allocator; sanitizer builds own malloc already and
// offer a hook instead.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/player_test_util.h"

namespace
{
std::atomic<long> allocations{0};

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
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void*, size_t) { count_one(); }, [](const volatile void*) {});
}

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

namespace
{
const int hooks_installed = 0;
}

#endif

namespace
{

void* volatile keep; // keeps the allocations below from being optimised away

} // namespace

// Without this the test below would pass with a counter that sees nothing.
TEST(PlayerAllocations, TheCounterSeesAllocations)
{
    (void)hooks_installed;
    const long before = allocations.load();
    char* copy = strdup("from inside the C library");
    keep = copy;
    std::free(copy);
    EXPECT_GT(allocations.load(), before);
    int* numbers = new int[64];
    keep = numbers;
    const long after_strdup = allocations.load();
    delete[] numbers;
    EXPECT_GT(after_strdup, before + 1);
}

TEST(PlayerAllocations, FillingAllocatesNothing)
{
    constexpr uint32_t CHANNELS = 2;
    const TestStream stream = make_test_stream(3 * FRAME_SAMPLES + 700, CHANNELS);
    const PlayerPtr player = open_bytes(stream.bytes);
    ASSERT_NE(player, nullptr);
    const PlayerPtr header_only =
        open_bytes(Bytes(stream.bytes.begin(), stream.bytes.begin() + PROBE_BYTES));
    ASSERT_NE(header_only, nullptr);

    // Three passes in callback-sized fills cross every frame boundary and
    // wrap twice; then seeks with fills after them, and the silence of a
    // stream without a single frame.
    constexpr size_t FILLS = 3 * (3 * FRAME_SAMPLES + 700) / 2048 + 1;
    constexpr size_t RUN = 2048 * CHANNELS;
    std::vector<float> out(FILLS * RUN);
    std::vector<float> after_seek(RUN);
    std::vector<float> silence(RUN, 1.0f);

    const long before = allocations.load();
    for (size_t f = 0; f < FILLS; ++f)
        player_fill(player.get(), out.data() + f * RUN, 2048);
    player_seek(player.get(), -1);
    player_seek(player.get(), 2);
    player_fill(player.get(), after_seek.data(), 2048);
    player_fill(player.get(), after_seek.data(), 2048);
    player_fill(header_only.get(), silence.data(), 2048);
    const long during = allocations.load() - before;

    EXPECT_EQ(during, 0);
    // The fills really played: the counting window covered real work.
    const std::vector<float> want = looped(stream.recon, CHANNELS, 0, FILLS * 2048);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin()));
    EXPECT_TRUE(std::equal(after_seek.begin(), after_seek.end(),
                           looped(stream.recon, CHANNELS, 2 * FRAME_SAMPLES + 2048, 2048).begin()));
    EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](float s) { return s == 0.0f; }));
}
