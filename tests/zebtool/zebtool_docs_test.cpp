// zebtool's manual page and shell completions: they render without a
// warning, install where man, bash and zsh look, complete what the program
// takes, and name the formats the program writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/shell_completion.h"
#include "tests/zebtool/zebtool_child.h"
#include "zeb/zeb.h"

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
    // IN.zeb OUT: the second operand is the audio file written.
    {"DecodeOutputIsAnAudioFile", {"zebtool", "decode", "song.zeb", ""}, {"song.wav", "sub"}},
    {"DecodeOutputAfterOptionValues",
     {"zebtool", "decode", "-j", "4", "--type", "=", "wav", "song.zeb", ""},
     {"song.wav", "sub"}},
    {"DecodeOutputAfterStandardInput", {"zebtool", "decode", "-", ""}, {"song.wav", "sub"}},
    {"DecodeIntoAFolderTakesOnlyStreams",
     {"zebtool", "decode", "--output-dir", "sub", "song.zeb", ""},
     {"song.zeb", "sub"}},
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

struct ZshCase {
    const char* name;
    std::string line; // typed before TAB
    std::set<std::string> offered;
};

// The folder holds song.zeb, song.wav, take.flac, notes.txt and sub.
const ZshCase ZSH_CASES[] = {
    {"DecodeTakesStreams", "zebtool decode ", {"song.zeb", "sub"}},
    {"DecodeOutputIsAnAudioFile", "zebtool decode song.zeb ", {"song.wav", "take.flac", "sub"}},
    {"DecodeOutputAfterOptions",
     "zebtool decode -q -j 2 song.zeb ",
     {"song.wav", "take.flac", "sub"}},
    {"DecodeIntoAFolderTakesOnlyStreams",
     "zebtool decode --output-dir sub song.zeb ",
     {"song.zeb", "sub"}},
    {"InfoTakesStreams", "zebtool info ", {"song.zeb", "sub"}},
    {"EncodeTakesAnyFile",
     "zebtool encode ",
     {"song.zeb", "song.wav", "take.flac", "notes.txt", "sub"}},
};

class ZebtoolZshOffers : public testing::TestWithParam<ZshCase>
{
};

