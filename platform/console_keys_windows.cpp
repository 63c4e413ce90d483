// Keys on Windows: key events straight from the console's input buffer, or
// bytes from whatever else standard input is, and the console's control
// events (Ctrl+C, Ctrl+Break, closing the window, logging off) turned into
// the signal numbers the program knows from POSIX.
#include "platform/console_keys.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#include <windows.h>

namespace
{

// POSIX's hang-up, what closing a terminal window sends there; the Windows
// headers have no number for it.
constexpr int HANGUP_SIGNAL = 1;

// Set by the control handler, taken by the key read; the event wakes the
// read from its wait.
std::atomic<int> g_pending_signal{0};
HANDLE g_signal_event = nullptr;
// Read by the audio thread through console_output_columns.
std::atomic<bool> g_open{false};

HANDLE g_input = nullptr;
bool g_console = false;
// Standard input has ended or failed for good.
bool g_input_over = false;

// g_normal_mode is written before g_raw is set and read only after it is
// seen set, so another thread may restore it.
DWORD g_normal_mode = 0;
std::atomic<bool> g_raw{false};

// The UTF-8 bytes of the last key, for the reads after the one that saw it,
// as a terminal would have sent them.
unsigned char g_key_bytes[64];
int g_key_count = 0;
int g_key_next = 0;

// A read from a pipe or a file cannot be waited for beside an event, so a
// thread of its own reads one byte whenever `g_want_byte` asks for it. It
// reads no further ahead than that one byte, and lives as long as the
// process, blocked in its read, once started; its events live as long.
HANDLE g_reader = nullptr;
HANDLE g_want_byte = nullptr;
HANDLE g_have_byte = nullptr;
bool g_byte_asked = false;
std::atomic<int> g_read_byte{-1}; // the byte, or -1 at the input's end

int signal_of(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: return SIGINT;
    case CTRL_CLOSE_EVENT: return HANGUP_SIGNAL;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: return SIGTERM;
    default: return 0;
    }
}

// Runs on a thread the system starts for each event.
BOOL WINAPI on_control_event(DWORD event)
{
    const int signo = signal_of(event);
    if (signo == 0)
        return FALSE;
    int none = 0;
    g_pending_signal.compare_exchange_strong(none, signo);
    SetEvent(g_signal_event);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // After the other events the system ends the process as soon as this
    // returns. Holding the thread here lets the main thread put the console
    // back, stop the output and exit with the status of the signal; the
    // system waits a few seconds for that.
    Sleep(INFINITE);
    return TRUE;
}

void wait_for_signal()
{
    WaitForSingleObject(g_signal_event, INFINITE);
}

// Key presses arrive whole from the input buffer whatever the mode; the
// mode decides what the console does with them meanwhile: no lines are
// gathered and nothing is echoed, while Ctrl+C stays a control event and
// mouse and window events stay out of the buffer.
bool enter_raw()
{
    if (!GetConsoleMode(g_input, &g_normal_mode))
        return false;
    DWORD raw = g_normal_mode | ENABLE_PROCESSED_INPUT;
    raw &= ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT |
                               ENABLE_WINDOW_INPUT);
    g_raw.store(true);
    if (!SetConsoleMode(g_input, raw)) {
        g_raw.store(false);
        return false;
    }
    return true;
}

// Keeps a key's bytes for this read and the next ones; false for events
// that are no typed character (key releases, Shift alone, focus changes).
bool take_key(const INPUT_RECORD& record)
{
    if (record.EventType != KEY_EVENT)
        return false;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    if (!key.bKeyDown || key.uChar.UnicodeChar == 0)
        return false;
    const wchar_t ch = key.uChar.UnicodeChar;
    char bytes[4];
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, &ch, 1, bytes, sizeof bytes, nullptr, nullptr);
    if (length <= 0)
        return false;
    // A held key arrives as one event with a repeat count.
    const int repeats = key.wRepeatCount > 0 ? key.wRepeatCount : 1;
    g_key_count = 0;
    g_key_next = 0;
    for (int r = 0; r < repeats && g_key_count + length <= static_cast<int>(sizeof g_key_bytes);
         ++r)
        for (int i = 0; i < length; ++i)
            g_key_bytes[g_key_count++] = static_cast<unsigned char>(bytes[i]);
    return true;
}

