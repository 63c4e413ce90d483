#include "tools/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "tools/messages.h"

namespace
{

// What getopt_long hands back for an option: its short letter, or a value
// above every character for an option that has only a long name.
enum OptionKey : int {
    KEY_HELP = 'h',
    KEY_QUIET = 'q',
    KEY_FORCE = 'f',
    KEY_THREADS = 'j',
    KEY_FAST = 256,
    KEY_BEST = 257,
    KEY_OUTPUT_DIR,
    KEY_TYPE,
    KEY_JSON,
    KEY_ALLOW_SHORT,
};

struct OptionRow {
    const char* long_name;
    int key;           // OptionKey; a letter is also the short name
    const char* value; // the value's name in the help, nullptr for a flag
    unsigned commands; // ToolCommand bits
    const char* help;
};

constexpr unsigned EVERY_COMMAND = COMMAND_ENCODE | COMMAND_DECODE | COMMAND_INFO;

const OptionRow OPTIONS[] = {
    {"quiet", KEY_QUIET, nullptr, EVERY_COMMAND, "no progress bar; errors are still shown"},
    {"force", KEY_FORCE, nullptr, COMMAND_ENCODE | COMMAND_DECODE,
     "replace an existing regular file at the output's name"},
    {"threads", KEY_THREADS, "N", COMMAND_ENCODE | COMMAND_DECODE,
     "N threads (1 to 1024); by default ZEB_THREADS, else one per core"},
    {"fast", KEY_FAST, nullptr, COMMAND_ENCODE, "the plain search's bytes, the quickest; one core"},
    {"best", KEY_BEST, nullptr, COMMAND_ENCODE,
     "the closest search, about two thirds of the default's speed"},
    {"output-dir", KEY_OUTPUT_DIR, "DIR", COMMAND_ENCODE | COMMAND_DECODE,
     "every operand is an input; each output goes to DIR, made when missing"},
    {"type", KEY_TYPE, "TYPE", COMMAND_DECODE,
     "the output's format, whatever its name (wav, flac, ogg, aiff, ...)"},
    {"type", KEY_TYPE, "zeb", COMMAND_ENCODE, "a ZEB stream whatever the output's name"},
    {"json", KEY_JSON, nullptr, COMMAND_INFO, "one JSON object per stream, one per line"},
    {"allow-short", KEY_ALLOW_SHORT, nullptr, COMMAND_DECODE | COMMAND_INFO,
     "a stream that plays fewer samples than announced is no failure"},
    {"help", KEY_HELP, nullptr, EVERY_COMMAND, "this text"},
};

bool has_short_name(const OptionRow& row)
{
    return row.key < 256;
}

const OptionRow* row_of_key(int key)
{
    for (const OptionRow& row : OPTIONS)
        if (row.key == key)
            return &row;
    return nullptr;
}

// "-j/--threads", or "--fast": how a message names an option.
std::string option_name(const OptionRow& row)
{
    std::string name;
    if (has_short_name(row))
        name = std::string("-") + static_cast<char>(row.key) + "/";
    return name + "--" + row.long_name;
}

void print_help(unsigned command, const char* usage, const char* help)
{
    std::fputs(usage, stdout);
    std::fputs("\n", stdout);
    std::fputs(help, stdout);
    std::fputs("\noptions:\n", stdout);
    for (const OptionRow& row : OPTIONS) {
        if (!(row.commands & command))
            continue;
        std::string left = has_short_name(row)
                               ? std::string("-") + static_cast<char>(row.key) + ", "
                               : std::string("    ");
        left += std::string("--") + row.long_name;
        if (row.value)
            left += std::string(" ") + row.value;
        std::printf("  %-22s %s\n", left.c_str(), row.help);
    }
}

// A whole number from 1 to MAX_THREADS, or 0.
uint32_t parse_threads(const char* text)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > static_cast<long>(MAX_THREADS))
        return 0;
    return static_cast<uint32_t>(value);
}

// Stores an option's value. Returns false with `why` set when the value is
// not one the option takes.
bool apply_option(int key, const char* value, ToolOptions* options, std::string* why)
{
    switch (key) {
    case KEY_QUIET: options->quiet = true; return true;
    case KEY_FORCE: options->force = true; return true;
    case KEY_OUTPUT_DIR: options->output_dir = value; return true;
    case KEY_TYPE:
        // Not given and given empty would otherwise look the same.
        if (*value == '\0') {
            *why = "--type takes a format's name, not ''";
            return false;
        }
        options->type = value;
        return true;
    case KEY_JSON: options->json = true; return true;
    case KEY_ALLOW_SHORT: options->allow_short = true; return true;
    // Two levels at once is a mistake to point out, not one to guess at.
    case KEY_FAST:
    case KEY_BEST:
        if (key == KEY_FAST ? options->best : options->fast) {
            *why = "--fast and --best are two different levels; give one of them";
            return false;
        }
        (key == KEY_FAST ? options->fast : options->best) = true;
        return true;
    case KEY_THREADS:
        options->threads = parse_threads(value);
        if (options->threads == 0)
            *why = "-j/--threads takes a number from 1 to " + std::to_string(MAX_THREADS) +
                   ", not '" + value + "'";
        return options->threads != 0;
    }
    *why = "unhandled option";
    return false;
}

