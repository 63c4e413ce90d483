// What a decode leaves at its output when the commit goes wrong: for every
// kind of output (a new file, a replaced one, one with a second hard link,
// and a symbolic link to each) and every fault (a full file system, a
// file-size limit, each terminating signal and a write error at several
// moments of the commit), every name holds exactly its old bytes or exactly
// the new ones, or the message names a file that holds the new ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/ending_signals.h"
#include "tests/zebtool/zebtool_child.h"

namespace
{

namespace fs = std::filesystem;

enum class Kind { NEW, REGULAR, LINKED, LINK_TO_NEW, LINK_TO_REGULAR, LINK_TO_LINKED };

const char* kind_name(Kind kind)
{
    switch (kind) {
    case Kind::NEW: return "a new file";
    case Kind::REGULAR: return "a regular file";
    case Kind::LINKED: return "a hard-linked file";
    case Kind::LINK_TO_NEW: return "a link to a new file";
    case Kind::LINK_TO_REGULAR: return "a link to a regular file";
    case Kind::LINK_TO_LINKED: return "a link to a hard-linked file";
    }
    return "?";
}

bool is_symlink_kind(Kind kind)
{
    return kind == Kind::LINK_TO_NEW || kind == Kind::LINK_TO_REGULAR ||
           kind == Kind::LINK_TO_LINKED;
}

bool has_second_link(Kind kind)
{
    return kind == Kind::LINKED || kind == Kind::LINK_TO_LINKED;
}

bool has_old(Kind kind)
{
    return kind != Kind::NEW && kind != Kind::LINK_TO_NEW;
}

struct Fault {
    std::string name;
    long long fs_bytes = 0;         // a tmpfs of this size under the output, 0 for none
    long long file_size_limit = -1; // RLIMIT_FSIZE
    std::string commit_fault;       // ZEBTOOL_COMMIT_FAULT, "" for none
    int signal = 0;                 // what commit_fault raises
};

// The new WAV is about 176 kB: the old file is small, so a file system of
// 256 kB holds the new one once, beside the old, but not a second copy.
constexpr long long NEW_BYTES_ROOM_ONCE = 256 * 1024;
constexpr long long TOO_SMALL = 64 * 1024;

std::vector<Fault> faults(uint64_t new_size)
{
    std::vector<Fault> list;
    const auto add = [&](const std::string& name, long long fs_bytes, long long limit,
                         const std::string& commit_fault, int sig) {
        list.push_back(Fault{name, fs_bytes, limit, commit_fault, sig});
    };
    add("no fault", 0, -1, "", 0);
    add("a file system too small for the new file", TOO_SMALL, -1, "", 0);
    add("a file system with room for the new file once", NEW_BYTES_ROOM_ONCE, -1, "", 0);
    for (long long limit : {0LL, 44LL, 4096LL, 100000LL})
        add("a file-size limit of " + std::to_string(limit), 0, limit, "", 0);
    std::vector<int> signals(std::begin(ENDING_SIGNALS), std::end(ENDING_SIGNALS));
    signals.push_back(SIGPIPE);
    for (uint64_t at : {uint64_t{0}, uint64_t{65536}, new_size}) {
        const std::string where = " at commit byte " + std::to_string(at);
        add("a write error" + where, 0, -1, std::to_string(at) + " 0", 0);
        for (int sig : signals)
            add(std::string(strsignal(sig)) + where, 0, -1,
                std::to_string(at) + " " + std::to_string(sig), sig);
    }
    return list;
}

const std::string OLD_BYTES = std::string(3000, 'o') + "the old contents";

std::optional<std::string> contents(const std::string& path)
{
    struct stat st {
    };
    if (stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return read_file(path);
}

std::string describe(const std::optional<std::string>& bytes, const std::string& new_bytes)
{
    if (!bytes)
        return "nothing";
    if (*bytes == new_bytes)
        return "the new bytes";
    if (*bytes == OLD_BYTES)
        return "the old bytes";
    return std::to_string(bytes->size()) + " bytes, neither old nor new";
}

// Lays out the output in `folder`, runs the decode with `fault` and checks
// what is left. Returns "" when all is well, else what went wrong.
std::string run_case(const std::string& input, const std::string& folder, Kind kind,
                     const Fault& fault, const std::string& new_bytes)
{
    // The output's real file, the names that reach it, and whatever a
    // wrong run could leave beside them.
    const std::string out = folder + "/out.wav";
    const std::string real = is_symlink_kind(kind) ? folder + "/target.wav" : out;
    std::vector<std::string> names{out};
    if (is_symlink_kind(kind)) {
        names.push_back(real);
        if (symlink("target.wav", out.c_str()) != 0)
            return "cannot make the link";
    }
    if (has_old(kind))
        write_file(real, OLD_BYTES);
    if (has_second_link(kind)) {
        names.push_back(folder + "/other.wav");
        if (link(real.c_str(), names.back().c_str()) != 0)
            return "cannot make the hard link";
    }

    ChildSetup setup;
    setup.file_size_limit = fault.file_size_limit;
    if (!fault.commit_fault.empty())
        setenv("ZEBTOOL_COMMIT_FAULT", fault.commit_fault.c_str(), 1);
    const RunResult run = run_zebtool({"decode", "-q", "-f", input, out}, setup);
    unsetenv("ZEBTOOL_COMMIT_FAULT");

    std::string problems;
    const std::string kept_mark = "its new contents are kept in ";
    const size_t kept_at = run.err.find(kept_mark);
    std::string kept;
    if (kept_at != std::string::npos) {
        kept = run.err.substr(kept_at + kept_mark.size());
        kept = kept.substr(0, kept.find('\n'));
        if (contents(kept) != new_bytes)
            problems +=
                "the file named as kept holds " + describe(contents(kept), new_bytes) + "; ";
    }
    bool all_new = true;
    for (const std::string& name : names) {
        const std::optional<std::string> bytes = contents(name);
        all_new = all_new && bytes == new_bytes;
        const std::optional<std::string> old =
            has_old(kind) ? std::optional<std::string>(OLD_BYTES) : std::nullopt;
        if (bytes != new_bytes && bytes != old && kept.empty())
            problems +=
                fs::path(name).filename().string() + " holds " + describe(bytes, new_bytes) + "; ";
    }
    if (run.status == 0 && !all_new)
        problems += "status 0 without the new bytes; ";
    if (run.status == 0 && fault.name != "no fault" && fault.fs_bytes != NEW_BYTES_ROOM_ONCE)
        problems += "status 0 despite the fault; ";
    // A file-size limit cuts the message short too.
    if (run.status != 0 && run.signal == 0 && fault.file_size_limit < 0 &&
        run.err.find("zebtool: ") == std::string::npos)
        problems += "a failure without a message; ";
    // A hard-linked target is rewritten with every terminating signal held
    // back, so the signal takes effect only once the copy is whole.
    if (fault.signal != 0 && has_second_link(kind) && !all_new)
        problems += "a signal during the copy back left the old contents; ";
    // Nothing beside the names: no temporary file but the one named.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        const bool known = std::find(names.begin(), names.end(), path) != names.end();
        if (!known && path != kept && entry.path().filename() != "lost+found")
            problems += "left behind: " + entry.path().filename().string() + "; ";
    }
    if (!problems.empty())
        problems += "(status " + std::to_string(run.status) + ", signal " +
                    std::to_string(run.signal) + ", said: " + run.err + ")";
    return problems;
}

void empty_folder(const std::string& folder)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        fs::remove_all(entry.path(), ec);
}

