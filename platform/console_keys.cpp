#include "platform/console_keys.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/ending_signals.h"

namespace
{

// Signal handlers write the signal's number here; the key read polls it
// beside standard input (the self-pipe way of turning signals into input).
int g_signal_pipe[2] = {-1, -1};

// Besides those: stopping, going on, and a new terminal size.
const int CONTROL_SIGNALS[] = {SIGTSTP, SIGCONT, SIGWINCH};

// The real-time signals end the process too; their range is known only at
// run time.
constexpr int MAX_CAUGHT = 128;
int g_signals[MAX_CAUGHT];
struct sigaction g_previous[MAX_CAUGHT];
bool g_caught[MAX_CAUGHT];
int g_signal_count = 0;
struct sigaction g_previous_ttin;
bool g_open = false;

// g_normal_mode is written before g_raw is set and read only after it is
// seen set, so another thread may restore it.
termios g_normal_mode;
std::atomic<bool> g_raw{false};

// Standard input has ended or failed for good.
bool g_input_over = false;

// What the progress line may use of standard output, read from the audio
// thread and kept up to date here on the main thread at every turn of the
// key wait (SIGWINCH and SIGCONT make one).
std::atomic<int> g_columns{0};
std::atomic<bool> g_visible{true};
// Set while a draw is between its check of g_visible and the end of its
// write. Both sides store before they load (and all of it sequentially
// consistent), so either the draw sees g_visible cleared or the main
// thread sees the draw under way and waits for it.
std::atomic<bool> g_drawing{false};

// Long enough for any write to a terminal that is not stuck; one that is
// (Ctrl+S) must not keep Ctrl+Z from stopping the program.
constexpr int DRAW_WAIT_MS = 200;

// Keeps the background poll's wake-ups rare without making keys slow to
// come back after `fg`.
constexpr int BACKGROUND_POLL_MS = 200;

void on_signal(int signo)
{
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    if (write(g_signal_pipe[1], &byte, 1) < 0) {
        // The pipe is full of earlier signals, which will be seen anyway.
    }
    errno = saved_errno;
}

int take_signal()
{
    unsigned char byte = 0;
    if (g_signal_pipe[0] < 0 || read(g_signal_pipe[0], &byte, 1) != 1)
        return 0;
    return byte;
}

void wait_for_signal(int timeout_ms)
{
    pollfd fd = {g_signal_pipe[0], POLLIN, 0};
    poll(&fd, 1, timeout_ms);
}

// A background process that touches the terminal is stopped by SIGTTOU.
// A terminal that is not ours to control (ENOTTY) has no foreground for us
// to wait for; a hung-up one fails with EIO and is never ours again.
bool in_foreground()
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground == getpgrp() || (foreground < 0 && errno == ENOTTY);
}

// Not a terminal, or one of unknown size: no width to keep to. A terminal
// that is not ours to control (ENOTTY) has no foreground to keep out of.
void refresh_output()
{
    winsize size = {};
    const bool sized = isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0;
    g_columns.store(sized ? size.ws_col : 0);
    const pid_t foreground = tcgetpgrp(STDOUT_FILENO);
    g_visible.store(foreground < 0 || foreground == getpgrp());
}

bool enter_raw()
{
    if (tcgetattr(STDIN_FILENO, &g_normal_mode) != 0)
        return false;
    termios raw = g_normal_mode;
    // ISIG stays on: Ctrl+C and Ctrl+Z keep sending their signals.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_raw.store(true);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        g_raw.store(false);
        return false;
    }
    return true;
}

// Keys are taken without echo from the first wait to the end, not only
// while a read waits: a key typed while the main thread is busy with the
// last one (or woken by a resize) would otherwise be echoed onto the
// progress line.
void keep_raw(bool terminal)
{
    if (terminal && !g_raw.load() && in_foreground())
        enter_raw();
}

void suspend_self()
{
    // Once stopped, the shell owns the terminal; the audio thread must not
    // draw there between being continued and the refresh that follows, nor
    // finish a draw it had begun before the stop.
    g_visible.store(false);
    for (int waited = 0; g_drawing.load() && waited < DRAW_WAIT_MS; ++waited)
        poll(nullptr, 0, 1);
    // The shell gets its terminal back as it was; the next wait after
    // SIGCONT takes it again, if it is ours then.
    console_keys_restore();
    struct sigaction stop = {};
    stop.sa_handler = SIG_DFL;
    struct sigaction ours;
    sigaction(SIGTSTP, &stop, &ours);
    raise(SIGTSTP);
    sigaction(SIGTSTP, &ours, nullptr);
    refresh_output();
}

