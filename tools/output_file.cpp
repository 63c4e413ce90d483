#include "tools/output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/messages.h"

namespace
{

// The folder part of a path, with its trailing slash, or "" for the
// current folder.
std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary file of the output being written, for the signal handler:
// an interrupted run removes it instead of leaving it in the folder.
char pending_temp[4096];
volatile sig_atomic_t pending_set = 0;

void remove_pending_and_die(int sig)
{
    if (pending_set)
        unlink(pending_temp);
    signal(sig, SIG_DFL);
    raise(sig);
}

void track_pending(const std::string& temp)
{
    static bool handlers_installed = false;
    if (!handlers_installed) {
        struct sigaction action {
        };
        action.sa_handler = remove_pending_and_die;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaction(sig, &action, nullptr);
        handlers_installed = true;
    }
    pending_set = 0;
    if (temp.size() < sizeof pending_temp) {
        std::memcpy(pending_temp, temp.c_str(), temp.size() + 1);
        pending_set = 1;
    }
}

void untrack_pending()
{
    pending_set = 0;
}

mode_t current_umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

} // namespace

bool output_file_open(OutputFile* out, const std::string& path, std::string* why)
{
    out->output_path = path;
    out->output_fd = -1;
    out->output_temp.clear();
    out->output_is_stdout = path == "-";
    if (out->output_is_stdout) {
        out->output_fd = STDOUT_FILENO;
        return true;
    }
    if (path.empty() || path.back() == '/') {
        *why = "cannot write: not a file name";
        return false;
    }
    // Hidden, and marked as ours, so a leftover from a killed run is easy
    // to recognise.
    std::string pattern = folder_of(path) + "." + name_of(path) + ".zebtool-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        *why = "cannot write: " + errno_text(errno);
        return false;
    }
    out->output_fd = fd;
    out->output_temp = name.data();
    track_pending(out->output_temp);
    return true;
}

bool output_file_commit(OutputFile* out, std::string* why)
{
    if (out->output_is_stdout) {
        out->output_fd = -1;
        return true;
    }
    // mkstemp makes the file private; a finished output gets what any new
    // file would get.
    if (fchmod(out->output_fd, 0666 & ~current_umask()) != 0 || fsync(out->output_fd) != 0) {
        *why = "cannot write: " + errno_text(errno);
        output_file_discard(out);
        return false;
    }
    const int fd = out->output_fd;
    out->output_fd = -1;
    if (close(fd) != 0) {
        *why = "cannot write: " + errno_text(errno);
        output_file_discard(out);
        return false;
    }
    if (std::rename(out->output_temp.c_str(), out->output_path.c_str()) != 0) {
        *why = "cannot write: " + errno_text(errno);
        output_file_discard(out);
        return false;
    }
    untrack_pending();
    out->output_temp.clear();
    return true;
}

void output_file_discard(OutputFile* out)
{
    if (out->output_is_stdout) {
        out->output_fd = -1;
        return;
    }
    if (out->output_fd >= 0) {
        close(out->output_fd);
        out->output_fd = -1;
    }
    if (!out->output_temp.empty()) {
        unlink(out->output_temp.c_str());
        untrack_pending();
        out->output_temp.clear();
    }
}
