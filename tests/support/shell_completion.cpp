/*
 * Asks real shells for their completions by generating a script, running it as a child process and
 * collecting the candidates as a set, which drops order and duplicates. bash prints its answer on
 * the output that run captures, while zsh appends to a file, because its completion happens inside
 * a pseudo-terminal. Both work in a temporary Folder that lives until the function returns, so
 * results must be read before then.
 */
#include "tests/support/shell_completion.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace
{

// Single quotes make the shell take everything literally; a quote inside closes the string, adds
// an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Ran {
    // Stays -1 when the command could not be started, and is -1 again when it ended without a
    // normal exit.
    int status = -1;
    std::string out;
};

Ran run(const std::string& command)
{
    Ran ran;
    // Empty input keeps the command from waiting on the terminal. Errors join the output, so a
    // bash error message shows up among the offers.
    FILE* pipe = popen((command + " </dev/null 2>&1").c_str(), "r");
    if (!pipe)
        return ran;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        ran.out.append(buffer, got);
    const int status = pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Blank lines are skipped because bash's printf prints one even when COMPREPLY is empty.
std::set<std::string> lines_of(const std::string& text)
{
    std::set<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            all.insert(line);
    return all;
}

// A folder of its own for the scripts, and in it the folder `here` with
// the files the completions choose among.
struct Folder {
    // Stays empty if mkdtemp fails, which tells the destructor there is nothing to remove.
    fs::path path;
    fs::path here;
    Folder()
    {
        std::string name = (fs::temp_directory_path() / "zeb-complete-XXXXXX").string();
        if (!mkdtemp(name.data()))
            return;
        path = name;
        here = path / "here";
        fs::create_directories(here / "sub");
        for (const char* file : {"song.zeb", "song.wav", "take.flac", "notes.txt"})
            std::ofstream(here / file).put('\n');
    }
    ~Folder()
    {
        // The overload taking an error code reports a failed removal without throwing from the
        // destructor.
        std::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
};

} // namespace

bool have_bash()
{
    return run("command -v bash >/dev/null").status == 0;
}

bool have_zsh()
{
    return run("zsh -f -c 'zmodload zsh/zpty'").status == 0;
}

std::set<std::string> bash_offers(const std::string& script, const std::string& function,
                                  const std::vector<std::string>& typed)
{
    Folder folder;
    std::string words;
    for (const std::string& word : typed)
        words += " " + quoted(word);
    // The cd comes first so file completion sees the sample files; a relative `script` would be
    // looked up from there. `typed` must not be empty: its last index becomes COMP_CWORD, so two
    // words give 1.
    const std::string program = "cd " + quoted(folder.here.string()) + " && source " +
                                quoted(script) + " && COMP_WORDS=(" + words +
                                ")\nCOMP_CWORD=" + std::to_string(typed.size() - 1) + "\n" +
                                function + "\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::ofstream(folder.path / "complete.sh") << program;
    return lines_of(run("bash " + quoted((folder.path / "complete.sh").string())).out);
}

std::set<std::string> zsh_offers(const std::string& completion_dir, const std::string& line)
{
    Folder folder;
    // Kept outside `here`, so file completion does not offer the record itself. The polling below
    // settles after about 0.2 seconds without growth, or about one second while the record is
    // empty.
    const std::string found = (folder.path / "found").string();
    // Every compadd call of the completion is recorded, then done. Each
    // step waits for the shell to have taken the one before: a line typed
    // ahead of the prompt may be thrown away. After TAB the candidates are
    // in once the record has stopped growing for a moment (or none came).
    const std::string program =
        "zmodload zsh/zpty zsh/stat\n"
        "zpty z zsh -f -i\n"
        "ready() { zpty -w z \"print -r -- READY$1\"; zpty -r -m z x \"*READY$1*READY$1*\" }\n"
        "zpty -w z \"PS1='>' fpath=(" +
        completion_dir +
        " \\$fpath); autoload -Uz compinit; compinit -u -D\"\n"
        "zpty -w z \"compadd() { local -a found; builtin compadd -O found \\\"\\$@\\\"; "
        "print -rl -- \\$found >> " +
        found +
        "; builtin compadd \\\"\\$@\\\" }\"\n"
        "zpty -w z \"zstyle ':completion:*' menu no\"\n"
        "ready 1\n"
        "zpty -wn z " +
        quoted(line) +
        "$'\\t'\n"
        "last=-1 still=0\n"
        "for i in {1..300}; do\n"
        "  size=$(zstat +size " +
        found +
        ")\n"
        "  if (( size == last )); then (( ++still >= (size ? 20 : 100) )) && break; else still=0; "
        "fi\n"
        "  last=$size; sleep 0.01\n"
        "done\n"
        "zpty -w z $'\\C-u'\n"
        "ready 2\n"
        "zpty -d z\n";
    std::ofstream(folder.path / "complete.zsh") << program;
    // Creates the empty record first, so zstat has a file to measure before any candidate arrives.
    std::ofstream(found).flush();
    // The time limit ends a zsh stuck waiting for a marker that never appears.
    run("cd " + quoted(folder.here.string()) + " && timeout 30 zsh -f " +
        quoted((folder.path / "complete.zsh").string()));
    std::ifstream in(found);
    return lines_of(std::string((std::istreambuf_iterator<char>(in)), {}));
}