void add_signal(int signo)
{
    if (g_signal_count < MAX_CAUGHT)
        g_signals[g_signal_count++] = signo;
}

void list_signals()
{
    g_signal_count = 0;
    for (int signo : ENDING_SIGNALS)
        add_signal(signo);
    // A file-size limit ends a player too; it writes no file to fail on.
    add_signal(SIGXFSZ);
#ifdef SIGRTMIN
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
        add_signal(signo);
#endif
    for (int signo : CONTROL_SIGNALS)
        add_signal(signo);
}

// pipe2 is not in POSIX (macOS has none). The program starts no other
// program, so setting close-on-exec a moment later leaks nothing.
bool set_pipe_end_flags(int fd)
{
    const int status = fcntl(fd, F_GETFL);
    const int descriptor = fcntl(fd, F_GETFD);
    return status != -1 && descriptor != -1 && fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 &&
           fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) == 0;
}

bool open_signal_pipe()
{
    if (pipe(g_signal_pipe) != 0)
        return false;
    if (set_pipe_end_flags(g_signal_pipe[0]) && set_pipe_end_flags(g_signal_pipe[1]))
        return true;
    close(g_signal_pipe[0]);
    close(g_signal_pipe[1]);
    return false;
}

} // namespace

bool console_keys_open()
{
    if (g_open)
        return true;
    if (!open_signal_pipe()) {
        g_signal_pipe[0] = g_signal_pipe[1] = -1;
        refresh_output();
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    list_signals();
    for (int i = 0; i < g_signal_count; ++i) {
        // A signal ignored from the start (nohup, `&` in a script) stays ignored.
        g_caught[i] = sigaction(g_signals[i], nullptr, &g_previous[i]) == 0 &&
                      g_previous[i].sa_handler != SIG_IGN;
        if (g_caught[i])
            sigaction(g_signals[i], &action, nullptr);
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTTIN, &ignore, &g_previous_ttin);
    // After SIGWINCH is caught, so that no change of size goes unseen.
    refresh_output();
    g_open = true;
    // Before playing starts, so that no key typed from the first progress
    // line on is echoed.
    keep_raw(isatty(STDIN_FILENO) != 0);
    return true;
}

int console_keys_read(int* signo)
{
    const bool terminal = isatty(STDIN_FILENO) != 0;
    for (;;) {
        refresh_output();
        const int pending = take_signal();
        if (pending == SIGTSTP) {
            suspend_self();
            continue;
        }
        if (pending == SIGCONT || pending == SIGWINCH)
            continue;
        if (pending != 0) {
            *signo = pending;
            return CONSOLE_KEY_SIGNAL;
        }
        if (g_input_over) {
            wait_for_signal(-1);
            continue;
        }
        if (terminal && !in_foreground()) {
            wait_for_signal(BACKGROUND_POLL_MS);
            continue;
        }

        keep_raw(terminal);
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
        int key = -1;
        if (poll(fds, 2, -1) > 0 && fds[0].revents != 0) {
            unsigned char byte = 0;
            const ssize_t got = read(STDIN_FILENO, &byte, 1);
            if (got == 1)
                key = byte;
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                // A terminal read from the background fails too (SIGTTIN is
                // ignored); that is no end, the next turn waits for `fg`.
                g_input_over = !terminal || in_foreground();
        }
        if (key >= 0)
            return key;
    }
}

void console_keys_restore()
{
    if (g_raw.exchange(false) && in_foreground())
        tcsetattr(STDIN_FILENO, TCSANOW, &g_normal_mode);
}

void console_keys_close()
{
    if (!g_open)
        return;
    console_keys_restore();
    for (int i = 0; i < g_signal_count; ++i)
        if (g_caught[i])
            sigaction(g_signals[i], &g_previous[i], nullptr);
    sigaction(SIGTTIN, &g_previous_ttin, nullptr);
    close(g_signal_pipe[0]);
    close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
    g_open = false;
}

int console_output_columns()
{
    return g_columns.load();
}

bool console_output_begin()
{
    g_drawing.store(true);
    if (g_visible.load())
        return true;
    g_drawing.store(false);
    return false;
}

void console_output_end()
{
    g_drawing.store(false);
}

void console_end_by_signal(int signo)
{
    // The default action ends the process at once, without stdio's flush.
    std::fflush(stdout);
    struct sigaction fatal = {};
    fatal.sa_handler = SIG_DFL;
    sigaction(signo, &fatal, nullptr);
    // Sent to this thread, which blocks no signal: the key loop's thread
    // never does, and a signal blocked from the start was never caught.
    raise(signo);
}
