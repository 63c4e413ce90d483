// The stream callback runs on the audio thread, where nothing may be
// allocated: not by the player and not by the progress line's printf.
// Plain builds take over malloc (so calls from inside the C library are
// seen); sanitizer builds own malloc already and offer a hook instead.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "app/playback.h"
#include "tests/support/stream_builder.h"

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
}

namespace
{
const int hooks_installed = 0;
}

#endif

namespace
{

TEST(PlaybackAllocations, StreamCallbackAllocatesNothing)
{
    (void)hooks_installed;
    // Long enough for many frame loads and a wrap-around; the largest
    // values the progress line can show go through printf as well.
    FrameSpec silent;
    silent.channels = 2;
    silent.sample_rate = 8000;
    silent.samples = FRAME_SAMPLES;
    const std::vector<std::string> paths = {
        write_temp_file(
            encode_pcm(make_signal(Signal::Chirp, 3 * FRAME_SAMPLES + 700, 2), 2, 44100)),
        write_temp_file(concat({stream_header(0xffffffffu), build_frame(silent)})),
    };
    // The progress line goes to a file, fully buffered as through a pipe.
    const std::string out = write_temp_file({}, ".txt");
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(out.c_str(), O_WRONLY | O_TRUNC);
    dup2(fd, STDOUT_FILENO);
    // stdout's buffer is made on its first use; in the program that is the summary.
    std::printf("summary\n");

    std::vector<float> buffer(2048 * 2);
    long during = 0;
    for (const std::string& path : paths) {
        Player* player = player_open(path.c_str());
        ASSERT_NE(player, nullptr);
        const long before = allocations.load();
        for (int i = 0; i < 40; ++i)
            stream_callback(buffer.data(), 2048, 2, player);
        during += allocations.load() - before;
        player_close(player);
    }
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(fd);
    close(saved);
    EXPECT_EQ(during, 0);

    // The counter does see allocations, including those from inside the C library.
    const long before = allocations.load();
    char* copy = strdup("counted");
    std::free(copy);
    EXPECT_GT(allocations.load(), before);
}

} // namespace
