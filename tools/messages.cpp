#include "tools/messages.h"

#include <cstdio>
#include <cstring>

int tool_error(const std::string& what, const std::string& why)
{
    std::fprintf(stderr, "zebtool: %s: %s\n", what.c_str(), one_line(why).c_str());
    return EXIT_FAILED;
}

void tool_warning(const std::string& what, const std::string& why)
{
    std::fprintf(stderr, "zebtool: %s: warning: %s\n", what.c_str(), one_line(why).c_str());
}

int tool_usage_error(const std::string& why, const char* usage)
{
    std::fprintf(stderr, "zebtool: %s\n%s", why.c_str(), usage);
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
