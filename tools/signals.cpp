#include "tools/signals.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/ending_signals.h"

namespace
{

// Outputs written at once: one per file converted side by side. A path
// longer than PATH_MAX could not have been created in the first place.
constexpr int TEMP_SLOTS = 256;
#ifdef PATH_MAX
constexpr size_t TEMP_PATH_BYTES = PATH_MAX;
#else
constexpr size_t TEMP_PATH_BYTES = 4096;
#endif

enum SlotState : int { SLOT_FREE, SLOT_FILLING, SLOT_LIVE };

// Fixed storage the handler can read without allocating or locking; a
// slot's path is read only while its state says SLOT_LIVE.
struct TempSlot {
    std::atomic<int> state;
    char path[TEMP_PATH_BYTES];
};
TempSlot temp_slots[TEMP_SLOTS];

std::atomic<bool> progress_line_open{false};
std::atomic<bool> resized{false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handlers read these");

// Besides those, a write to a pipe nobody reads any more: the output is
// incomplete, so its temporary file goes too.
template <typename F> void for_each_terminating_signal(F f)
{
    for (int sig : ENDING_SIGNALS)
        f(sig);
    f(SIGPIPE);
}

void remove_temps()
{
    for (TempSlot& slot : temp_slots)
        if (slot.state.load(std::memory_order_acquire) == SLOT_LIVE)
            unlink(slot.path);
}

void die_by(int sig)
{
    struct sigaction action {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    // The handler runs with `sig` blocked; unblocked, the raise takes
    // effect at once.
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
}

void on_terminating_signal(int sig)
{
    remove_temps();
    if (progress_line_open.load())
        (void)!write(STDERR_FILENO, "\n", 1);
    die_by(sig);
}

// Nothing to do: the write that passed the limit then fails with EFBIG.
void on_file_size_limit(int) {}

void on_resize(int)
{
    resized.store(true);
}

void install(int sig, void (*handler)(int), int flags)
{
    struct sigaction old {
    };
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
        return;
    struct sigaction action {
    };
    action.sa_handler = handler;
    action.sa_flags = flags;
    // One cleanup at a time: every terminating signal waits for the
    // handler that runs.
    sigemptyset(&action.sa_mask);
    for_each_terminating_signal([&](int other) { sigaddset(&action.sa_mask, other); });
    sigaction(sig, &action, nullptr);
}

} // namespace

void signals_install()
{
    for_each_terminating_signal([](int sig) { install(sig, on_terminating_signal, 0); });
    install(SIGXFSZ, on_file_size_limit, SA_RESTART);
    // Reads and writes go on across a resize: libsndfile does not retry
    // a call cut short.
    install(SIGWINCH, on_resize, SA_RESTART);
}

namespace
{

int remember_temp(const char* path)
{
    const size_t size = std::strlen(path) + 1;
    if (size > TEMP_PATH_BYTES)
        return -1;
    for (int i = 0; i < TEMP_SLOTS; ++i) {
        int expected = SLOT_FREE;
        if (temp_slots[i].state.compare_exchange_strong(expected, SLOT_FILLING)) {
            std::memcpy(temp_slots[i].path, path, size);
            temp_slots[i].state.store(SLOT_LIVE, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

} // namespace

void signals_hold(sigset_t* before)
{
    sigset_t terminating;
    sigemptyset(&terminating);
    for_each_terminating_signal([&](int sig) { sigaddset(&terminating, sig); });
    pthread_sigmask(SIG_BLOCK, &terminating, before);
}

void signals_release(const sigset_t* before)
{
    pthread_sigmask(SIG_SETMASK, before, nullptr);
}

int signals_make_temp(char* name, int* slot)
{
    sigset_t before;
    signals_hold(&before);
    const int fd = mkstemp(name);
    const int err = errno;
    *slot = fd >= 0 ? remember_temp(name) : -1;
    // A signal that came meanwhile is handled here, with the file known.
    signals_release(&before);
    errno = err;
    return fd;
}

void signals_forget_temp(int slot)
{
    if (slot >= 0 && slot < TEMP_SLOTS)
        temp_slots[slot].state.store(SLOT_FREE, std::memory_order_release);
}

void signals_progress_line_open(bool open)
{
    progress_line_open.store(open);
}

bool signals_take_resize()
{
    return resized.exchange(false);
}
