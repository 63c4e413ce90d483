// What zebtool leaves at its output's name, whatever sits there: files,
// links, pipes and devices, all made in a folder of the test's own.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include "tests/zebtool/zebtool_child.h"
#include "zeb/zeb.h"

namespace
{

namespace fs = std::filesystem;

// Linux's numbers for the null and the full device, made again in a test's
// folder; other systems number theirs otherwise, and the tests skip.
bool make_device(const std::string& path, unsigned minor, std::string* skip)
{
#ifdef __linux__
    // Making a device node takes privileges an ordinary user lacks, so a refusal is an expected
    // outcome. The reason goes into `skip` and the caller skips the test instead of failing it.
    // The umask narrows the 0666, as with other new files.
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0)
        return true;
    *skip = std::string("mknod refused: ") + std::strerror(errno);
#else
    (void)path;
    (void)minor;
    *skip = "device numbers known only for Linux";
#endif
    return false;
}

constexpr unsigned NULL_MINOR = 3, FULL_MINOR = 7;

mode_t current_umask()
{
    // The mask can only be read by setting it, so it is 0 for a moment before the next line puts
    // it back. It belongs to the whole process, and a file another thread made in between would
    // get the wider mode.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

std::string link_text(const std::string& path)
{
    // With an error code passed in, a name that is missing or is not a link gives "" instead of an
    // exception, so a replaced link shows up as a failed comparison.
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

bool is_symlink(const std::string& path)
{
    struct stat st {
    };
    // lstat looks at the link itself; stat would follow it and report the target's type.
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct stat stat_of(const std::string& path)
{
    struct stat st {
    };
    // A name that leads nowhere, such as a dangling link, leaves the structure all zeros, as it
    // was initialised. Links are followed, so the result describes the target.
    stat(path.c_str(), &st);
    return st;
}

// The command's options and input, whatever the output's name: decode
// is told the format, as names like "pipe" or "null" carry none.
struct Command {
    const char* name;
    std::vector<std::string> options;
    const char* input; // in the test's folder
};

// Decoding writes WAV even where a case calls its output out.zeb; `--type` settles the format, so
// the same output cases serve both commands.
const Command COMMANDS[] = {
    {"encode", {"--fast"}, "in.wav"},
    {"decode", {"--type", "wav"}, "in.zeb"},
};

// The inputs of both commands, and what the command must write for its own.
struct Fixture {
    // The folder under test goes away with the fixture, so the paths handed to zebtool and to
    // `check` are good only while the fixture lives.
    TempDir dir;
    std::string input;
    std::string expected;
    struct stat before {
    };                        // what the name leads to before the run
    bool stdout_pipe = false; // the run's standard output is a pipe
    std::string run_out;      // what came through it
    bool ok = false;
    // Builds the inputs, then runs the same command once to an ordinary new file and keeps its
    // bytes as `expected`. A case therefore compares one kind of output with another, not with a
    // stored result. `ok` stays false if the WAV cannot be written or that run fails, and the test
    // stops there.
    explicit Fixture(const Command& command)
    {
        // Seven samples past three whole frames, so the length is no multiple of the frame size
        // and the end of the sound is covered too.
        const std::vector<int16_t> pcm = make_wave(Wave::Tone, 3 * ZEB_FRAME_SAMPLES + 7, 2, 44100);
        if (!write_wav(dir / "in.wav", pcm, 2, 44100))
            return;
        write_file(dir / "in.zeb", bytes_text(encode_pcm(pcm, 2, 44100)));
        input = dir / command.input;
        // The reference is written to a second folder so that the tested one holds nothing but the
        // inputs when a case's `prepare` starts; the listings checked later depend on it. It is
        // read back before this folder is removed.
        TempDir elsewhere;
        std::vector<std::string> args{command.name};
        args.insert(args.end(), command.options.begin(), command.options.end());
        args.insert(args.end(), {input, elsewhere / "ref"});
        ok = run_zebtool(args).status == 0;
        expected = read_file(elsewhere / "ref");
    }
    // What must be in the folder: the inputs and `names`.
    std::set<std::string> with_inputs(std::set<std::string> names) const
    {
        // The listing is compared as an exact set, so a temporary file left behind fails the case
        // just as a missing output does.
        names.insert({"in.wav", "in.zeb"});
        return names;
    }
};

// A kind of output: `prepare` makes what sits at the name (or returns ""
// to skip, with `skip` set) and returns the name to give zebtool; `check`
// tells whether what is left behind is right.
struct OutputCase {
    const char* name;
    // Returning "" means skip, so a real output name is never empty. The name is passed to zebtool
    // unresolved, and `check` receives the same string.
    std::function<std::string(Fixture&, std::string* skip)> prepare;
    bool force;
    int status;
    const char* err_part; // for a refusal: the message after "zebtool: OUT"
    std::function<void(Fixture&, const std::string& out_path)> check;
};

// Reads until the other end closes. A read error ends the loop in the same way, and the bytes lost
// then show as a mismatch with what was expected.
std::string read_all(int fd)
{
    std::string got;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return got;
        got.append(buffer, static_cast<size_t>(n));
    }
}

// A reader on the other end of a named pipe or socket, collecting all it
// gets; `release` unblocks it should zebtool never come.
struct PeerReader {
    std::string got;
    std::thread thread;
    std::function<void()> release;
    void start(const std::string& fifo)
    {
        // Opening a named pipe for reading blocks until a writer opens it, so this has to happen
        // on a thread of its own, or `prepare` would never return to start zebtool. `got` may be
        // looked at only after `finish` has joined the thread.
        thread = std::thread([this, fifo] { got = read_file(fifo); });
        release = [fifo] {
            // If the reader is still waiting in its open, this brief writer lets it through, and
            // the close gives it end of file. Without O_NONBLOCK the open would itself block once
            // the reader has gone; with it, it fails at once and there is nothing to close.
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
        };
    }
    void finish()
    {
        // Release comes before the join, since a reader still waiting for zebtool would make the
        // join wait for ever. After a normal run it changes nothing, and a second call finds no
        // thread to join, so the destructor can repeat it.
        if (release)
            release();
        if (thread.joinable())
            thread.join();
    }
    ~PeerReader() { finish(); }
};
// The case's two lambdas capture nothing, so they share the reader through this global. Each case
// that starts it must finish it in its `check`: assigning a new thread over one not yet joined
// ends the whole test program.
PeerReader pipe_reader;

const OutputCase OUTPUT_CASES[] = {
    {"NewFile", [](Fixture& f, std::string*) { return f.dir / "out.zeb"; }, false, 0, "",
     [](Fixture& f, const std::string& out) {
         EXPECT_TRUE(read_file(out) == f.expected) << "not the bytes expected";
         // A new file gets the mode any program's new file would: with a umask of 022, 0666
         // becomes 0644. A tighter mode carried over from a temporary file would show here.
         EXPECT_EQ(stat_of(out).st_mode & 07777, 0666 & ~current_umask());
         EXPECT_EQ(f.dir.list(), f.with_inputs({"out.zeb"}));
     }},
    {"ExistingFileKeepsItsMode",
     [](Fixture& f, std::string*) {
         write_file(f.dir / "out.zeb", "old");
         // 0600 differs from what a new file gets under a common umask such as 022, so a file
         // simply made afresh would be noticed.
         chmod((f.dir / "out.zeb").c_str(), 0600);
         return f.dir / "out.zeb";
     },
     true, 0, "",
     [](Fixture& f, const std::string& out) {
         EXPECT_TRUE(read_file(out) == f.expected) << "not the bytes expected";
         EXPECT_EQ(stat_of(out).st_mode & 07777, 0600u);
         EXPECT_EQ(f.dir.list(), f.with_inputs({"out.zeb"}));
     }},
    // Only root may give a file away; others keep what they may (the group).
    {"ExistingFileKeepsItsOwner",
     [](Fixture& f, std::string* skip) {
         write_file(f.dir / "out.zeb", "old");
         // The two numbers differ from each other so that user and group cannot be mixed up
         // unnoticed. They need not belong to an existing account.
         if (chown((f.dir / "out.zeb").c_str(), 4321, 4322) != 0) {
             *skip = "cannot give a file to another user here";
             return std::string();
         }
         return f.dir / "out.zeb";
     },
     true, 0, "",
     [](Fixture& f, const std::string& out) {
         EXPECT_TRUE(read_file(out) == f.expected) << "not the bytes expected";
         EXPECT_EQ(stat_of(out).st_uid, 4321u);
         EXPECT_EQ(stat_of(out).st_gid, 4322u);
         EXPECT_EQ(f.dir.list(), f.with_inputs({"out.zeb"}));
     }},
    {"ExistingFileNeedsForce",
     [](Fixture& f, std::string*) {
         write_file(f.dir / "out.zeb", "old");
         return f.dir / "out.zeb";
     },
     false, 1, ": exists already; -f replaces it\n",
     [](Fixture& f, const std::string& out) {
         // The refusal must come before the file is opened for writing, or the old contents would
         // already be cut off.
         EXPECT_EQ(read_file(out), "old");
         EXPECT_EQ(f.dir.list(), f.with_inputs({"out.zeb"}));
     }},
    {"SymlinkIsFollowed",
     [](Fixture& f, std::string*) {
         write_file(f.dir / "real.zeb", "old");
         // The target is relative, and the system resolves it from the folder that holds the link,
         // not from the one zebtool runs in.
         fs::create_symlink("real.zeb", f.dir / "link.zeb");
         return f.dir / "link.zeb";
     },
     true, 0, "",
     [](Fixture& f, const std::string& out) {
         EXPECT_TRUE(is_symlink(out));
         EXPECT_EQ(link_text(out), "real.zeb");
         EXPECT_TRUE(read_file(f.dir / "real.zeb") == f.expected) << "not the bytes expected";
         EXPECT_EQ(f.dir.list(), f.with_inputs({"link.zeb", "real.zeb"}));
     }},
    {"RelativeSymlinkInAnotherFolder",
     [](Fixture& f, std::string*) {
         fs::create_directory(f.dir / "sub");
         write_file(f.dir / "real.zeb", "old");
         // From sub/ this leads to real.zeb one level up. Taking the text of the link relative to
         // the working directory, or to the test's folder, would write somewhere else.
         fs::create_symlink("../real.zeb", f.dir / "sub/link.zeb");
         return f.dir / "sub/link.zeb";
     },
     true, 0, "",
     [](Fixture& f, const std::string& out) {
         EXPECT_EQ(link_text(out), "../real.zeb");
         EXPECT_TRUE(read_file(f.dir / "real.zeb") == f.expected) << "not the bytes expected";
         EXPECT_EQ(f.dir.list(), f.with_inputs({"real.zeb", "sub"}));
         EXPECT_EQ(fs::directory_iterator(f.dir / "sub")->path().filename(), "link.zeb");
     }},
    {"DanglingSymlinkMakesItsTarget",
     [](Fixture& f, std::string*) {
         // There is no file at the end of the link, so the run succeeds without `-f`: the link's
         // own existence does not count as an output to be replaced.
         fs::create_symlink("made.zeb", f.dir / "link.zeb");
         return f.dir / "link.zeb";
     },
     false, 0, "",
     [](Fixture& f, const std::string& out) {
         EXPECT_EQ(link_text(out), "made.zeb");
         EXPECT_TRUE(read_file(f.dir / "made.zeb") == f.expected) << "not the bytes expected";
         EXPECT_EQ(f.dir.list(), f.with_inputs({"link.zeb", "made.zeb"}));
     }},
    {"SymlinkToAFolderIsRefused",
     [](Fixture& f, std::string*) {
         fs::create_directory(f.dir / "folder");
         fs::create_symlink("folder", f.dir / "link");
         // The case passes `-f`, so the refusal is about the folder and not about the missing
         // permission to replace something.
         return f.dir / "link";
     },
     true, 1, ": cannot write: Is a directory\n",
     [](Fixture& f, const std::string& out) {
         EXPECT_EQ(link_text(out), "folder");
         EXPECT_TRUE(fs::is_empty(f.dir / "folder"));
         EXPECT_EQ(f.dir.list(), f.with_inputs({"link", "folder"}));
     }},
    {"FifoWithAReader",
     [](Fixture& f, std::string*) {
         mkfifo((f.dir / "pipe").c_str(), 0600);
         pipe_reader.start(f.dir / "pipe");
         return f.dir / "pipe";
     },
     false, 0, "",
     [](Fixture& f, const std::string& out) {
         pipe_reader.finish();
         EXPECT_TRUE(pipe_reader.got == f.expected) << "not the bytes expected";
         EXPECT_TRUE(S_ISFIFO(stat_of(out).st_mode));
         EXPECT_EQ(f.dir.list(), f.with_inputs({"pipe"}));
     }},
    // What /dev/stdout is, when a shell's `|` made standard output: a link
    // to a pipe that has no name.
    {"LinkToItsOwnStandardOutput",
     [](Fixture& f, std::string* skip) {
         if (access("/proc/self/fd/1", F_OK) != 0) {
             *skip = "no /proc/self/fd";
             return std::string();
         }
         // This makes the test body give zebtool a pipe as standard output. /proc/self means
         // whichever process looks, so the link leads to zebtool's pipe only inside zebtool; in
         // the test it leads to the test's own standard output.
         f.stdout_pipe = true;
         fs::create_symlink("/proc/self/fd/1", f.dir / "stdout");
         return f.dir / "stdout";
     },
     false, 0, "",
     [](Fixture& f, const std::string& out) {
         EXPECT_TRUE(f.run_out == f.expected) << "not the bytes expected";
         EXPECT_EQ(link_text(out), "/proc/self/fd/1");
         EXPECT_EQ(f.dir.list(), f.with_inputs({"stdout"}));
     }},
    {"SocketWithAListener",
     [](Fixture& f, std::string* skip) {
         const std::string path = f.dir / "sock";
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
         if (path.size() >= sizeof address.sun_path ||
             bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
             listen(listener, 1) != 0) {
             *skip = "no socket in the test folder";
             close(listener);
             return std::string();
         }
         // The socket is already listening when the thread starts, so zebtool may connect before
         // accept is reached and simply waits in the queue. The listener is closed after one peer,
         // and its bytes are read until that peer closes.
         pipe_reader.thread = std::thread([listener] {
             const int peer = accept(listener, nullptr, nullptr);
             close(listener);
             pipe_reader.got = peer >= 0 ? read_all(peer) : "";
             if (peer >= 0)
                 close(peer);
         });
         pipe_reader.release = [path] {
             // Should zebtool never have connected, the listener is let go.
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un to{};
             to.sun_family = AF_UNIX;
             std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
             // Connections are accepted in order, so one zebtool made earlier is still the one
             // served. Once the listener is closed this connect fails, which does no harm.
             connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
             close(fd);
         };
         return path;
     },
     false, 0, "",
     [](Fixture& f, const std::string& out) {
         pipe_reader.finish();
         EXPECT_TRUE(pipe_reader.got == f.expected) << "not the bytes expected";
         EXPECT_TRUE(S_ISSOCK(stat_of(out).st_mode));
         EXPECT_EQ(f.dir.list(), f.with_inputs({"sock"}));
     }},
    {"CharacterDevice",
     [](Fixture& f, std::string* skip) {
         // The system's null device, made again in our folder.
         return make_device(f.dir / "null", NULL_MINOR, skip) ? f.dir / "null" : std::string();
     },
     false, 0, "",
     [](Fixture& f, const std::string& out) {
         const struct stat st = stat_of(out);
         EXPECT_TRUE(S_ISCHR(st.st_mode));
         // What went into the null device cannot be read back, so the check is that the node
         // survived: a regular file renamed over it would have another inode and no device number.
         EXPECT_EQ(st.st_ino, f.before.st_ino) << "the same node";
         EXPECT_EQ(st.st_rdev, f.before.st_rdev);
         EXPECT_EQ(f.dir.list(), f.with_inputs({"null"}));
     }},
    {"HardLinkStaysLinked",
     [](Fixture& f, std::string*) {
         write_file(f.dir / "a.zeb", "old");
         chmod((f.dir / "a.zeb").c_str(), 0640);
         fs::create_hard_link(f.dir / "a.zeb", f.dir / "b.zeb");
         // Writing a temporary file and renaming it over b.zeb would give that name a new inode
         // and leave "old" in a.zeb. The checks therefore ask for the same inode as before, two
         // links, and the new bytes under both names.
         return f.dir / "b.zeb";
     },
     true, 0, "",
     [](Fixture& f, const std::string& out) {
         EXPECT_TRUE(read_file(out) == f.expected) << "not the bytes expected";
         EXPECT_TRUE(read_file(f.dir / "a.zeb") == f.expected) << "not the bytes expected";
         EXPECT_EQ(stat_of(out).st_ino, f.before.st_ino) << "written in place";
         EXPECT_EQ(stat_of(out).st_ino, stat_of(f.dir / "a.zeb").st_ino);
         EXPECT_EQ(stat_of(out).st_nlink, 2u);
         EXPECT_EQ(stat_of(out).st_mode & 07777, 0640u);
         EXPECT_EQ(f.dir.list(), f.with_inputs({"a.zeb", "b.zeb"}));
     }},
    // 255 bytes, the most a name may have: the temporary name must not add to it.
    {"NameAtTheLimit",
     [](Fixture& f, std::string*) { return f.dir / (std::string(251, 'n') + ".zeb"); }, false, 0,
     "",
     [](Fixture& f, const std::string& out) {
         EXPECT_TRUE(read_file(out) == f.expected) << "not the bytes expected";
         // The three are the two inputs and the output.
         EXPECT_EQ(f.dir.list().size(), 3u);
     }},
};

class ZebtoolOutput : public testing::TestWithParam<std::tuple<OutputCase, Command>>
{
};

// The order matters: the fixture makes the inputs, `prepare` sets the scene, the state before is
// recorded, zebtool runs, and only then does `check` look at what is left. Refusals go through
// `check` as well, as they must leave things untouched.
TEST_P(ZebtoolOutput, LeavesTheRightThingBehind)
{
    const auto& [c, command] = GetParam();
    Fixture f(command);
    ASSERT_TRUE(f.ok);
    std::string skip;
    const std::string out = c.prepare(f, &skip);
    if (out.empty())
        GTEST_SKIP() << skip;
    // stat does not open the file, so a reader waiting on a named pipe is not disturbed by it.
    f.before = stat_of(out);
    std::vector<std::string> args{command.name};
    args.insert(args.end(), command.options.begin(), command.options.end());
    if (c.force)
        args.push_back("-f");
    args.insert(args.end(), {f.input, out});
    ChildSetup setup;
    setup.stdout_pipe = f.stdout_pipe;
    const RunResult run = run_zebtool(args, setup);
    // Kept in the fixture because `check` is not given the run's result; the case that writes to
    // its own standard output has its bytes only here.
    f.run_out = run.out;
    // These expectations do not end the test when they fail, so `check` still runs and joins the
    // reader thread the case may have started.
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_EQ(run.err, "zebtool: " + out + c.err_part);
    }
    c.check(f, out);
}

// Every output case runs with both commands, under names such as NewFile_encode. Both parts end up
// in the test's name, so they must keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ZebtoolOutput,
                         testing::Combine(testing::ValuesIn(OUTPUT_CASES),
                                          testing::ValuesIn(COMMANDS)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Every file in the folder, with its contents.
std::map<std::string, std::string> snapshot(const TempDir& dir)
{
    std::map<std::string, std::string> files;
    // The link test comes first, because the folder test and the reading both follow links: a link
    // is recorded as its text, for example "-> a.wav", so retargeting it or replacing it by a copy
    // shows. Folders are noted but not entered.
    for (const std::string& name : dir.list())
        files[name] = is_symlink(dir / name)         ? "-> " + link_text(dir / name)
                      : fs::is_directory(dir / name) ? "folder"
                                                     : read_file(dir / name);
    return files;
}

// Runs that must not write: the output is the input (after following links),
// or an existing file without -f. The folder is left exactly as it was.
struct RefusalCase {
    const char* name;
    std::vector<std::string> args; // "@" stands for the test's folder
    const char* err;               // the whole of standard error, "@" as above
};

// Where output and input are the same file, the message says so even without `-f`, although the
// file also exists already; and `-f` does not lift that refusal.
const RefusalCase REFUSAL_CASES[] = {
    {"EncodeOntoItself",
     {"encode", "@/a.wav", "@/a.wav"},
     "zebtool: @/a.wav: is the input; it is not written over\n"},
    {"EncodeOntoItselfForced",
     {"encode", "-f", "@/a.wav", "@/a.wav"},
     "zebtool: @/a.wav: is the input; it is not written over\n"},
    {"DecodeOntoItselfForced",
     {"decode", "-f", "@/a.zeb", "@/a.zeb"},
     "zebtool: @/a.zeb: is the input; it is not written over\n"},
    {"OutputLinksToTheInput",
     {"encode", "-f", "@/a.wav", "@/link.wav"},
     "zebtool: @/link.wav: is the input; it is not written over\n"},
    {"InputLinksToTheOutput",
     {"encode", "-f", "@/link.wav", "@/a.wav"},
     "zebtool: @/a.wav: is the input; it is not written over\n"},
    {"OutputIsAHardLinkOfTheInput",
     {"decode", "-f", "@/a.zeb", "@/hard.zeb"},
     "zebtool: @/hard.zeb: is the input; it is not written over\n"},
    {"AnotherSpellingOfTheInput",
     {"encode", "-f", "@/a.wav", "@/sub/../a.wav"},
     "zebtool: @/sub/../a.wav: is the input; it is not written over\n"},
    {"DecodeExistingNeedsForce",
     {"decode", "@/a.zeb", "@/old.wav"},
     "zebtool: @/old.wav: exists already; -f replaces it\n"},
    {"ExistingThroughALinkNeedsForce",
     {"decode", "@/a.zeb", "@/old-link.wav"},
     "zebtool: @/old-link.wav: exists already; -f replaces it\n"},
};

std::string in_folder(const std::string& text, const TempDir& dir)
{
    std::string result;
    // The folder's path differs from run to run, so the tables write "@/a.wav" and both arguments
    // and expected messages are filled in here. Each "@" is replaced, so a case cannot use that
    // character for itself.
    for (char c : text)
        result += c == '@' ? dir.path : std::string(1, c);
    return result;
}

class ZebtoolRefusal : public testing::TestWithParam<RefusalCase>
{
};

TEST_P(ZebtoolRefusal, LeavesEverythingAsItWas)
{
    const RefusalCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(write_wav(dir / "a.wav", make_wave(Wave::Tone, 2000, 1, 44100), 1, 44100));
    write_file(dir / "a.zeb",
               bytes_text(encode_pcm(make_wave(Wave::Tone, 2000, 1, 44100), 1, 44100)));
    write_file(dir / "old.wav", "old");
    fs::create_symlink("a.wav", dir / "link.wav");
    fs::create_symlink("old.wav", dir / "old-link.wav");
    // The two names share an inode and neither is a link to follow, so comparing paths, even
    // resolved ones, would not reveal that they are one file.
    fs::create_hard_link(dir / "a.zeb", dir / "hard.zeb");
    // The spelling sub/../a.wav resolves only if sub exists.
    fs::create_directory(dir / "sub");
    // Taken after the last piece of the scene is made, so any later difference comes from the run.
    const auto before = snapshot(dir);
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(in_folder(arg, dir));
    const RunResult run = run_zebtool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, in_folder(c.err, dir));
    EXPECT_TRUE(snapshot(dir) == before) << "the folder changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolRefusal, testing::ValuesIn(REFUSAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// `zebtool decode a.zeb - >> a.zeb`: standard output is the input, opened
// to grow it while it is read.
TEST(ZebtoolRefusal, StandardOutputAppendingToTheInput)
{
    TempDir dir;
    const std::vector<int16_t> pcm = make_wave(Wave::Tone, 2000, 1, 44100);
    ASSERT_TRUE(write_wav(dir / "a.wav", pcm, 1, 44100));
    write_file(dir / "a.zeb", bytes_text(encode_pcm(pcm, 1, 44100)));
    const auto before = snapshot(dir);
    for (const auto& [command, input] :
         {std::pair<std::string, std::string>{"decode", "a.zeb"}, {"encode", "a.wav"}}) {
        ChildSetup setup;
        // Here the output has no name of its own, only "-", so zebtool can recognise the input
        // only from the open descriptor.
        setup.stdout_path = dir / input;
        setup.stdout_append = true;
        const RunResult run = run_zebtool({command, dir / input, "-"}, setup);
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_EQ(run.err, "zebtool: -: is the input; it is not written over\n") << command;
    }
    // One comparison covers both runs: had either appended even a byte, its input would differ
    // from the snapshot.
    EXPECT_TRUE(snapshot(dir) == before) << "the folder changed";
}

// Standard output that loses what is written to it: zebtool must say so
// and fail, not exit 0.
struct LostOutputCase {
    const char* name;
    std::vector<std::string> args; // "@" is a stream file in the test's folder
};

const LostOutputCase LOST_OUTPUT_CASES[] = {
    {"Info", {"info", "@"}},
    {"Help", {"--help"}},
    {"CommandHelp", {"decode", "--help"}},
    {"Version", {"--version"}},
};

class ZebtoolLostOutput : public testing::TestWithParam<LostOutputCase>
{
  protected:
    RunResult run_into(const std::string& stdout_path, long long size_limit, bool append = false)
    {
        // Written for every case, though only the one with "@" among its arguments reads it.
        write_file(dir / "s.zeb",
                   bytes_text(encode_pcm(make_wave(Wave::Tone, 500, 1, 8000), 1, 8000)));
        ChildSetup setup;
        setup.stdout_path = stdout_path;
        setup.file_size_limit = size_limit;
        setup.stdout_append = append;
        std::vector<std::string> args;
        for (const std::string& arg : GetParam().args)
            args.push_back(arg == "@" ? dir / "s.zeb" : arg);
        return run_zebtool(args, setup);
    }
    TempDir dir;
};

// A file already past the size limit (which standard error, at its start,
// is not): the write fails with EFBIG, and the signal that comes with it
// does not end the run.
TEST_P(ZebtoolLostOutput, FileSizeLimit)
{
    // Appending starts at byte 1000, beyond the limit of 500, so not even the first byte fits.
    // Writing from the start of an empty file would let a short text such as the version through,
    // and nothing would be lost.
    write_file(dir / "out.txt", std::string(1000, '.'));
    const RunResult run = run_into(dir / "out.txt", 500, true);
    // The signal is SIGXFSZ, whose default action ends the process; zero here means zebtool lived
    // on to report the error itself.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "zebtool: standard output: cannot write: File too large\n");
}

// A device that is always full, made again in our folder.
TEST_P(ZebtoolLostOutput, FullDevice)
{
    std::string skip;
    if (!make_device(dir / "full", FULL_MINOR, &skip))
        GTEST_SKIP() << skip;
    // Writes to this device fail with ENOSPC, however short the text.
    const RunResult run = run_into(dir / "full", -1);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "zebtool: standard output: cannot write: No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolLostOutput, testing::ValuesIn(LOST_OUTPUT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Names with control characters: the error line shows them escaped, so it
// stays one line and sends the terminal no commands.
struct EscapeCase {
    const char* name;
    std::string file;
    const char* shown;
};

// The doubled backslash keeps names apart: a real newline is shown as \n, a backslash followed by
// n as \\n. The C1 literal is split because a hex escape takes in every hex digit after it, and
// the 2 would join \x9b. The bytes c2 9b are a control character, while c2 a0, a no-break space,
// lies just past that range and stays.
const EscapeCase ESCAPE_CASES[] = {
    {"Newline", "a\nb.zeb", "a\\nb.zeb"},
    {"CarriageReturnAndTab", "a\r\tb.zeb", "a\\r\\tb.zeb"},
    {"Escape", "\x1b[31mred.zeb", "\\x1b[31mred.zeb"},
    {"Delete", "x\x7f.zeb", "x\\x7f.zeb"},
    {"C1ControlInUtf8",
     "x\xc2\x9b"
     "2J.zeb",
     "x\\xc2\\x9b2J.zeb"},
    {"BackslashIsDoubled", "a\\nb.zeb", "a\\\\nb.zeb"},
    {"PrintableUtf8Stays", "caf\xc3\xa9 \xc2\xa0.zeb", "caf\xc3\xa9 \xc2\xa0.zeb"},
};

class ZebtoolEscape : public testing::TestWithParam<EscapeCase>
{
};

TEST_P(ZebtoolEscape, ErrorLineShowsTheNameEscaped)
{
    const EscapeCase& c = GetParam();
    TempDir dir;
    // The file is never created, so opening it fails and the name comes back in the message. The
    // folder's path is expected as it stands and so must hold nothing that would be escaped.
    const RunResult info = run_zebtool({"info", dir / c.file});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.err, "zebtool: " + dir.path + "/" + c.shown +
                            ": cannot open: No such file or directory\n");
    // The same text as part of an option goes through the command line's own error message, which
    // exits with 2 where a file that fails gives 1.
    const RunResult option = run_zebtool({"info", "--x" + c.file, "s.zeb"});
    EXPECT_EQ(option.status, 2);
    // Only the first line is compared, whatever follows it. A newline left unescaped would cut
    // that line short, and output with no newline at all gives an empty string here; both fail the
    // comparison.
    EXPECT_EQ(option.err.substr(0, option.err.find('\n') + 1),
              std::string("zebtool: unknown option --x") + c.shown + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebtoolEscape, testing::ValuesIn(ESCAPE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