// One console event, or -1 when a control event woke the wait instead.
int read_console_key()
{
    const bool raw = enter_raw();
    const HANDLE events[2] = {g_signal_event, g_input};
    int key = -1;
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(g_input, &record, 1, &got))
            g_input_over = true;
        else if (got == 1 && take_key(record))
            key = g_key_bytes[g_key_next++];
    }
    if (raw)
        console_keys_restore();
    return key;
}

DWORD WINAPI read_bytes(void*)
{
    for (;;) {
        WaitForSingleObject(g_want_byte, INFINITE);
        unsigned char byte = 0;
        DWORD got = 0;
        // A broken pipe, the end of a file and any other failure are the
        // input's end alike.
        const bool ok = ReadFile(g_input, &byte, 1, &got, nullptr) && got == 1;
        g_read_byte.store(ok ? byte : -1);
        SetEvent(g_have_byte);
        if (!ok)
            return 0;
    }
}

// One byte of a pipe or file, or -1 when a control event woke the wait or
// the input is over.
int read_piped_byte()
{
    if (!g_reader) {
        g_reader = CreateThread(nullptr, 0, read_bytes, nullptr, 0, nullptr);
        if (!g_reader) {
            g_input_over = true;
            return -1;
        }
    }
    if (!g_byte_asked) {
        SetEvent(g_want_byte);
        g_byte_asked = true;
    }
    const HANDLE events[2] = {g_signal_event, g_have_byte};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
        return -1;
    g_byte_asked = false;
    const int byte = g_read_byte.load();
    if (byte < 0)
        g_input_over = true;
    return byte;
}

bool make_events()
{
    if (!g_signal_event)
        g_signal_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g_want_byte)
        g_want_byte = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g_have_byte)
        g_have_byte = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return g_signal_event && g_want_byte && g_have_byte;
}

} // namespace

bool console_keys_open()
{
    if (g_open)
        return true;
    if (!make_events())
        return false;
    g_input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    g_console = g_input && g_input != INVALID_HANDLE_VALUE && GetConsoleMode(g_input, &mode);
    if (!g_input || g_input == INVALID_HANDLE_VALUE)
        g_input_over = true;
    // A process started with Ctrl+C ignored is not handed that event, so it
    // stays ignored as on POSIX.
    if (!SetConsoleCtrlHandler(on_control_event, TRUE))
        return false;
    g_open = true;
    return true;
}

int console_keys_read(int* signo)
{
    // Without its events (console_keys_open failed) no wait could end.
    if (!make_events())
        Sleep(INFINITE);
    for (;;) {
        const int pending = g_pending_signal.exchange(0);
        if (pending != 0) {
            *signo = pending;
            return CONSOLE_KEY_SIGNAL;
        }
        if (g_key_next < g_key_count)
            return g_key_bytes[g_key_next++];
        if (g_input_over) {
            wait_for_signal();
            continue;
        }
        const int key = g_console ? read_console_key() : read_piped_byte();
        if (key >= 0)
            return key;
    }
}

void console_keys_restore()
{
    if (g_raw.exchange(false))
        SetConsoleMode(g_input, g_normal_mode);
}

void console_keys_close()
{
    if (!g_open)
        return;
    SetConsoleCtrlHandler(on_control_event, FALSE);
    g_open = false;
}

void console_end_by_signal(int)
{
    // Windows has no death by a signal to pass on: main's 128 + the
    // number is the status, as a shell elsewhere would show it.
    std::fflush(stdout);
}

int console_output_columns()
{
    if (!g_open)
        return 0;
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &screen))
        return 0;
    return screen.srWindow.Right - screen.srWindow.Left + 1;
}

// No process groups take the console away from a Windows program.
bool console_output_begin()
{
    return true;
}

void console_output_end() {}
