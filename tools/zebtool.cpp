// zebtool: makes ZEB streams from audio files, turns them back into WAV,
// and describes them.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/commands.h"
#include "tools/messages.h"
#include "tools/signals.h"

namespace
{

// Shared by the --help output and both usage errors below, so a new command or operand form needs
// its line here as well as its branch in run_command.
const char* const USAGE = "usage: zebtool encode [OPTIONS] IN OUT.zeb\n"
                          "       zebtool encode [OPTIONS] --output-dir DIR IN...\n"
                          "       zebtool decode [OPTIONS] IN.zeb OUT.wav\n"
                          "       zebtool decode [OPTIONS] --output-dir DIR IN.zeb...\n"
                          "       zebtool info [OPTIONS] IN.zeb...\n"
                          "       zebtool --help | --version\n";

const char* const HELP =
    "Converts between audio files and ZEB streams.\n"
    "\n"
    "commands:\n"
    "  encode IN OUT.zeb     audio file (WAV, FLAC, Ogg Vorbis, AIFF, ...) to ZEB;\n"
    "                        --fast for the quickest search, --best for the closest\n"
    "  decode IN.zeb OUT.wav ZEB to 16-bit WAV (or the format OUT's extension\n"
    "                        or --type names), one pass as a player plays it\n"
    "  info IN.zeb...        describe ZEB streams and check that they decode\n"
    "\n"
    "'-' is standard input or output. With --output-dir DIR every operand is\n"
    "an input, converted side by side with the others into DIR.\n"
    "\n"
    "Options and operands may come in any order; '--' ends the options.\n"
    "'zebtool COMMAND --help' tells more about a command and lists its\n"
    "options (-q quiet, -f force, -j threads). An existing regular file is\n"
    "replaced only with -f; devices and pipes, and what links lead to, are\n"
    "written through, and the input is never written over. A failed command\n"
    "exits with status 1 and leaves no output file behind; a usage error\n"
    "exits with status 2.\n";

// Picks the command by exact, case-sensitive match on the first argument alone and returns the
// exit status for main to pass on. Options belong after the command: 'zebtool -q encode' ends as
// unknown command '-q'.
int run_command(int argc, char** argv)
{
    // Must come before argv[1] is used: with no arguments that entry is null, and strcmp on null
    // is undefined.
    if (argc < 2)
        return tool_usage_error("no command given", USAGE);
    const char* command = argv[1];
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 ||
        std::strcmp(command, "help") == 0) {
        std::fputs(USAGE, stdout);
        // USAGE already ends its last line, so this leaves one blank line before HELP.
        std::fputs("\n", stdout);
        std::fputs(HELP, stdout);
        return EXIT_OK;
    }
    if (std::strcmp(command, "--version") == 0) {
        std::printf("zebtool %s\n", ZEBTOOL_VERSION);
        return EXIT_OK;
    }
    // Each command gets the arguments from its own name on: 'zebtool encode a.wav b.zeb' arrives
    // with argc 3 and argv[0] "encode", its operands starting at argv[1].
    if (std::strcmp(command, "encode") == 0)
        return encode_command(argc - 1, argv + 1);
    if (std::strcmp(command, "decode") == 0)
        return decode_command(argc - 1, argv + 1);
    if (std::strcmp(command, "info") == 0)
        return info_command(argc - 1, argv + 1);
    return tool_usage_error(std::string("unknown command '") + command + "'", USAGE);
}

} // namespace

int main(int argc, char** argv)
{
    // Comes first so that it is done before a command opens or writes anything.
    signals_install();
    // The command has returned by the time finish_standard_output runs, so its status and all it
    // printed are settled; the value returned here becomes the exit status.
    return finish_standard_output(run_command(argc, argv));
}
