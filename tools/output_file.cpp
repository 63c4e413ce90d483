#include "tools/output_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "tools/messages.h"
#include "tools/signals.h"

namespace
{

// The system's own limit on links followed in one path.
constexpr int MOST_LINKS = 40;

// Bytes of the output's name kept in the temporary name: a name near the
// system's limit must leave room for the marks around it.
constexpr size_t TEMP_NAME_PART = 32;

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

// The start of `name`, at most TEMP_NAME_PART bytes, not cut inside a
// UTF-8 character.
std::string name_start(const std::string& name)
{
    if (name.size() <= TEMP_NAME_PART)
        return name;
    size_t end = TEMP_NAME_PART;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80)
        --end;
    return name.substr(0, end);
}

std::string write_error(int err)
{
    return "cannot write: " + errno_text(err);
}

mode_t process_umask()
{
    // Read once: setting it back and forth while other threads create
    // files would give theirs the wrong mode.
    static const mode_t mask = [] {
        const mode_t old = umask(0);
        umask(old);
        return old;
    }();
    return mask;
}

struct Target {
    std::string path; // with every symbolic link followed
    bool exists;
    struct stat st; // when it exists
};

// Follows the symbolic links at `path` to what they finally name, which
// may not exist yet (a dangling link names the file to create).
bool follow_links(const std::string& path, Target* target, std::string* why)
{
    std::string current = path;
    for (int links = 0;; ++links) {
        if (lstat(current.c_str(), &target->st) != 0) {
            if (errno != ENOENT) {
                *why = write_error(errno);
                return false;
            }
            target->exists = false;
            target->path = current;
            return true;
        }
        if (!S_ISLNK(target->st.st_mode)) {
            target->exists = true;
            target->path = current;
            return true;
        }
        if (links == MOST_LINKS) {
            *why = write_error(ELOOP);
            return false;
        }
        std::vector<char> link(PATH_MAX + 1);
        const ssize_t size = readlink(current.c_str(), link.data(), link.size());
        if (size < 0 || static_cast<size_t>(size) >= link.size()) {
            *why = write_error(size < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        const std::string to(link.data(), static_cast<size_t>(size));
        current = to[0] == '/' ? to : folder_of(current) + to;
    }
}

// What the output's name leads to. Something that exists is found by the
// system, which also follows the links that are not paths (/dev/stdout to
// a pipe); a regular file is then known by its real path, as it is
// replaced from its own folder. A name that leads nowhere yet is followed
// link by link to the name to create.
bool find_target(const std::string& path, Target* target, std::string* why)
{
    if (stat(path.c_str(), &target->st) != 0) {
        if (errno == ENOENT)
            return follow_links(path, target, why);
        *why = write_error(errno);
        return false;
    }
    target->exists = true;
    target->path = path;
    if (!S_ISREG(target->st.st_mode))
        return true;
    char* real = realpath(path.c_str(), nullptr);
    if (!real) {
        *why = write_error(errno);
        return false;
    }
    target->path = real;
    std::free(real);
    return true;
}

// Whether `st` is the file the command reads.
bool is_input(const struct stat& st, const char* input_path)
{
    if (!input_path)
        return false;
    struct stat input {
    };
    const bool known = std::strcmp(input_path, "-") == 0 ? fstat(STDIN_FILENO, &input) == 0
                                                         : stat(input_path, &input) == 0;
    return known && input.st_dev == st.st_dev && input.st_ino == st.st_ino;
}

// A socket at a path is not opened but connected to, as a stream.
int connect_socket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool open_straight(OutputFile* out, const std::string& path, bool socket, std::string* why)
{
    const int fd = socket ? connect_socket(path) : open(path.c_str(), O_WRONLY | O_NOCTTY);
    if (fd < 0) {
        *why = write_error(errno);
        return false;
    }
    out->output_fd = fd;
    out->output_kind = OutputKind::STRAIGHT;
    return true;
}

bool open_temp(OutputFile* out, std::string* why)
{
    // Hidden, and marked as ours, so a leftover of a run killed outright
    // is easy to recognise.
    const std::string pattern = folder_of(out->output_target) + "." +
                                name_start(name_of(out->output_target)) + ".zebtool-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = signals_make_temp(name.data(), &out->output_signal_slot);
    if (fd < 0) {
        *why = write_error(errno);
        return false;
    }
    out->output_fd = fd;
    out->output_temp = name.data();
    return true;
}

// The replaced file's owner and mode, as far as we may give them: a user
// who is not the owner keeps at least the group when a member of it.
bool take_over_permissions(const OutputFile& out)
{
    if (fchown(out.output_fd, out.output_uid, out.output_gid) != 0)
        (void)!fchown(out.output_fd, static_cast<uid_t>(-1), out.output_gid);
    return fchmod(out.output_fd, out.output_mode) == 0;
}

// A fault to inject into the commit, for the tests of what a failed commit
// leaves: ZEBTOOL_COMMIT_FAULT="OFFSET SIGNAL". Once OFFSET bytes are
// copied back into a hard-linked target (or just before a temporary file
// is renamed), SIGNAL is raised, or with SIGNAL 0 the next write fails
// with EIO.
struct CommitFault {
    bool armed;
    uint64_t offset;
    int signal;
};

CommitFault commit_fault()
{
    CommitFault fault{};
    const char* text = std::getenv("ZEBTOOL_COMMIT_FAULT");
    if (!text)
        return fault;
    char* end = nullptr;
    fault.offset = std::strtoull(text, &end, 10);
    if (end == text)
        return fault;
    fault.signal = static_cast<int>(std::strtol(end, nullptr, 10));
    fault.armed = true;
    return fault;
}

// True when the fault makes the write fail; a signal is only raised.
bool commit_fault_strikes(const CommitFault& fault)
{
    if (fault.signal == 0) {
        errno = EIO;
        return true;
    }
    raise(fault.signal);
    return false;
}

// Makes room for `size` bytes in the file `fd`, now `old_size` long,
// without changing a byte of what it holds, so that a copy into it cannot
// run out of space halfway. Where the system cannot reserve without
// lengthening the file, it grows, zero-filled, and is cut back to
// `old_size` when the room is not there.
bool reserve(int fd, off_t old_size, off_t size)
{
#ifdef FALLOC_FL_KEEP_SIZE
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        // What was reserved past the end before the room ran out goes.
        const int err = errno;
        (void)!ftruncate(fd, old_size);
        errno = err;
        return false;
    }
#endif
    if (size <= old_size)
        return true;
    int err = EOPNOTSUPP;
#if defined(_POSIX_ADVISORY_INFO) && _POSIX_ADVISORY_INFO > 0
    err = posix_fallocate(fd, old_size, size - old_size);
#endif
    if (err == EINVAL || err == EOPNOTSUPP) {
        // No reservation at all on this file system: zeros take the room.
        static const char zeros[1 << 16] = {};
        err = 0;
        for (off_t at = old_size; at < size && err == 0;) {
            const size_t chunk = static_cast<size_t>(std::min<off_t>(size - at, sizeof zeros));
            const ssize_t written = pwrite(fd, zeros, chunk, at);
            if (written > 0)
                at += written;
            else if (written == 0)
                err = ENOSPC;
            else if (errno != EINTR)
                err = errno;
        }
    }
    if (err == 0)
        return true;
    (void)!ftruncate(fd, old_size);
    errno = err;
    return false;
}

// Copies the finished temporary file into the target, which keeps its
// inode and so every hard link to it. The old contents are lost from the
// first byte written on, so whatever can fail before is done first (the
// target opened, the room for the new contents reserved), and the caller
// holds back the terminating signals until the copy is whole. `touched`
// tells whether the target was written to at all.
bool copy_back(const OutputFile& out, bool* touched, std::string* why)
{
    *touched = false;
    const int target = open(out.output_target.c_str(), O_WRONLY | O_NOCTTY);
    if (target < 0) {
        *why = write_error(errno);
        return false;
    }
    struct stat new_st {
    }, old_st{};
    const bool measured = fstat(out.output_fd, &new_st) == 0 && fstat(target, &old_st) == 0;
    bool ok = measured && reserve(target, old_st.st_size, new_st.st_size) &&
              lseek(out.output_fd, 0, SEEK_SET) == 0;
    const CommitFault fault = commit_fault();
    uint64_t copied = 0;
    std::vector<char> buffer(size_t{1} << 20);
    while (ok) {
        size_t want = buffer.size();
        if (fault.armed && copied <= fault.offset && fault.offset - copied < want)
            want = static_cast<size_t>(fault.offset - copied);
        if (fault.armed && copied == fault.offset && commit_fault_strikes(fault)) {
            ok = false;
            break;
        }
        if (want == 0)
            want = buffer.size();
        const ssize_t got = read(out.output_fd, buffer.data(), want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        *touched = true;
        ok = write_all(target, buffer.data(), static_cast<size_t>(got));
        copied += static_cast<uint64_t>(got);
    }
    // A shorter output leaves the old tail behind until cut off.
    ok = ok && ftruncate(target, new_st.st_size) == 0 && fsync(target) == 0;
    const int err = errno;
    // Nothing copied yet: the old contents are whole, but a reservation
    // may have lengthened them with zeros.
    if (!ok && !*touched && measured)
        (void)!ftruncate(target, old_st.st_size);
    if (close(target) != 0 && ok) {
        *why = write_error(errno);
        return false;
    }
    if (!ok)
        *why = write_error(err);
    return ok;
}

// After a failed copy back, the target holds neither its old contents nor
// the new ones: the temporary file, complete, is kept for the user, under
// the name the message gives, with the target's permissions.
void keep_new_contents(OutputFile* out, std::string* why)
{
    (void)!fchmod(out->output_fd, out->output_mode);
    close(out->output_fd);
    out->output_fd = -1;
    signals_forget_temp(out->output_signal_slot);
    out->output_signal_slot = -1;
    *why += "; its new contents are kept in " + out->output_temp;
    out->output_temp.clear();
}

bool finish_temp(OutputFile* out, std::string* why)
{
    const bool moded = out->output_kind == OutputKind::COPIED_BACK ? true
                       : out->output_replaces
                           ? take_over_permissions(*out)
                           : fchmod(out->output_fd, 0666 & ~process_umask()) == 0;
    if (!moded || fsync(out->output_fd) != 0) {
        *why = write_error(errno);
        return false;
    }
    if (out->output_kind == OutputKind::COPIED_BACK) {
        sigset_t before;
        signals_hold(&before);
        bool touched = false;
        const bool copied = copy_back(*out, &touched, why);
        if (copied)
            output_file_discard(out);
        else if (touched)
            keep_new_contents(out, why);
        signals_release(&before);
        return copied;
    }
    const CommitFault fault = commit_fault();
    if (fault.armed && commit_fault_strikes(fault)) {
        *why = write_error(errno);
        return false;
    }
    const int fd = out->output_fd;
    out->output_fd = -1;
    if (close(fd) != 0 || std::rename(out->output_temp.c_str(), out->output_target.c_str()) != 0) {
        *why = write_error(errno);
        return false;
    }
    signals_forget_temp(out->output_signal_slot);
    out->output_signal_slot = -1;
    out->output_temp.clear();
    return true;
}

const char* const IS_THE_INPUT = "is the input; it is not written over";

bool open_standard_output(OutputFile* out, const OutputRules& rules, std::string* why)
{
    // `>> in.zeb` would make the input grow while it is read.
    struct stat st {
    };
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && is_input(st, rules.input_path)) {
        *why = IS_THE_INPUT;
        return false;
    }
    out->output_fd = STDOUT_FILENO;
    out->output_kind = OutputKind::STRAIGHT;
    return true;
}

// Something sits at the target already: `st` tells what.
bool open_existing(OutputFile* out, const struct stat& st, const OutputRules& rules,
                   std::string* why)
{
    if (S_ISDIR(st.st_mode)) {
        *why = write_error(EISDIR);
        return false;
    }
    // A terminal or another character device may well be read and
    // written at once; any other file would be destroyed.
    if (!S_ISCHR(st.st_mode) && is_input(st, rules.input_path)) {
        *why = IS_THE_INPUT;
        return false;
    }
    if (!S_ISREG(st.st_mode))
        return open_straight(out, out->output_target, S_ISSOCK(st.st_mode), why);
    if (!rules.force) {
        *why = "exists already; -f replaces it";
        return false;
    }
    out->output_kind = st.st_nlink > 1 ? OutputKind::COPIED_BACK : OutputKind::RENAMED;
    out->output_replaces = true;
    out->output_mode = st.st_mode & 07777;
    out->output_uid = st.st_uid;
    out->output_gid = st.st_gid;
    return open_temp(out, why);
}

} // namespace

