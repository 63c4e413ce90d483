#include "tools/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int tool_error(const std::string& what, const std::string& why)
{
    std::fprintf(stderr, "zebtool: %s: %s\n", printable(what).c_str(),
                 printable(one_line(why)).c_str());
    return EXIT_FAILED;
}

void tool_warning(const std::string& what, const std::string& why)
{
    std::fprintf(stderr, "zebtool: %s: warning: %s\n", printable(what).c_str(),
                 printable(one_line(why)).c_str());
}

int tool_usage_error(const std::string& why, const char* usage)
{
    std::fprintf(stderr, "zebtool: %s\n%s", printable(why).c_str(), usage);
    return EXIT_USAGE;
}

std::string errno_text(int err)
{
    return std::strerror(err);
}

std::string one_line(const std::string& text)
{
    std::string line;
    for (char c : text)
        line += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    while (!line.empty() && (line.back() == ' ' || line.back() == '.'))
        line.pop_back();
    return line;
}

std::string printable(const std::string& text)
{
    std::string shown;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F: terminals take some of them (CSI) as the start
        // of a command, as they do ESC.
        const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                        (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
        char escaped[16];
        if (c == '\\')
            shown += "\\\\";
        else if (c == '\n')
            shown += "\\n";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\r')
            shown += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else if (c1) {
            std::snprintf(escaped, sizeof escaped, "\\xc2\\x%02x",
                          static_cast<unsigned char>(text[++i]));
            shown += escaped;
        } else
            shown += static_cast<char>(c);
    }
    return shown;
}

int finish_standard_output(int status)
{
    // Errors of writes that went through stdio stay in the stream's error
    // flag until here; a close can still report a delayed one (NFS). A
    // standard output that was closed from the start and never written
    // is no error.
    bool flushed = std::fflush(stdout) == 0;
    int err = errno;
    if (flushed && std::ferror(stdout)) {
        flushed = false;
        err = EIO; // the failed write's own reason is long gone
    }
    bool closed = std::fclose(stdout) == 0;
    if (!closed && errno == EBADF && flushed)
        closed = true;
    else if (!closed)
        err = errno;
    if (flushed && closed)
        return status;
    std::fprintf(stderr, "zebtool: standard output: %s\n",
                 printable("cannot write: " + errno_text(err)).c_str());
    return EXIT_FAILED;
}
