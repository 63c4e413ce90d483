// zebtool's manual page and shell completions: they render without a
// warning, install where man, bash and zsh look, complete what the program
// takes, and name the formats the program writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/zebtool/zebtool_child.h"

namespace
{

namespace fs = std::filesystem;

struct Shell {
    int status;
    std::string out; // standard output and error together
};

// Runs a command line with /bin/sh; its standard input is empty.
Shell shell(const std::string& command)
{
    Shell result{-1, ""};
    FILE* pipe = popen((command + " </dev/null 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.out.append(buffer, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool have(const char* program)
{
    return shell(std::string("command -v ") + program + " >/dev/null").status == 0;
}

std::set<std::string> words(const std::string& text)
{
    std::set<std::string> all;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        all.insert(word);
    return all;
}

const std::string COMPLETION = std::string(ZEB_SOURCE_DIR) + "/tools/completion/zebtool.bash";
const std::string ZSH_COMPLETION = std::string(ZEB_SOURCE_DIR) + "/tools/completion/_zebtool";

struct LintCase {
    const char* name;
    const char* program;
    const char* command; // the page's path follows
};

const LintCase LINT_CASES[] = {
    {"Groff", "groff", "groff -ww -z -man "},
    {"Mandoc", "mandoc", "mandoc -Tlint -W warning "},
};

class ZebtoolManPage : public testing::TestWithParam<LintCase>
{
};

TEST_P(ZebtoolManPage, RendersWithoutWarnings)
{
    const LintCase& c = GetParam();
    if (!have(c.program))
        GTEST_SKIP() << c.program << " is not installed";
    const Shell run = shell(c.command + std::string(ZEBTOOL_MAN_PAGE));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Linters, ZebtoolManPage, testing::ValuesIn(LINT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// cmake --install puts the program, its page and both completions under
// the prefix, where man, bash-completion and zsh find them.
TEST(ZebtoolInstall, PageAndCompletionsAreInstalled)
{
    TempDir prefix;
    const Shell run =
        shell("'" CMAKE_COMMAND "' --install '" ZEB_BINARY_DIR "' --prefix '" + prefix.path + "'");
    ASSERT_EQ(run.status, 0) << run.out;
    for (const char* file :
         {"bin/zebtool", "share/man/man1/zebtool.1", "share/bash-completion/completions/zebtool",
          "share/zsh/site-functions/_zebtool"})
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    // The page as configured, with the version in its title line.
    std::ifstream page(prefix / "share/man/man1/zebtool.1");
    std::string first;
    std::getline(page, first);
    EXPECT_NE(first.find("\"rurivaz " ZEB_VERSION "\""), std::string::npos) << first;
}

// What bash offers for the words typed so far (the last one being
// completed), in a folder holding a stream, an audio file and a folder.
std::set<std::string> bash_completions(const std::vector<std::string>& typed)
{
    TempDir dir;
    write_file(dir / "song.zeb", "");
    write_file(dir / "song.wav", "");
    fs::create_directory(dir / "sub");
    std::string script = "cd '" + dir.path + "' && source '" + COMPLETION + "' && COMP_WORDS=(";
    for (const std::string& word : typed)
        script += " '" + word + "'";
    script += ")\nCOMP_CWORD=" + std::to_string(typed.size() - 1) +
              "\n_zebtool\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    write_file(dir / "complete.sh", script);
    return words(shell("bash '" + dir / "complete.sh" + "'").out);
}

struct CompletionCase {
    const char* name;
    std::vector<std::string> typed;
    std::set<std::string> offered;
};

const CompletionCase COMPLETION_CASES[] = {
    {"Commands", {"zebtool", ""}, {"encode", "decode", "info", "--help", "--version"}},
    {"DecodeLongOptions", {"zebtool", "decode", "--t"}, {"--threads", "--type"}},
    {"Types", {"zebtool", "decode", "--type", "f"}, {"flac"}},
    {"InfoOptions",
     {"zebtool", "info", "--"},
     {"--quiet", "--help", "--json", "--allow-short", "--"}},
    {"EncodeOptions", {"zebtool", "encode", "--f"}, {"--force", "--fast"}},
    {"InfoTakesStreams", {"zebtool", "info", "so"}, {"song.zeb"}},
    {"DecodeTakesStreams", {"zebtool", "decode", "-q", ""}, {"song.zeb", "sub"}},
    {"EncodeTakesAnyFile", {"zebtool", "encode", "song"}, {"song.zeb", "song.wav"}},
    {"OutputDirTakesFolders", {"zebtool", "encode", "--output-dir", ""}, {"sub"}},
    {"AfterDoubleDashOnlyFiles", {"zebtool", "info", "--", "-"}, {}},
};

class ZebtoolBashCompletion : public testing::TestWithParam<CompletionCase>
{
};

TEST_P(ZebtoolBashCompletion, Offers)
{
    const CompletionCase& c = GetParam();
    if (!have("bash"))
        GTEST_SKIP() << "bash is not installed";
    EXPECT_EQ(bash_completions(c.typed), c.offered);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolBashCompletion, testing::ValuesIn(COMPLETION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZebtoolZshCompletion, Parses)
{
    if (!have("zsh"))
        GTEST_SKIP() << "zsh is not installed";
    const Shell run = shell("zsh -n '" + ZSH_COMPLETION + "'");
    EXPECT_EQ(run.status, 0) << run.out;
    // compinit finds it as the function for zebtool once it is on fpath.
    const Shell found = shell("zsh -f -c 'fpath=(" + std::string(ZEB_SOURCE_DIR) +
                              "/tools/completion $fpath); autoload -Uz compinit; compinit -u -D; "
                              "print -r -- $_comps[zebtool]'");
    EXPECT_EQ(found.out, "_zebtool\n");
}

// Every long option a command's help lists is one its bash completion
// offers, and one the page describes.
TEST(ZebtoolCompletion, OptionsMatchTheProgram)
{
    if (!have("bash"))
        GTEST_SKIP() << "bash is not installed";
    std::ifstream in(ZEBTOOL_MAN_PAGE);
    const std::string page((std::istreambuf_iterator<char>(in)), {});
    for (const char* command : {"encode", "decode", "info"}) {
        const RunResult help = run_zebtool({command, "--help"});
        ASSERT_EQ(help.status, 0);
        const std::set<std::string> offered = bash_completions({"zebtool", command, "--"});
        std::istringstream lines(help.out.substr(help.out.find("\noptions:\n")));
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find("--");
            if (at == std::string::npos)
                continue;
            const std::string option = line.substr(at, line.find(' ', at) - at);
            EXPECT_TRUE(offered.count(option)) << command << " " << option;
            std::string in_page;
            for (const char c : option)
                in_page += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(page.find(in_page), std::string::npos) << option << " not in the page";
        }
    }
}

// The formats the program writes, as its refusal of an unknown one lists
// them, are the ones both completions and the page offer.
TEST(ZebtoolCompletion, TypesMatchTheProgram)
{
    const RunResult refusal = run_zebtool({"decode", "--type", "none", "in.zeb", "-"});
    const std::string marker = "it writes ";
    const size_t at = refusal.err.find(marker);
    ASSERT_NE(at, std::string::npos) << refusal.err;
    const std::set<std::string> program =
        words(refusal.err.substr(at + marker.size(), refusal.err.find('\n') - at - marker.size()));
    ASSERT_GT(program.size(), 5u);

    const auto listed_after = [](const std::string& path, const std::string& start,
                                 const std::string& end) {
        std::ifstream in(path);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const size_t from = text.find(start);
        if (from == std::string::npos)
            return std::set<std::string>{};
        const size_t to = text.find(end, from + start.size());
        return words(text.substr(from + start.size(), to - from - start.size()));
    };
    const std::set<std::string> bash = listed_after(COMPLETION, "_zebtool_types='", "'");
    const std::set<std::string> zsh = listed_after(ZSH_COMPLETION, "types=(", ")");
    for (const std::string& type : program) {
        EXPECT_TRUE(bash.count(type)) << type << " missing from the bash completion";
        EXPECT_TRUE(zsh.count(type)) << type << " missing from the zsh completion";
    }
}

} // namespace