bool write_all(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool output_file_open(OutputFile* out, const std::string& path, const OutputRules& rules,
                      std::string* why)
{
    *out = OutputFile{};
    out->output_path = path;
    out->output_fd = -1;
    out->output_signal_slot = -1;
    if (path == "-")
        return open_standard_output(out, rules, why);
    Target target{};
    if (!path.empty() && path.back() != '/' && !find_target(path, &target, why))
        return false;
    out->output_target = target.path;
    if (name_of(target.path).empty()) {
        *why = "cannot write: not a file name";
        return false;
    }
    if (target.exists)
        return open_existing(out, target.st, rules, why);
    out->output_kind = OutputKind::RENAMED;
    return open_temp(out, why);
}

bool output_file_commit(OutputFile* out, std::string* why)
{
    if (out->output_kind != OutputKind::STRAIGHT) {
        if (!finish_temp(out, why)) {
            output_file_discard(out);
            return false;
        }
        return true;
    }
    const int fd = out->output_fd;
    out->output_fd = -1;
    // Standard output is flushed and closed once, at the end of main.
    if (fd != STDOUT_FILENO && close(fd) != 0) {
        *why = write_error(errno);
        return false;
    }
    return true;
}

void output_file_discard(OutputFile* out)
{
    if (out->output_fd >= 0 && out->output_fd != STDOUT_FILENO)
        close(out->output_fd);
    out->output_fd = -1;
    if (!out->output_temp.empty()) {
        unlink(out->output_temp.c_str());
        signals_forget_temp(out->output_signal_slot);
        out->output_signal_slot = -1;
        out->output_temp.clear();
    }
}
