#include "tools/batch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/messages.h"
#include "tools/progress.h"
#include "tools/signals.h"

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

// One bar for the whole batch, drawn by the batch itself: the conversions
// tell how far each is through one pipe, and their messages come through
// another, so that each is printed on a line of its own rather than into
// the bar's. Without a bar both are left alone.
struct BatchBar {
    Progress progress;
    int reports[2] = {-1, -1};
    int messages[2] = {-1, -1};
    std::vector<uint64_t> weight;   // an item's share of the work: its input's bytes
    std::vector<uint32_t> permille; // of each item, 1000 once ended
    std::vector<double> seconds;    // of audio in each item, as it reported
    size_t ended = 0;
    std::string partial; // a message's start, waiting for its newline
};

void close_pair(int ends[2])
{
    for (int i = 0; i < 2; ++i)
        if (ends[i] >= 0)
            close(ends[i]);
    ends[0] = ends[1] = -1;
}

bool open_pipe(int ends[2])
{
    if (pipe(ends) != 0)
        return false;
    // The batch reads what is there and goes on.
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    return true;
}

void bar_start(BatchBar* bar, const std::vector<BatchItem>& items, const char* label, bool wanted)
{
    uint64_t total = 0;
    for (const BatchItem& item : items) {
        struct stat st {
        };
        // A pipe's length is not known: it counts as a file, no more.
        const uint64_t bytes =
            stat(item.in_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0
                ? static_cast<uint64_t>(st.st_size)
                : 1;
        bar->weight.push_back(bytes);
        total += bytes;
    }
    bar->permille.assign(items.size(), 0);
    bar->seconds.assign(items.size(), 0);
    bar->progress = progress_start(label, total, 0, wanted);
    bar->progress.counter = "0/" + std::to_string(items.size());
    if (!bar->progress.progress_shown)
        return;
    if (!open_pipe(bar->reports) || !open_pipe(bar->messages)) {
        close_pair(bar->reports);
        close_pair(bar->messages);
        bar->progress.progress_shown = false;
    }
}

bool bar_shown(const BatchBar& bar)
{
    return bar.reports[0] >= 0;
}

// In a conversion, just after the fork.
void bar_join(BatchBar* bar, size_t item)
{
    if (!bar_shown(*bar))
        return;
    dup2(bar->messages[1], STDERR_FILENO);
    close(bar->messages[0]);
    close(bar->messages[1]);
    close(bar->reports[0]);
    progress_report_to(bar->reports[1], static_cast<uint32_t>(item));
    // The bar's line is the batch's to end, not this conversion's.
    signals_progress_line_open(false);
}

void print_messages(BatchBar* bar, bool to_the_end)
{
    const size_t end = to_the_end ? bar->partial.size() : bar->partial.rfind('\n') + 1;
    if (end == 0)
        return;
    progress_clear(&bar->progress);
    std::fwrite(bar->partial.data(), 1, end, stderr);
    if (to_the_end && bar->partial.back() != '\n')
        std::fputc('\n', stderr);
    std::fflush(stderr);
    bar->partial.erase(0, end);
}

void bar_read(BatchBar* bar)
{
    ProgressReport report{};
    while (read(bar->reports[0], &report, sizeof report) == sizeof report) {
        if (report.item < bar->permille.size() && bar->permille[report.item] < 1000) {
            bar->permille[report.item] = std::min<uint32_t>(report.permille, 999);
            bar->seconds[report.item] = report.seconds;
        }
    }
    char text[4096];
    for (ssize_t got; (got = read(bar->messages[0], text, sizeof text)) > 0;)
        bar->partial.append(text, static_cast<size_t>(got));
    print_messages(bar, false);
}

void bar_draw(BatchBar* bar)
{
    uint64_t done = 0;
    double audio = 0;
    for (size_t i = 0; i < bar->weight.size(); ++i) {
        done += bar->weight[i] * bar->permille[i] / 1000;
        audio += bar->seconds[i] * bar->permille[i] / 1000;
    }
    bar->progress.audio_done = audio;
    bar->progress.counter = std::to_string(bar->ended) + "/" + std::to_string(bar->weight.size());
    progress_update(&bar->progress, done);
}

// Waits a little for the conversions, showing what they tell meanwhile.
void bar_wait(BatchBar* bar)
{
    if (!bar_shown(*bar)) {
        usleep(WAIT_POLL_MICROSECONDS);
        return;
    }
    pollfd fds[2] = {{bar->reports[0], POLLIN, 0}, {bar->messages[0], POLLIN, 0}};
    poll(fds, 2, static_cast<int>(WAIT_POLL_MICROSECONDS / 1000));
    bar_read(bar);
    bar_draw(bar);
}

void bar_ended(BatchBar* bar, size_t item)
{
    bar->permille[item] = 1000;
    ++bar->ended;
    if (bar_shown(*bar)) {
        bar_read(bar);
        bar_draw(bar);
    }
}

// Every conversion has ended: what they still had to say, then the bar's
// last state.
void bar_finish(BatchBar* bar)
{
    if (bar_shown(*bar)) {
        close(bar->reports[1]);
        close(bar->messages[1]);
        bar->reports[1] = bar->messages[1] = -1;
        bar_read(bar);
        print_messages(bar, true);
        bar_draw(bar);
        close_pair(bar->reports);
        close_pair(bar->messages);
    }
    progress_finish(&bar->progress);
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
              const char* verb, const char* label,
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
    BatchBar bar;
    bar_start(&bar, items, label, !options.quiet);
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
                bar_join(&bar, next);
                const int status = convert(items[next].in_path, items[next].out_path, each);
                std::fflush(nullptr);
                _exit(status);
            }
            if (pid < 0) {
                progress_clear(&bar.progress);
                tool_error(items[next].in_path, "cannot start: " + errno_text(errno));
                bar_ended(&bar, next);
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
            bar_wait(&bar);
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
        if (WIFSIGNALED(wstatus) && !stop_signal) {
            bar_read(&bar);
            progress_clear(&bar.progress);
            tool_error(items[found->second].in_path,
                       "the conversion ended on signal " + std::to_string(WTERMSIG(wstatus)));
        }
        bar_ended(&bar, found->second);
        if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == EXIT_SHORT)
            ++shorts;
        else if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
            ++failed;
        running.erase(found);
    }
    bar_finish(&bar);
    if (stop_signal) {
        signal(stop_signal, SIG_DFL);
        raise(stop_signal);
    }
    restore_signals(previous);
    print_summary(verb, items.size() + failed_before, failed, shorts, options.quiet);
    return failed == 0 && (shorts == 0 || options.allow_short) ? EXIT_OK : EXIT_FAILED;
}
