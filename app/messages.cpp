/*
 * Turns file names and load errors into text for the user. The escaping in shown_name underlies
 * the rest: name_on_stdout applies it only when standard output is a terminal, while the two
 * report functions apply it to each name they write to standard error. No state is kept between
 * calls, so the caller has to save errno right after the failed open and pass it in.
 */
#include "app/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "zeb/zeb.h"

std::string shown_name(const std::string& text)
{
    std::string shown;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F: some terminals take them (CSI above all) as the
        // start of a command, as they do ESC.
        const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                        (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
        char escaped[16];
        if (c == '\\') {
            shown += "\\\\";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else if (c1) {
            // Taking the second byte here with ++i keeps the loop from emitting it raw: U+0085,
            // bytes c2 85, becomes \xc2\x85.
            std::snprintf(escaped, sizeof escaped, "\\xc2\\x%02x",
                          static_cast<unsigned char>(text[++i]));
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

std::string name_on_stdout(const char* path)
{
#ifdef _WIN32
    const bool terminal = _isatty(_fileno(stdout)) != 0;
#else
    const bool terminal = isatty(STDOUT_FILENO) != 0;
#endif
    return terminal ? shown_name(path) : std::string(path);
}

std::string load_failure_reason(zeb_status status, int err)
{
    // With err at 0, strerror would describe no error at all, so the status text is used instead.
    if ((status == ZEB_ERROR_OPEN || status == ZEB_ERROR_READ) && err != 0)
        return std::strerror(err);
    if (status == ZEB_ERROR_SEEK)
        return std::string(zeb_status_text(status)) + " (playing in a loop needs a file)";
    return zeb_status_text(status);
}

void report_load_failure(const char* path, zeb_status status, int err)
{
    std::fprintf(stderr, "rurivaz: %s: %s\n", shown_name(path).c_str(),
                 load_failure_reason(status, err).c_str());
    // The stat limits the hint to names that lead nowhere; an existing file called -x gets only
    // the reason above.
    struct stat st = {};
    if (path[0] == '-' && stat(path, &st) != 0)
        std::fprintf(stderr,
                     "rurivaz: %s: no such option; see rurivaz --help (a file of that name "
                     "is given as ./%s)\n",
                     shown_name(path).c_str(), shown_name(path).c_str());
}

void report_ignored_operands(int argc, char** argv)
{
    // argc counts the program name and the stream too, so argc 5 reports 3 more operands.
    if (argc > 2)
        std::fprintf(stderr, "rurivaz: only the first stream is played; %s ignored\n",
                     argc == 3 ? ("\"" + shown_name(argv[2]) + "\" is").c_str()
                               : (std::to_string(argc - 2) + " more operands are").c_str());
}
