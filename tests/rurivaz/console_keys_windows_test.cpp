// The Windows key reader against a console of the test's own: key events
// written into its input buffer, control events raised on it, and the
// console's mode watched while a read waits and after it returns.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include <windows.h>

#include "platform/console_keys.h"

namespace
{

// The mode a console starts in: lines gathered, echoed, Ctrl+C a signal.
constexpr DWORD NORMAL_MODE = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;

struct Key {
    wchar_t ch;
    bool down;
    WORD repeats = 1;
};

class WindowsConsoleKeys : public testing::Test
{
  protected:
    static HANDLE input;

    static void SetUpTestSuite()
    {
        // The console the test runs in, or else one of its own. Wine makes
        // consoles only for programs started on a terminal, so there the
        // test runs on one (tests/rurivaz/CMakeLists.txt).
        DWORD ignored = 0;
        input = GetStdHandle(STD_INPUT_HANDLE);
        if (input && GetConsoleMode(input, &ignored))
            return;
        input = nullptr;
        FreeConsole();
        if (!AllocConsole())
            return;
        const HANDLE own =
            CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (own == INVALID_HANDLE_VALUE || !GetConsoleMode(own, &ignored))
            return;
        input = own;
        SetStdHandle(STD_INPUT_HANDLE, input);
    }

    void SetUp() override
    {
        if (!input)
            GTEST_SKIP() << "no console could be made here";
        ASSERT_TRUE(SetConsoleMode(input, NORMAL_MODE));
        FlushConsoleInputBuffer(input);
        ASSERT_TRUE(console_keys_open());
    }

    void TearDown() override { console_keys_close(); }

    static DWORD mode()
    {
        DWORD now = 0;
        GetConsoleMode(input, &now);
        return now;
    }

    static void type(const std::vector<Key>& keys)
    {
        std::vector<INPUT_RECORD> records;
        for (const Key& key : keys) {
            INPUT_RECORD record = {};
            record.EventType = KEY_EVENT;
            record.Event.KeyEvent.bKeyDown = key.down;
            record.Event.KeyEvent.wRepeatCount = key.repeats;
            record.Event.KeyEvent.uChar.UnicodeChar = key.ch;
            records.push_back(record);
        }
        DWORD written = 0;
        ASSERT_TRUE(WriteConsoleInputW(input, records.data(), static_cast<DWORD>(records.size()),
                                       &written));
        ASSERT_EQ(written, records.size());
    }

    // Waits, a bounded time, until a read on another thread has changed
    // the mode; the mode it found.
    static DWORD mode_while_waiting()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (mode() == NORMAL_MODE && std::chrono::steady_clock::now() < until)
            Sleep(5);
        return mode();
    }

    // A read on a thread of its own. Whatever the test's outcome, the read
    // is ended with one more key before the thread is joined.
    struct Reader {
        std::future<std::pair<int, int>> result = std::async(std::launch::async, [] {
            int signo = 0;
            const int key = console_keys_read(&signo);
            return std::make_pair(key, signo);
        });

        bool ends()
        {
            return result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        }

        ~Reader()
        {
            if (result.valid() &&
                result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                type({{L'z', true}});
                result.wait();
            }
        }
    };
};

HANDLE WindowsConsoleKeys::input = nullptr;

TEST_F(WindowsConsoleKeys, KeyPressesComeOneByOneAndTheModeComesBack)
{
    // Shift alone and key releases are no keys; a held key repeats.
    type({{0, true}, {L'#', true}, {L'#', false}, {L'c', true, 3}, {L'q', true}});
    int signo = 0;
    for (int expected : {'#', 'c', 'c', 'c', 'q'}) {
        EXPECT_EQ(console_keys_read(&signo), expected);
        EXPECT_EQ(mode(), NORMAL_MODE) << "after " << static_cast<char>(expected);
    }
}

// A key outside ASCII comes as its UTF-8 bytes, as a terminal sends it, so
// no character can pass for x, c or q by its low byte (U+0178 ends in 0x78).
TEST_F(WindowsConsoleKeys, OtherCharactersComeAsTheirUtf8Bytes)
{
    type({{0x0178, true}, {0x00e9, true}});
    int signo = 0;
    for (int expected : {0xc5, 0xb8, 0xc3, 0xa9})
        EXPECT_EQ(console_keys_read(&signo), expected);
}

TEST_F(WindowsConsoleKeys, NoLinesNoEchoWhileWaiting)
{
    Reader reading;
    const DWORD waiting = mode_while_waiting();
    EXPECT_EQ(waiting & (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT), 0u);
    EXPECT_NE(waiting & ENABLE_PROCESSED_INPUT, 0u) << "Ctrl+C would become a key";
    type({{L'x', true}});
    ASSERT_TRUE(reading.ends());
    EXPECT_EQ(reading.result.get().first, 'x');
    EXPECT_EQ(mode(), NORMAL_MODE);
}

class WindowsConsoleControl : public WindowsConsoleKeys, public testing::WithParamInterface<DWORD>
{
};

TEST_P(WindowsConsoleControl, EndsTheWaitAsSigintAndRestoresTheMode)
{
    Reader reading;
    ASSERT_NE(mode_while_waiting(), NORMAL_MODE);
    if (!GenerateConsoleCtrlEvent(GetParam(), 0)) {
        const DWORD error = GetLastError();
        // Wine raises Ctrl+C for a whole console, but not Ctrl+Break.
        GTEST_SKIP() << "the system raises no such event here (error " << error << ")";
    }
    ASSERT_TRUE(reading.ends());
    const auto [key, signo] = reading.result.get();
    EXPECT_EQ(key, CONSOLE_KEY_SIGNAL);
    EXPECT_EQ(signo, SIGINT);
    EXPECT_EQ(mode(), NORMAL_MODE);
}

INSTANTIATE_TEST_SUITE_P(Events, WindowsConsoleControl,
                         testing::Values(static_cast<DWORD>(CTRL_C_EVENT),
                                         static_cast<DWORD>(CTRL_BREAK_EVENT)),
                         [](const testing::TestParamInfo<DWORD>& info) {
                             return std::string(info.param == CTRL_C_EVENT ? "CtrlC" : "CtrlBreak");
                         });

} // namespace
