// zebtool: makes ZEB streams from audio files, turns them back into WAV,
// and describes them.
#include <cstdio>
#include <cstring>

#include "tools/commands.h"
#include "tools/messages.h"

namespace
{

const char* const USAGE = "usage: zebtool encode IN OUT.zeb\n"
                          "       zebtool encode --fast IN OUT.zeb\n"
                          "       zebtool decode IN.zeb OUT.wav\n"
                          "       zebtool info IN.zeb\n"
                          "       zebtool --help | --version\n";

const char* const HELP =
    "Converts between audio files and ZEB streams.\n"
    "\n"
    "commands:\n"
    "  encode IN OUT.zeb     audio file (WAV, FLAC, Ogg Vorbis, AIFF, ...) to ZEB;\n"
    "                        --fast for a quicker, slightly lower-quality search\n"
    "  decode IN.zeb OUT.wav ZEB to 16-bit WAV, one pass as a player plays it\n"
    "  info IN.zeb           describe a ZEB stream and check that it decodes\n"
    "\n"
    "'zebtool COMMAND --help' tells more about a command. A failed command\n"
    "exits with status 1 and leaves no output file behind; a usage error\n"
    "exits with status 2.\n";

} // namespace

bool command_arguments(int argc, char** argv, int count, const char* usage, const char* help,
                       const char** operands, int* status)
{
    int found = 0;
    bool only_operands = false;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (!only_operands && std::strcmp(arg, "--") == 0) {
            only_operands = true;
        } else if (!only_operands &&
                   (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)) {
            std::fputs(usage, stdout);
            std::fputs("\n", stdout);
            std::fputs(help, stdout);
            *status = EXIT_OK;
            return false;
        } else if (!only_operands && arg[0] == '-' && arg[1] != '\0') {
            *status = tool_usage_error(std::string("unknown option ") + arg, usage);
            return false;
        } else {
            if (found < count)
                operands[found] = arg;
            ++found;
        }
    }
    if (found != count) {
        *status = tool_usage_error(found < count ? "missing operand" : "too many operands", usage);
        return false;
    }
    return true;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return tool_usage_error("no command given", USAGE);
    const char* command = argv[1];
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 ||
        std::strcmp(command, "help") == 0) {
        std::fputs(USAGE, stdout);
        std::fputs("\n", stdout);
        std::fputs(HELP, stdout);
        return EXIT_OK;
    }
    if (std::strcmp(command, "--version") == 0) {
        std::printf("zebtool %s\n", ZEBTOOL_VERSION);
        return EXIT_OK;
    }
    if (std::strcmp(command, "encode") == 0)
        return encode_command(argc - 2, argv + 2);
    if (std::strcmp(command, "decode") == 0)
        return decode_command(argc - 2, argv + 2);
    if (std::strcmp(command, "info") == 0)
        return info_command(argc - 2, argv + 2);
    return tool_usage_error(std::string("unknown command '") + command + "'", USAGE);
}
