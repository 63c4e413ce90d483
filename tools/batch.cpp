#include "tools/batch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/messages.h"

namespace
{

// A signal that asks the whole batch to stop: passed on to every
// conversion still running, which then cleans up after itself, and finally
// raised again here.
volatile sig_atomic_t stop_signal = 0;

void note_stop(int sig)
{
    stop_signal = sig;
}

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr useconds_t WAIT_POLL_MICROSECONDS = 20000;

// Only signals that are not ignored: a batch started under nohup keeps
// going on hang-up like a single conversion does. What was there before
// is kept in `previous`, for the conversions to start from: their own
// handlers remove their temporary files.
void catch_stop_signals(std::map<int, struct sigaction>* previous)
{
    for (int sig : STOP_SIGNALS) {
        struct sigaction old {
        };
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {
        };
        action.sa_handler = note_stop;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: the wait for the conversions must end to pass the
        // signal on.
        sigaction(sig, &action, nullptr);
        (*previous)[sig] = old;
    }
}

void restore_signals(const std::map<int, struct sigaction>& previous)
{
    for (const auto& [sig, action] : previous)
        sigaction(sig, &action, nullptr);
}

std::string name_without_folder_or_extension(const std::string& path)
{
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

std::string plural_files(size_t count)
{
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

void print_summary(const char* verb, size_t total, size_t failed, size_t shorts, bool quiet)
{
    if (shorts > 0) {
        std::fprintf(stderr, "zebtool: %s: %zu %s, %zu short, %zu failed\n",
                     plural_files(total).c_str(), total - failed - shorts, verb, shorts, failed);
        return;
    }
    if (failed == 0) {
        if (!quiet)
            std::fprintf(stderr, "zebtool: %s %s\n", verb, plural_files(total).c_str());
        return;
    }
    std::fprintf(stderr, "zebtool: %s %zu of %s, %zu failed\n", verb, total - failed,
                 plural_files(total).c_str(), failed);
}

} // namespace

bool batch_folder_usable(const std::string& dir, std::string* why)
{
    // Each missing folder on the way is made, as mkdir -p does; one that
    // another run makes meanwhile is as good.
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        const std::string part = dir.substr(0, end);
        struct stat st {
        };
        // Only what is missing: a folder there already may well sit on a
        // file system mkdir would refuse as read-only.
        if (!part.empty() && stat(part.c_str(), &st) != 0 && errno == ENOENT &&
            mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            *why = "cannot write: " + errno_text(errno);
            return false;
        }
        if (end == std::string::npos)
            break;
    }
    struct stat st {
    };
    if (stat(dir.c_str(), &st) != 0) {
        *why = "cannot write: " + errno_text(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "cannot write: " + errno_text(ENOTDIR);
        return false;
    }
    return true;
}

std::vector<BatchItem> batch_items(const std::vector<std::string>& inputs, const std::string& dir,
                                   const std::string& extension, size_t* failed)
{
    std::vector<BatchItem> items;
    std::map<std::string, std::string> writer_of;
    const std::string folder = dir.back() == '/' ? dir : dir + "/";
    for (const std::string& in : inputs) {
        const std::string name = name_without_folder_or_extension(in);
        if (in == "-" || name.empty()) {
            tool_error(in, "has no name to give its output; convert it alone");
            ++*failed;
            continue;
        }
        const std::string out = folder + name + extension;
        const auto [at, fresh] = writer_of.emplace(out, in);
        if (!fresh) {
            tool_error(in, "its output " + out + " is already " + at->second + "'s");
            ++*failed;
            continue;
        }
        items.push_back({in, out});
    }
    return items;
}

int run_batch(const std::vector<BatchItem>& items, size_t failed_before, const ToolOptions& options,
              const char* verb,
              int (*convert)(const std::string& in, const std::string& out, const ToolOptions&))
{
    const uint32_t threads = thread_count(options);
    const size_t side_by_side = std::max<size_t>(1, std::min<size_t>(items.size(), threads));
    // Each conversion gets its share of the threads; a bar per process
    // would only garble the terminal.
    ToolOptions each = options;
    each.threads = std::max<uint32_t>(1, threads / static_cast<uint32_t>(side_by_side));
    each.quiet = true;

    std::map<int, struct sigaction> previous;
    catch_stop_signals(&previous);
    std::map<pid_t, size_t> running;
    size_t next = 0;
    size_t failed = failed_before;
    size_t shorts = 0;
    while (next < items.size() || !running.empty()) {
        while (running.size() < side_by_side && next < items.size() && !stop_signal) {
            // Whatever stdio holds must not be written twice, by both.
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                restore_signals(previous);
                const int status = convert(items[next].in_path, items[next].out_path, each);
                std::fflush(nullptr);
                _exit(status);
            }
            if (pid < 0) {
                tool_error(items[next].in_path, "cannot start: " + errno_text(errno));
                ++failed;
            } else {
                running[pid] = next;
            }
            ++next;
        }
        if (stop_signal)
            for (const auto& [pid, index] : running)
                kill(pid, stop_signal);
        // Polled rather than waited for: a stop signal that came just
        // before a blocking wait would be passed on only once some
        // conversion ended by itself.
        int wstatus = 0;
        const pid_t pid = waitpid(-1, &wstatus, WNOHANG);
        if (pid == 0) {
            usleep(WAIT_POLL_MICROSECONDS);
            continue;
        }
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        const auto found = running.find(pid);
        if (found == running.end())
            continue;
        if (WIFSIGNALED(wstatus) && !stop_signal)
            tool_error(items[found->second].in_path,
                       "the conversion ended on signal " + std::to_string(WTERMSIG(wstatus)));
        if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == EXIT_SHORT)
            ++shorts;
        else if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
            ++failed;
        running.erase(found);
    }
    if (stop_signal) {
        signal(stop_signal, SIG_DFL);
        raise(stop_signal);
    }
    restore_signals(previous);
    print_summary(verb, items.size() + failed_before, failed, shorts, options.quiet);
    return failed == 0 && (shorts == 0 || options.allow_short) ? EXIT_OK : EXIT_FAILED;
}