// What zsh offers once the completion is loaded, typed on a terminal.
TEST_P(ZebtoolZshOffers, Offers)
{
    if (!have_zsh())
        GTEST_SKIP() << "zsh with its zpty module is not installed";
    const ZshCase& c = GetParam();
    EXPECT_EQ(zsh_offers(std::string(ZEB_SOURCE_DIR) + "/tools/completion", c.line), c.offered);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolZshOffers, testing::ValuesIn(ZSH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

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

// Text as the documents' figures are compared: the multiplication sign
// and the dash of a range written as "x" and " to ", whitespace collapsed.
std::string plain_text(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        std::string piece(1, text[i]);
        if (text.compare(i, 2, "\u00d7") == 0) {
            piece = "x";
            ++i;
        } else if (text.compare(i, 3, "\u2013") == 0) {
            piece = " to ";
            i += 2;
        } else if (piece == "\n" || piece == "\t") {
            piece = " ";
        }
        for (const char c : piece)
            if (!(c == ' ' && !out.empty() && out.back() == ' '))
                out += c;
    }
    return out;
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The levels' figures as the library's header states them, at zeb_level:
// the one place they are written down.
struct LevelFigures {
    std::string fast_times;    // "5 to 10": times quicker than the plain search
    std::string fast_realtime; // "250"
    std::string gain[2];       // default, best: "+2.3 dB" on average
    std::string least[2];      // "+1.4 dB" at the least
    std::string realtime[2];   // "30", "7": times real time per core
    std::string material;      // "twelve real recordings": what they were measured on
    double best_over_default = 0;
};

LevelFigures header_figures()
{
    const std::string header = file_text(std::string(ZEB_SOURCE_DIR) + "/include/zeb/zeb.h");
    const size_t from = header.find("How hard the encoder searches");
    const size_t to = header.find("typedef enum zeb_level", from);
    // The comment's words without the " * " that starts each of its lines.
    std::string words = from == std::string::npos ? "" : header.substr(from, to - from);
    words = std::regex_replace(words, std::regex(R"(\n *\* ?)"), " ");
    const std::string comment = plain_text(words);
    LevelFigures f;
    std::smatch m;
    const std::regex fast(R"(FAST .*?(\d+ to \d+) times quicker.*?about (\d+)x real time)");
    if (std::regex_search(comment, m, fast)) {
        f.fast_times = m[1];
        f.fast_realtime = m[2];
    }
    if (std::regex_search(comment, m, std::regex(R"(codec_bench on (\w+ real recordings))")))
        f.material = m[1];
    const char* names[2] = {"DEFAULT", "BEST"};
    for (int level = 0; level < 2; ++level) {
        const std::regex figures(
            std::string(names[level]) +
            R"( +about ([\d.]+) dB closer on average \(([\d.]+) dB at the least\), about (\d+)x real time)");
        if (std::regex_search(comment, m, figures)) {
            f.gain[level] = "+" + m[1].str() + " dB";
            f.least[level] = "+" + m[2].str() + " dB";
            f.realtime[level] = m[3];
        }
    }
    if (!f.realtime[0].empty() && !f.realtime[1].empty())
        f.best_over_default = std::stod(f.realtime[1]) / std::stod(f.realtime[0]);
    return f;
}

// zebtool's page, `encode --help` and the manual page give the levels' gain
// and speed as the header does, on the material it names (bench/codec_bench
// measures them; the page's table gives its ranges beside them), and
// where they say how
// --best's speed compares with the default's, the fraction is the one
// the header's figures make.
TEST(ZebtoolDocs, LevelFiguresAgreeWithTheHeader)
{
    const LevelFigures f = header_figures();
    ASSERT_FALSE(f.fast_times.empty()) << "no FAST figures in zeb.h";
    ASSERT_FALSE(f.material.empty()) << "zeb.h does not say what the figures were measured on";
    for (int level = 0; level < 2; ++level) {
        ASSERT_FALSE(f.realtime[level].empty()) << "no figures for level " << level << " in zeb.h";
    }
    const RunResult help = run_zebtool({"encode", "--help"});
    ASSERT_EQ(help.status, 0);
    const Shell page = shell("groff -man -Tascii -P-cbou -rLL=2000n -rHY=0 '" +
                             std::string(ZEBTOOL_MAN_PAGE) + "'");
    ASSERT_EQ(page.status, 0) << page.out;
    struct Document {
        const char* name;
        std::string text;
    };
    const Document documents[] = {
        {"docs/zebtool.md",
         plain_text(file_text(std::string(ZEB_SOURCE_DIR) + "/docs/zebtool.md"))},
        {"encode --help", plain_text(help.out)},
        {"zebtool.1", plain_text(page.out)},
    };
    const std::vector<std::string> stated = {
        f.fast_times, f.fast_realtime + "x real time", f.gain[0],
        f.least[0],   f.realtime[0] + "x real time",   f.gain[1],
        f.least[1],   f.realtime[1] + "x real time",   f.material,
    };
    // The fraction nearest the header's ratio of the two speeds.
    const std::pair<const char*, double> fractions[] = {{"two thirds", 2 / 3.0},
                                                        {"half", 1 / 2.0},
                                                        {"third", 1 / 3.0},
                                                        {"quarter", 1 / 4.0},
                                                        {"fifth", 1 / 5.0}};
    std::string nearest;
    double distance = 1;
    for (const auto& [word, value] : fractions)
        if (std::abs(value - f.best_over_default) < distance) {
            distance = std::abs(value - f.best_over_default);
            nearest = word;
        }
    const std::regex fraction(R"((?:a (\w+)|(two thirds)) of the default's speed)");
    for (const Document& d : documents) {
        for (const std::string& figure : stated)
            EXPECT_NE(d.text.find(figure), std::string::npos) << d.name << " lacks " << figure;
        int said = 0;
        for (auto it = std::sregex_iterator(d.text.begin(), d.text.end(), fraction);
             it != std::sregex_iterator(); ++it, ++said)
            EXPECT_EQ((*it)[1].matched ? (*it)[1].str() : (*it)[2].str(), nearest)
                << d.name << ": " << (*it)[0];
        EXPECT_GE(said, 1) << d.name << " does not compare --best's speed with the default's";
    }
}

// The README's opening says what kind of format ZEB is and its rate, as
// the layout in zeb.h makes it: every frame's slot full size.
TEST(ZebtoolDocs, ReadmeOpensWithTheFixedRate)
{
    const std::string readme = file_text(std::string(ZEB_SOURCE_DIR) + "/README.md");
    const std::string opening =
        plain_text(readme.substr(0, readme.find("\n\n", readme.find("\n\n") + 2)));
    EXPECT_NE(opening.find("lossy"), std::string::npos) << opening;
    EXPECT_NE(opening.find("fixed rate"), std::string::npos) << opening;
    for (const uint32_t channels : {2u, 1u}) {
        const double bits = ZEB_MAX_FRAME_BYTES(channels) * 8.0 * 44100 / ZEB_FRAME_SAMPLES;
        const std::string rate = std::to_string(static_cast<long>(bits / 1000 + 0.5)) + " kbit/s";
        EXPECT_NE(opening.find(rate), std::string::npos) << channels << " channels: " << rate;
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
