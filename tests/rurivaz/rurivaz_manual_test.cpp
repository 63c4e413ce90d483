// rurivaz's manual page: it renders without a warning from either
// formatter, names what --help names, and `cmake --install` puts it
// beside the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/rurivaz/rurivaz_child.h"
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
    run_shell("rm -rf " + quoted(prefix));
}

} // namespace