// The argument getopt_long just refused, without any "=value".
std::string refused_argument(char** argv)
{
    const std::string arg = argv[optind - 1];
    return arg.substr(0, arg.find('='));
}

// Whether `arg` is the long name of `row`, or the start of it that
// getopt_long accepts.
bool names_long_option(const std::string& arg, const OptionRow& row)
{
    return arg.size() > 2 && arg.rfind("--", 0) == 0 &&
           std::string(row.long_name).rfind(arg.substr(2), 0) == 0;
}

// The message for what getopt_long refused: `result` is '?' or ':'.
std::string refusal(unsigned command, int result, char** argv)
{
    const OptionRow* row = optopt != 0 ? row_of_key(optopt) : nullptr;
    const std::string arg = refused_argument(argv);
    std::string candidates;
    int matches = 0;
    for (const OptionRow& other : OPTIONS)
        if ((other.commands & command) && names_long_option(arg, other)) {
            candidates += std::string(matches++ ? ", --" : "--") + other.long_name;
        }
    if (matches > 1)
        return "ambiguous option " + arg + " (" + candidates + ")";
    if (result == ':' && row)
        return "option " + option_name(*row) + " needs a value";
    if (row && names_long_option(arg, *row))
        return "option " + option_name(*row) + " takes no value";
    if (optopt > 0 && optopt < 256)
        return std::string("unknown option -") + static_cast<char>(optopt);
    return "unknown option " + arg;
}

// A command that takes -j takes ZEB_THREADS too when -j is not given, and
// holds it to the same numbers: a typo there would otherwise pass for one
// thread per core. Unset and empty are both "not given".
bool environment_threads_valid(ToolCommand command, const ToolOptions& options, std::string* why)
{
    const OptionRow* row = row_of_key(KEY_THREADS);
    if (!row || !(row->commands & command) || options.threads != 0)
        return true;
    const char* text = std::getenv("ZEB_THREADS");
    if (!text || *text == '\0' || parse_threads(text) != 0)
        return true;
    *why = "ZEB_THREADS takes a number from 1 to " + std::to_string(MAX_THREADS) + ", not '" +
           text + "'";
    return false;
}

} // namespace

bool parse_options(ToolCommand command, int argc, char** argv, const char* usage, const char* help,
                   ToolOptions* options, int* status)
{
    *options = ToolOptions{};
    // ':' first: a missing value is told apart from an unknown option.
    std::string short_options = ":";
    std::vector<option> long_options;
    for (const OptionRow& row : OPTIONS) {
        if (!(row.commands & command))
            continue;
        if (has_short_name(row)) {
            short_options += static_cast<char>(row.key);
            if (row.value)
                short_options += ':';
        }
        long_options.push_back(
            {row.long_name, row.value ? required_argument : no_argument, nullptr, row.key});
    }
    long_options.push_back({nullptr, 0, nullptr, 0});

    opterr = 0; // the messages are ours, one line each
    optind = 1;
    for (;;) {
        const int key =
            getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr);
        if (key == -1)
            break;
        if (key == '?' || key == ':') {
            *status = tool_usage_error(refusal(command, key, argv), usage);
            return false;
        }
        if (key == KEY_HELP) {
            print_help(command, usage, help);
            *status = EXIT_OK;
            return false;
        }
        std::string why;
        if (!apply_option(key, optarg, options, &why)) {
            *status = tool_usage_error(why, usage);
            return false;
        }
    }
    std::string why;
    if (!environment_threads_valid(command, *options, &why)) {
        *status = tool_usage_error(why, usage);
        return false;
    }
    for (int i = optind; i < argc; ++i)
        options->operands.push_back(argv[i]);
    return true;
}

bool expect_operands(const ToolOptions& options, size_t count, const char* usage, int* status)
{
    if (options.operands.size() == count)
        return true;
    *status = tool_usage_error(
        options.operands.size() < count ? "missing operand" : "too many operands", usage);
    return false;
}

uint32_t thread_count(const ToolOptions& options)
{
    if (options.threads != 0)
        return options.threads;
    // parse_options has refused any other value.
    if (const char* text = std::getenv("ZEB_THREADS"))
        if (const uint32_t threads = parse_threads(text))
            return threads;
    return zeb_thread_count(0);
}