// Runs a case inside a mount namespace of its own, with a tmpfs of
// `fs_bytes` mounted on `folder`; nothing outside the namespace sees the
// mount. Returns false with `skip` set when no namespace can be made here.
bool run_in_small_file_system(const std::string& input, const std::string& folder, Kind kind,
                              const Fault& fault, const std::string& new_bytes, std::string* result,
                              std::string* skip)
{
    int ends[2];
    if (pipe(ends) != 0) {
        *skip = "no pipe";
        return false;
    }
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        auto report = [&](const std::string& text, int code) {
            (void)!write(ends[1], text.data(), text.size());
            _exit(code);
        };
        // As root a mount namespace alone will do; anyone else becomes
        // root of a user namespace of their own first.
        const int flags = uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
        if (unshare(flags) != 0)
            report(std::string("unshare: ") + std::strerror(errno), 3);
        if (uid != 0) {
            write_file("/proc/self/setgroups", "deny");
            write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        // Mounts made here must not reach the namespace we came from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            report(std::string("private mounts: ") + std::strerror(errno), 3);
        const std::string options = "size=" + std::to_string(fault.fs_bytes);
        if (mount("zebtool-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0)
            report(std::string("mount tmpfs: ") + std::strerror(errno), 3);
        report(run_case(input, folder, kind, fault, new_bytes), 0);
    }
    close(ends[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(ends[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    close(ends[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) == 3) {
        *skip = text.empty() ? "the namespace's child died" : text;
        return false;
    }
    *result = text;
    return true;
}

struct Inputs {
    TempDir dir;
    std::string input;
    std::string new_bytes;
};

bool make_inputs(Inputs* setup)
{
    setup->input = setup->dir / "in.zeb";
    const std::string wav = setup->dir / "in.wav";
    const std::string reference = setup->dir / "reference.wav";
    if (!write_wav(wav, make_wave(Wave::Noise, 44100, 2, 44100), 2, 44100))
        return false;
    if (run_zebtool({"encode", "-q", "--fast", wav, setup->input}).status != 0 ||
        run_zebtool({"decode", "-q", setup->input, reference}).status != 0)
        return false;
    setup->new_bytes = read_file(reference);
    return fs::create_directory(setup->dir / "m");
}

constexpr Kind KINDS[] = {Kind::NEW,         Kind::REGULAR,         Kind::LINKED,
                          Kind::LINK_TO_NEW, Kind::LINK_TO_REGULAR, Kind::LINK_TO_LINKED};

TEST(CommitFaults, EveryNameHoldsTheOldOrTheNewBytes)
{
    Inputs setup;
    ASSERT_TRUE(make_inputs(&setup));
    const std::string folder = setup.dir / "m";
    for (const Fault& fault : faults(setup.new_bytes.size())) {
        if (fault.fs_bytes != 0)
            continue; // CommitFaults.FullFileSystem
        for (Kind kind : KINDS) {
            empty_folder(folder);
            EXPECT_EQ(run_case(setup.input, folder, kind, fault, setup.new_bytes), "")
                << kind_name(kind) << ", " << fault.name;
        }
    }
}

TEST(CommitFaults, FullFileSystem)
{
    Inputs setup;
    ASSERT_TRUE(make_inputs(&setup));
    const std::string folder = setup.dir / "m";
    for (const Fault& fault : faults(setup.new_bytes.size())) {
        if (fault.fs_bytes == 0)
            continue;
        for (Kind kind : KINDS) {
            std::string result, skip;
            if (!run_in_small_file_system(setup.input, folder, kind, fault, setup.new_bytes,
                                          &result, &skip))
                GTEST_SKIP() << "no private mount namespace here: " << skip;
            EXPECT_EQ(result, "") << kind_name(kind) << ", " << fault.name;
        }
    }
}

} // namespace
