// rurivaz's manual page and shell completions: the page renders without
// a warning from either formatter and names what --help names, the help,
// the page and docs/rurivaz.md say the same about a start without sound, the
// completions offer streams, and `cmake --install` puts everything where
// man, bash and zsh look.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/rurivaz/rurivaz_child.h"
#include "tests/support/shell_completion.h"
#include "tests/support/stream_builder.h"

namespace
{

struct Ran {
    int status = -1;
    std::string output; // standard output and standard error together
};

Ran run_shell(const std::string& command)
{
    Ran ran;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return ran;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        ran.output.append(buffer, got);
    const int status = pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

bool have(const char* tool)
{
    return run_shell(std::string("command -v ") + tool).status == 0;
}

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

const std::string COMPLETION_DIR = std::string(ZEB_SOURCE_DIR) + "/app/completion";
const std::string BASH_COMPLETION = COMPLETION_DIR + "/rurivaz.bash";

TEST(RurivazManual, RendersWithoutWarnings)
{
    struct Case {
        const char* tool;
        const char* command;
    };
    const Case cases[] = {
        {"groff", "groff -ww -z -man"},
        {"mandoc", "mandoc -Tlint"},
    };
    for (const Case& c : cases) {
        if (!have(c.tool)) {
            ADD_FAILURE() << c.tool << " is not installed (scripts/install-deps installs it)";
            continue;
        }
        const Ran ran = run_shell(std::string(c.command) + " " + quoted(RURIVAZ_MANUAL));
        EXPECT_EQ(ran.status, 0) << c.command;
        EXPECT_EQ(ran.output, "") << c.command;
    }
}

// The keys and the environment variables --help lists are all described.
TEST(RurivazManual, DescribesWhatHelpLists)
{
    const std::string page = read_file(RURIVAZ_MANUAL);
    ASSERT_FALSE(page.empty());
    const Ran help = run_shell(quoted(RURIVAZ_BINARY) + " --help");
    ASSERT_EQ(help.status, 0);
    EXPECT_NE(page.find("rurivaz " RURIVAZ_VERSION), std::string::npos) << "the page's version";

    const std::regex variable(R"(\n  ([A-Z][A-Z_]+) )");
    int variables = 0;
    for (auto it = std::sregex_iterator(help.output.begin(), help.output.end(), variable);
         it != std::sregex_iterator(); ++it, ++variables)
        EXPECT_NE(page.find(".B " + (*it)[1].str() + "\n"), std::string::npos) << (*it)[1];
    EXPECT_GE(variables, 3);
    for (const char* key : {"x", "c", "q"})
        EXPECT_NE(page.find(std::string(".TP\n.B ") + key + "\n"), std::string::npos) << key;
}

// A start that shows no progress line is explained, with how to choose a
// driver or a device, in all three places a user looks.
TEST(RurivazManual, HelpPageAndReadmeSayWhatNoProgressLineMeans)
{
    const Ran help = run_shell(quoted(RURIVAZ_BINARY) + " --help");
    ASSERT_EQ(help.status, 0);
    // The page's words, as a formatter leaves them, on one line.
    const Ran page = run_shell("MANWIDTH=2000 groff -man -Tutf8 -P-cbou " + quoted(RURIVAZ_MANUAL));
    ASSERT_EQ(page.status, 0) << page.output;
    struct Document {
        const char* name;
        std::string text;
    };
    auto one_line = [](std::string text) {
        std::string out;
        for (char c : text) {
            const char d = c == '\n' ? ' ' : c;
            if (!(d == ' ' && !out.empty() && out.back() == ' '))
                out += d;
        }
        return out;
    };
    const Document documents[] = {
        {"--help", one_line(help.output)},
        {"the manual", one_line(page.output)},
        {"docs/rurivaz.md", one_line(read_file(std::string(ZEB_SOURCE_DIR) + "/docs/rurivaz.md"))},
    };
    for (const Document& d : documents) {
        const std::string lower = [&] {
            std::string t = d.text;
            for (char& c : t)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return t;
        }();
        EXPECT_NE(lower.find("no progress line"), std::string::npos) << d.name;
        for (const char* name :
             {"SDL_AUDIODRIVER", "SDL_AUDIO_DEVICE_NAME", "SDL_AUDIODRIVER=disk"})
            EXPECT_NE(d.text.find(name), std::string::npos) << d.name << " lacks " << name;
    }
}

struct OfferCase {
    const char* name;
    std::vector<std::string> typed; // for bash; zsh gets them joined
    std::set<std::string> offered;
};

// The completion folder holds song.zeb, song.wav, take.flac, notes.txt and sub.
const OfferCase OFFER_CASES[] = {
    {"Streams", {"rurivaz", ""}, {"song.zeb", "sub"}},
    {"ByPrefix", {"rurivaz", "so"}, {"song.zeb"}},
    {"Options", {"rurivaz", "--"}, {"--help", "--version"}},
    // Only the first stream is played: nothing more is offered.
    {"NothingAfterTheStream", {"rurivaz", "song.zeb", ""}, {}},
};

TEST(RurivazCompletion, BashOffers)
{
    if (!have_bash())
        GTEST_SKIP() << "bash is not installed";
    for (const OfferCase& c : OFFER_CASES)
        EXPECT_EQ(bash_offers(BASH_COMPLETION, "_rurivaz", c.typed), c.offered) << c.name;
}

TEST(RurivazCompletion, ZshOffers)
{
    if (!have_zsh())
        GTEST_SKIP() << "zsh with its zpty module is not installed";
    for (const OfferCase& c : OFFER_CASES) {
        std::string line;
        for (const std::string& word : c.typed)
            line += (line.empty() ? "" : " ") + word;
        std::set<std::string> offered = zsh_offers(COMPLETION_DIR, line);
        EXPECT_EQ(offered, c.offered) << c.name;
    }
}

TEST(RurivazManual, InstalledBesideTheProgram)
{
    char folder[] = "/tmp/rurivaz-install-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string prefix = folder;
    const Ran ran = run_shell(quoted(CMAKE_COMMAND) + " --install " + quoted(BUILD_DIR) +
                              " --prefix " + quoted(prefix));
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(access((prefix + "/bin/rurivaz").c_str(), X_OK), 0);
    EXPECT_EQ(read_file(prefix + "/share/man/man1/rurivaz.1"), read_file(RURIVAZ_MANUAL));
    EXPECT_EQ(read_file(prefix + "/share/bash-completion/completions/rurivaz"),
              read_file(BASH_COMPLETION));
    EXPECT_EQ(read_file(prefix + "/share/zsh/site-functions/_rurivaz"),
              read_file(COMPLETION_DIR + "/_rurivaz"));
    run_shell("rm -rf " + quoted(prefix));
}

} // namespace
