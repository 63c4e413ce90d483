// The statuses zeb.h promises, function by function: each status a
// function's comment names is produced by a case of the table below, the
// table and the comments name the same statuses (read from the header
// itself, so neither can drift), and the faults a caller's sources,
// outputs, bytes and memory can have give no status a comment leaves out.
// Null pointers and values out of range are api_test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/encoder_options.h"
#include "tests/support/stream_builder.h"
#include "zeb/zeb.h"

// ---- Allocations that fail on request. Only operator new is taken over
// (the library's memory beyond a stream's block comes from it), so this
// binary works in sanitizer builds as in plain ones.

namespace
{
// -1: every allocation succeeds; n >= 0: n more succeed, then all fail.
std::atomic<long> allocations_left{-1};

// Takes one unit of the shared budget, then allocates. With allocations_left at 2, two calls
// succeed and leave 0, and each call after that returns null until the budget is set again. The
// counter is atomic because library threads may allocate at the same time as the caller.
void* allocate(size_t size)
{
    long left = allocations_left.load(std::memory_order_relaxed);
    // A negative budget skips the loop, so ordinary allocations leave the counter alone.
    while (left >= 0) {
        if (left == 0)
            return nullptr;
        // When another thread changed the counter first, or the exchange fails spuriously, left is
        // reloaded with the current value and the loop tests it again. Two threads therefore
        // cannot both take the last unit.
        if (allocations_left.compare_exchange_weak(left, left - 1))
            break;
    }
    // malloc(0) may return null, which the callers would take for a failed allocation, while
    // operator new owes a non-null pointer even for size 0.
    return std::malloc(size == 0 ? 1 : size);
}
} // namespace

// Turns the null of an exhausted budget into the std::bad_alloc that the language requires of this
// form.
void* operator new(size_t size)
{
    if (void* block = allocate(size))
        return block;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array costs one unit of the budget, the same as a
// single object.
void* operator new[](size_t size)
{
    return operator new(size);
}
// The nothrow form reports an exhausted budget as null. It must draw on the same counter, or code
// using it would escape the failures asked for.
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
// Out of line, so that the compiler does not pair free with operator new.
[[gnu::noinline]] void release(void* block) noexcept
{
    // Matches the malloc in allocate. Each replaced delete below ends here, so a block is released
    // by the allocator that made it, whichever form of new it came from.
    std::free(block);
}
void operator delete(void* block) noexcept
{
    release(block);
}
void operator delete[](void* block) noexcept
{
    release(block);
}
// The size is not needed, as free finds the block from its address alone. The sized forms are
// replaced too, since the compiler may call them in place of the plain ones.
void operator delete(void* block, size_t) noexcept
{
    release(block);
}
void operator delete[](void* block, size_t) noexcept
{
    release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    release(block);
}

namespace
{

constexpr uint32_t RATE = 44100;
// The fixtures and the frame offsets computed from ZEB_FRAME_OFFSET below are for this channel
// count unless a case names another.
constexpr uint32_t CHANNELS = 2;

// `call` with the allocations after the first `succeed` failing.
template <typename Call> zeb_status with_allocations(long succeed, Call call)
{
    // The budget is open just while call runs: with succeed at 0 its first allocation fails
    // already. The call must return rather than throw, because the reset to -1 comes after it, and
    // whatever it needs beforehand has to be allocated before this line.
    allocations_left.store(succeed);
    const zeb_status status = call();
    allocations_left.store(-1);
    return status;
}

// The status names of zeb.h's enum, which the header is held to.
const std::map<std::string, zeb_status>& status_names()
{
    // Built once, at the first call. declared_functions compares its keys with the enum in the
    // header, so a status added to zeb.h needs a line here too.
    static const std::map<std::string, zeb_status> names = {
        {"ZEB_OK", ZEB_OK},
        {"ZEB_END", ZEB_END},
        {"ZEB_ERROR_ARGUMENT", ZEB_ERROR_ARGUMENT},
        {"ZEB_ERROR_MEMORY", ZEB_ERROR_MEMORY},
        {"ZEB_ERROR_OPEN", ZEB_ERROR_OPEN},
        {"ZEB_ERROR_READ", ZEB_ERROR_READ},
        {"ZEB_ERROR_WRITE", ZEB_ERROR_WRITE},
        {"ZEB_ERROR_SEEK", ZEB_ERROR_SEEK},
        {"ZEB_ERROR_NOT_ZEB", ZEB_ERROR_NOT_ZEB},
        {"ZEB_ERROR_CHANNELS", ZEB_ERROR_CHANNELS},
        {"ZEB_ERROR_FRAME", ZEB_ERROR_FRAME},
        {"ZEB_ERROR_LIMIT", ZEB_ERROR_LIMIT},
        {"ZEB_ERROR_LENGTH", ZEB_ERROR_LENGTH},
        {"ZEB_ERROR_STATE", ZEB_ERROR_STATE},
    };
    return names;
}

// A value outside the map becomes text such as "status 42". No header comment can name that, so an
// unknown status fails the comparisons instead of slipping through them.
std::string status_name(zeb_status status)
{
    for (const auto& [name, value] : status_names())
        if (value == status)
            return name;
    return "status " + std::to_string(static_cast<int>(status));
}

// ---- zeb.h read as text

std::string header_text()
{
    // ZEB_PUBLIC_HEADER is the path of the header, set by the build. A file that cannot be opened
    // yields empty text, which the checks on the enum and on the number of functions then report.
    std::ifstream header(ZEB_PUBLIC_HEADER);
    std::stringstream text;
    text << header.rdbuf();
    return text.str();
}

// A function as zeb.h declares it, and the statuses its comment names.
struct Declared {
    // True when the declared return type mentions zeb_status. Functions without it may neither
    // name a status nor have a row in the table.
    bool returns_status = false;
    std::set<std::string> named;
};

// The comments right above `at`, each starting its own line, with only
// blank space between them and the declaration.
std::string comments_above(const std::string& text, size_t at)
{
    // Walks backwards from the declaration, one block comment per round, until something other
    // than blank space or a comment comes up. Several comments stacked above a function are
    // therefore all taken as its own.
    std::string found;
    size_t end = at;
    for (;;) {
        while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1])))
            --end;
        // Whatever stands here does not close a comment, so the run of comments has ended. The
        // test for end < 2 keeps the subtraction from wrapping at the start of the text.
        if (end < 2 || text.compare(end - 2, 2, "*/") != 0)
            return found;
        const size_t start = text.rfind("/*", end - 2);
        if (start == std::string::npos)
            return found;
        // Finds what precedes the comment, skipping spaces and tabs but not line breaks. A line
        // break there means that the comment starts its own line; any other character means that
        // it trails some code.
        const size_t line = text.find_last_not_of(" \t", start == 0 ? 0 : start - 1);
        if (start > 0 && line != std::string::npos && text[line] != '\n')
            return found; // a comment that ends a line of code is that code's
        // Put in front, since the walk goes upwards and the result should read in the header's
        // order.
        found = text.substr(start, end - start) + found;
        end = start;
    }
}

// Every zeb_ function of the header, with the comments right above it.
std::map<std::string, Declared> declared_functions()
{
    // Parses the header in two passes: first the names inside the zeb_status enum, checked against
    // status_names, then each ZEB_API declaration with the comments above it. It is called from
    // within the tests, so that its own expectation is reported there.
    const std::string text = header_text();
    std::set<std::string> statuses;
    // When either end of the enum is not found, statuses stays empty and the comparison with known
    // fails, so a reworded typedef cannot go unnoticed.
    const size_t enum_start = text.find("typedef enum zeb_status");
    const size_t enum_end = text.find("} zeb_status;", enum_start);
    // The word boundaries make it match whole names, so a longer identifier that merely begins
    // with ZEB_OK or ZEB_END is not taken for a status.
    const std::regex enumerator(R"(\b(ZEB_(?:OK|END|ERROR_\w+))\b)");
    if (enum_start != std::string::npos && enum_end != std::string::npos) {
        const std::string body = text.substr(enum_start, enum_end - enum_start);
        for (std::sregex_iterator it(body.begin(), body.end(), enumerator), end; it != end; ++it)
            statuses.insert((*it)[1]);
    }
    std::set<std::string> known;
    for (const auto& [name, value] : status_names())
        known.insert(name);
    // Sets are compared, so a name missing on either side fails.
    EXPECT_EQ(statuses, known) << "zeb.h's statuses are not the ones this test knows";

    std::map<std::string, Declared> functions;
    // Group 1 is the return type and group 2 the name: "ZEB_API zeb_status zeb_probe(...);" gives
    // "zeb_status " and "zeb_probe". Group 1 may hold neither a semicolon nor a parenthesis, which
    // keeps a match from running over from one declaration into the next.
    const std::regex declaration(R"(ZEB_API\s+([^;(]*?)\b(zeb_\w+)\s*\([^;]*;)");
    for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
        const size_t at = static_cast<size_t>(it->position());
        const std::string comment = comments_above(text, at);
        Declared& function = functions[(*it)[2]];
        // Searched as a whole word in the return type alone, so a function that merely takes a
        // zeb_status as a parameter does not count as returning one.
        function.returns_status =
            std::regex_search((*it)[1].str(), std::regex(R"(\bzeb_status\b)"));
        for (std::sregex_iterator n(comment.begin(), comment.end(), enumerator), none; n != none;
             ++n)
            if (known.count((*n)[1]))
                function.named.insert((*n)[1]);
        // Success is not a fault: it needs no row in the table, and the test of faults allows it
        // for every function.
        function.named.erase("ZEB_OK");
    }
    return functions;
}

// ---- Fixtures

// A stream of `frames` full frames and a last one of `extra` sample frames.
Bytes stream_of(uint32_t frames, uint32_t extra, uint32_t channels = CHANNELS)
{
    // The counts are per channel: stream_of(2, 700) encodes two full frames and a third of 700
    // sample frames, while stream_of(0, 700) is a single short frame.
    return encode_pcm(make_signal(Signal::Sine, frames * ZEB_FRAME_SAMPLES + extra, channels),
                      channels, RATE);
}

// The same stream announcing no length.
Bytes without_length(Bytes bytes)
{
    // Overwrites the header at the front in place. bytes is the function's own copy, so the stream
    // passed in keeps its length.
    zeb_write_header(bytes.data(), ZEB_LENGTH_UNKNOWN);
    return bytes;
}

const Bytes& nine_channels()
{
    // Built by hand from a stream header and a frame that claims 9 channels and carries no slices.
    // The rows expect the channel count to be refused, so the missing slices do not come into it.
    static const Bytes bytes = concat(
        {stream_header(1), build_frame({.channels = 9, .samples = 1, .states = {}, .slices = {}})});
    return bytes;
}

// A source behind zeb_callbacks with every fault a caller's may have.
struct Source {
    // The data served by read, which pos walks through. Copying a Source copies position and
    // faults as well, which is how the cases derive one faulty source from another without
    // disturbing it.
    Bytes bytes;
    bool seekable = true;
    bool has_size = true;
    int64_t fail_from = -1;        // reads at or past this byte fail
    bool seek_fails = false;       // seek returns -1
    bool overreads = false;        // a read says it gave one byte more than asked
    int64_t size_says = INT64_MIN; // what size returns, when not the truth
    size_t pos = 0;

    // Faults come before data. An overreading source claims size + 1 bytes without touching the
    // buffer, so the claim alone is put to the test.
    static int64_t read(void* user, void* buffer, size_t size)
    {
        Source* s = static_cast<Source*>(user);
        if (s->overreads)
            return static_cast<int64_t>(size) + 1;
        // Together with the shortening below, this makes the failure exact to the byte: with
        // fail_from 16 and pos 10, a read of 100 gives 6 bytes and the next one returns -1.
        if (s->fail_from >= 0 && s->pos >= static_cast<uint64_t>(s->fail_from))
            return -1;
        // The inner min keeps the subtraction from wrapping after a seek beyond the end. The read
        // then gives 0 bytes, which is the end of the source.
        size_t take = std::min(size, s->bytes.size() - std::min(s->pos, s->bytes.size()));
        if (s->fail_from >= 0)
            take = std::min<size_t>(take, static_cast<size_t>(s->fail_from) - s->pos);
        // An empty vector's data() may be null, and memcpy must not be given a null pointer even
        // for 0 bytes.
        if (take > 0)
            std::memcpy(buffer, s->bytes.data() + s->pos, take);
        s->pos += take;
        return static_cast<int64_t>(take);
    }
    static int seek(void* user, uint64_t offset)
    {
        Source* s = static_cast<Source*>(user);
        if (s->seek_fails)
            return -1;
        // Takes any offset, also one past the end, as a file does. read copes with such a
        // position.
        s->pos = static_cast<size_t>(offset);
        return 0;
    }
    static int64_t size(void* user)
    {
        const Source* s = static_cast<const Source*>(user);
        // INT64_MIN marks "tell the truth" because the tests use -1, -2 and -5 as sizes to lie
        // with, so none of those could serve as the marker.
        return s->size_says != INT64_MIN ? s->size_says : static_cast<int64_t>(s->bytes.size());
    }
    zeb_callbacks callbacks() const
    {
        // A pipe is a source with neither seek nor size. size is offered when seek is too, so
        // has_size has no effect on a source that is not seekable.
        return {sizeof(zeb_callbacks), read, seekable ? seek : nullptr,
                seekable && has_size ? size : nullptr};
    }
    zeb_status open(zeb_stream** stream, const zeb_open_options* options = nullptr)
    {
        const zeb_callbacks io = callbacks();
        // The source itself is the user pointer of the callbacks, so it must stay at the same
        // address until the stream is closed.
        return zeb_stream_open_callbacks(&io, this, options, stream);
    }
};

// An output behind zeb_output that fails on request.
struct Sink {
    bool seekable = true;
    long writes_left = -1; // writes that succeed before they fail; -1: all
    bool seek_fails = false;
    Bytes bytes;
    size_t pos = 0;

    // Each call uses up one of writes_left. A write refused at 0 changes neither bytes nor pos,
    // and a negative count is not touched, so those writes go on succeeding.
    static int write(void* user, const void* data, size_t size)
    {
        Sink* s = static_cast<Sink*>(user);
        if (s->writes_left == 0)
            return -1;
        if (s->writes_left > 0)
            --s->writes_left;
        const uint8_t* from = static_cast<const uint8_t*>(data);
        // Grows the buffer just when the write runs past its end. After a seek back to 0, writing
        // 16 bytes into a stream of 1000 replaces the first 16 and leaves the size at 1000, as
        // rewriting a header in a file does.
        if (s->bytes.size() < s->pos + size)
            s->bytes.resize(s->pos + size);
        std::copy(from, from + size, s->bytes.begin() + static_cast<ptrdiff_t>(s->pos));
        s->pos += size;
        return 0;
    }
    // Moves the position for the next write. A failing seek leaves it unchanged, so bytes already
    // written are not overwritten.
    static int seek(void* user, uint64_t offset)
    {
        Sink* s = static_cast<Sink*>(user);
        if (s->seek_fails)
            return -1;
        s->pos = static_cast<size_t>(offset);
        return 0;
    }
    // Carries no pointer to the sink, so whoever opens the encoder has to pass the sink's address
    // as the user pointer beside it.
    zeb_output output() const { return {sizeof(zeb_output), write, seekable ? seek : nullptr}; }
};

int take_all(void*, const int16_t*, size_t)
{
    return 0;
}
// Any non-zero return asks the decoder to stop. The table expects zeb_stream_decode_all to answer
// that with ZEB_ERROR_WRITE.
int refuse(void*, const int16_t*, size_t)
{
    return 1;
}

// A folder of the test's own for the files, the FIFO and the folder the
// path and descriptor cases open.
struct Scratch {
    std::filesystem::path dir;
    Scratch()
    {
        // mkdtemp writes the generated letters over the X's, hence a writable string. When it
        // fails, dir stays empty, and the destructor then removes nothing.
        std::string name = (std::filesystem::temp_directory_path() / "zeb-status-XXXXXX").string();
        if (mkdtemp(name.data()))
            dir = name;
    }
    ~Scratch()
    {
        // The overload taking an error code does not throw, which matters in a destructor that
        // runs at the end of the program.
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
    std::string file(const std::string& name, const Bytes& bytes) const
    {
        // The same name is written anew each time, replacing what an earlier case left there. The
        // stream is a temporary that closes at the end of its statement, so the bytes are in the
        // file before the path is returned.
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::string fifo() const
    {
        // The path is the same for each call. Once the FIFO exists, mkfifo fails and changes
        // nothing, so the result stays usable.
        const std::string path = (dir / "fifo").string();
        mkfifo(path.c_str(), 0600);
        return path;
    }
    std::string folder() const
    {
        const std::string path = (dir / "folder").string();
        std::filesystem::create_directory(path);
        return path;
    }
};

Scratch& scratch()
{
    // Made at first use and shared by all cases; its destructor clears the folder when the program
    // exits.
    static Scratch made;
    return made;
}

// Options with a block of the caller's too small for any stream.
struct SmallBlock {
    // Aligned for any type, so that its 64 bytes are what makes it unfit. options points into this
    // very object, so a copy would still refer to the original's block; the cases therefore use it
    // in place.
    alignas(std::max_align_t) unsigned char block[64];
    zeb_open_options options{sizeof(zeb_open_options), 0, block, sizeof block, nullptr};
};

zeb_open_options seekable_only()
{
    return {sizeof(zeb_open_options), ZEB_OPEN_SEEKABLE, nullptr, 0, nullptr};
}

// Runs `use` on a stream of `source`, opened first; the open's status when
// it fails.
zeb_status on_stream(Source source, const std::function<zeb_status(zeb_stream*, Source*)>& use)
{
    // source is this function's own copy, and it outlives the stream, which holds its address
    // through the callbacks. use also gets that copy, so it can reach the source behind the open
    // stream.
    zeb_stream* stream = nullptr;
    const zeb_status opened = source.open(&stream);
    if (opened != ZEB_OK)
        return opened;
    const zeb_status status = use(stream, &source);
    zeb_stream_close(stream);
    return status;
}

// Reads until the pass stops, and the status it stops with.
zeb_status read_to_the_end(zeb_stream* stream)
{
    std::vector<int16_t> pcm(size_t{ZEB_FRAME_SAMPLES} * ZEB_MAX_CHANNELS);
    uint32_t got = 0;
    // Bounded, so a stream that does not end gives ZEB_OK after 100 reads and fails the row that
    // expected another status, rather than hanging the test.
    for (int i = 0; i < 100; ++i) {
        const zeb_status status = zeb_stream_read(stream, pcm.data(), 3000, &got);
        if (status != ZEB_OK)
            return status;
    }
    return ZEB_OK;
}

zeb_status next_frame_to_the_end(zeb_stream* stream)
{
    std::vector<int16_t> pcm(size_t{ZEB_FRAME_SAMPLES} * ZEB_MAX_CHANNELS);
    uint32_t got = 0;
    // The same bound as for read_to_the_end, here on whole frames; the streams of the table have
    // three, so a correct pass stops long before it.
    for (int i = 0; i < 100; ++i) {
        const zeb_status status = zeb_stream_next_frame(stream, pcm.data(), &got);
        if (status != ZEB_OK)
            return status;
    }
    return ZEB_OK;
}

// An encoder to `sink` (memory when null) with its first `pushed` sample
// frames taken; `use` gets it and the samples.
zeb_status on_encoder(Sink* sink, zeb_level level, uint32_t length, size_t pushed,
                      const std::function<zeb_status(zeb_encoder*, const int16_t*)>& use)
{
    // Made once and shared; it holds three frames, which is the most that pushed, and any push
    // made by use, can draw on.
    static const std::vector<int16_t> pcm =
        make_signal(Signal::Sine, 3 * ZEB_FRAME_SAMPLES, CHANNELS);
    zeb_encoder* encoder = nullptr;
    const zeb_output out = sink ? sink->output() : zeb_output{};
    // Without a sink both the output and its user pointer are null, and the encoder keeps its
    // stream in memory.
    const zeb_status opened = zeb_encoder_open(CHANNELS, RATE, encoder_options(level, 1, length),
                                               sink ? &out : nullptr, sink, &encoder);
    // A failed open returns before use is called, and so does a failed first push below. Rows that
    // expect one of those failures can therefore pass nullptr for use.
    if (opened != ZEB_OK)
        return opened;
    zeb_status status = pushed > 0 ? zeb_encoder_push(encoder, pcm.data(), pushed) : ZEB_OK;
    if (status == ZEB_OK)
        status = use(encoder, pcm.data());
    zeb_encoder_close(encoder);
    return status;
}

// ---- The table: each status a function's comment names, produced.

struct Row {
    // One claim of the header: this function can give this status. when appears in failure
    // messages, and produce sets up the fault from scratch and returns what the function answered,
    // so rows can run in any order.
    const char* function;
    zeb_status status;
    const char* when;
    std::function<zeb_status()> produce;
};

// Builds the whole table anew on each call. The lambdas capture by value because they run after
// this function has returned, when its locals are gone. A row returns the status of the call it is
// named after, not that of its preparations.
std::vector<Row> rows()
{
    // Two full frames and a third of 700 sample frames, so the third, partial one has index 2 in
    // the offsets below.
    const Bytes stream = stream_of(2, 700);
    const Bytes nine = nine_channels();
    const auto open_path = [](const std::string& path, const zeb_open_options* options) {
        zeb_stream* s = nullptr;
        const zeb_status status = zeb_stream_open_path(path.c_str(), options, &s);
        zeb_stream_close(s);
        return status;
    };
    const auto open_fd = [](int fd, const zeb_open_options* options) {
        zeb_stream* s = nullptr;
        const zeb_status status = zeb_stream_open_fd(fd, options, &s);
        zeb_stream_close(s);
        return status;
    };
    // Opens the file itself and closes the descriptor after the stream is done with it.
    const auto open_file_fd = [open_fd](const std::string& path, const zeb_open_options* options) {
        const int fd = open(path.c_str(), O_RDONLY);
        const zeb_status status = open_fd(fd, options);
        close(fd);
        return status;
    };
    const auto open_memory = [](const Bytes& bytes, const zeb_open_options* options) {
        zeb_stream* s = nullptr;
        const zeb_status status = zeb_stream_open_memory(bytes.data(), bytes.size(), options, &s);
        zeb_stream_close(s);
        return status;
    };
    // Taking the source by value gives the stream an object whose address holds until the close
    // below.
    const auto open_source = [](Source source, const zeb_open_options* options) {
        zeb_stream* s = nullptr;
        const zeb_status status = source.open(&s, options);
        zeb_stream_close(s);
        return status;
    };
    Source file{stream};
    Source pipe{stream};
    pipe.seekable = false;
    // Fails from the first frame on: the open succeeds, what follows fails.
    Source fails_after_open = file;
    // A read that would cross this byte is cut short there rather than failing, so the bytes
    // before it still reach the open.
    fails_after_open.fail_from = ZEB_PROBE_BYTES;
    Source pipe_fails_after_open = fails_after_open;
    pipe_fails_after_open.seekable = false;
    Source fails_at_the_last_frame = file;
    // The start of the third frame: the two full frames before it read well, and the fault shows
    // when the pass gets to the partial one.
    fails_at_the_last_frame.fail_from = static_cast<int64_t>(ZEB_FRAME_OFFSET(CHANNELS, 2));
    // The first sample position of the third slot, counted per channel. The row that uses it seeks
    // one sample further, into the slot rather than to its edge.
    const uint64_t last_slot = 2 * uint64_t{ZEB_FRAME_SAMPLES};
    Sink to_file;
    Sink no_seek;
    no_seek.seekable = false;
    // With 0 the header is refused already and the open fails. With 1 the header goes through, and
    // the first frame written afterwards fails.
    const auto failing_writes = [](long succeed) {
        Sink sink;
        sink.writes_left = succeed;
        return sink;
    };
    // A whole frame, so that the push has something complete to encode and write; a few samples
    // would wait for more.
    const auto pushes = [](zeb_encoder* e, const int16_t* pcm) {
        return zeb_encoder_push(e, pcm, ZEB_FRAME_SAMPLES);
    };
    const auto finishes = [](zeb_encoder* e, const int16_t*) { return zeb_encoder_finish(e); };
    // The lambdas that decode write into their own captured copy, which is why they are declared
    // mutable.
    std::vector<int16_t> pcm(size_t{ZEB_FRAME_SAMPLES} * ZEB_MAX_CHANNELS);

    return {
        // Opening streams.
        {"zeb_stream_open_path", ZEB_ERROR_ARGUMENT, "options refused: an unknown flag",
         [=] {
             const zeb_open_options options = {sizeof(zeb_open_options), 8u, nullptr, 0, nullptr};
             return open_path(scratch().file("stream", stream), &options);
         }},
        {"zeb_stream_open_path", ZEB_ERROR_OPEN, "a path that does not exist",
         [=] { return open_path((scratch().dir / "missing").string(), nullptr); }},
        {"zeb_stream_open_path", ZEB_ERROR_READ, "a folder",
         [=] { return open_path(scratch().folder(), nullptr); }},
        {"zeb_stream_open_path", ZEB_ERROR_SEEK, "a FIFO, seekable only",
         [=] {
             // By POSIX, a plain blocking open of a FIFO for reading waits for a writer, and here
             // there is none. The row therefore also relies on the library not waiting for one.
             const zeb_open_options options = seekable_only();
             return open_path(scratch().fifo(), &options);
         }},
        {"zeb_stream_open_path", ZEB_ERROR_NOT_ZEB, "an empty file",
         [=] { return open_path(scratch().file("empty", {}), nullptr); }},
        {"zeb_stream_open_path", ZEB_ERROR_CHANNELS, "9 channels",
         [=] { return open_path(scratch().file("nine", nine), nullptr); }},
        {"zeb_stream_open_path", ZEB_ERROR_MEMORY, "a block too small",
         [=] {
             SmallBlock small;
             return open_path(scratch().file("stream", stream), &small.options);
         }},
        {"zeb_stream_open_fd", ZEB_ERROR_READ, "a descriptor not open",
         [=] {
             // Nothing is opened between the close and the call, because a new descriptor could be
             // given the same number and the row would then read a different file.
             const int fd = open(scratch().file("closed", stream).c_str(), O_RDONLY);
             close(fd);
             return open_fd(fd, nullptr);
         }},
        {"zeb_stream_open_fd", ZEB_ERROR_SEEK, "a pipe, seekable only",
         [=] {
             int ends[2];
             // The leading :: is needed because the local source named pipe hides the system call.
             // If no pipe can be made, ZEB_OK comes back, which does not match the row, so the
             // case fails instead of passing unseen.
             if (::pipe(ends) != 0)
                 return ZEB_OK;
             const zeb_open_options options = seekable_only();
             // Nothing is written to the pipe and its write end stays open, so a read would block
             // here. The refusal has to come before any read.
             const zeb_status status = open_fd(ends[0], &options);
             close(ends[0]);
             close(ends[1]);
             return status;
         }},
        {"zeb_stream_open_fd", ZEB_ERROR_NOT_ZEB, "an empty file",
         [=] { return open_file_fd(scratch().file("empty", {}), nullptr); }},
        {"zeb_stream_open_fd", ZEB_ERROR_CHANNELS, "9 channels",
         [=] { return open_file_fd(scratch().file("nine", nine), nullptr); }},
        {"zeb_stream_open_fd", ZEB_ERROR_MEMORY, "a block too small",
         [=] {
             SmallBlock small;
             return open_file_fd(scratch().file("stream", stream), &small.options);
         }},
        {"zeb_stream_open_memory", ZEB_ERROR_NOT_ZEB, "one byte short of a probe",
         [=] { return open_memory(Bytes(stream.begin(), stream.begin() + 15), nullptr); }},
        {"zeb_stream_open_memory", ZEB_ERROR_CHANNELS, "9 channels",
         [=] { return open_memory(nine, nullptr); }},
        {"zeb_stream_open_memory", ZEB_ERROR_MEMORY, "a block too small",
         [=] {
             SmallBlock small;
             return open_memory(stream, &small.options);
         }},
        {"zeb_stream_open_callbacks", ZEB_ERROR_READ, "a read that fails",
         [=] {
             Source failing = file;
             // Already the first read fails, so not one byte of the stream is seen.
             failing.fail_from = 0;
             return open_source(failing, nullptr);
         }},
        {"zeb_stream_open_callbacks", ZEB_ERROR_READ, "a size no stream can have",
         [=] {
             Source lying = file;
             lying.size_says = -2;
             return open_source(lying, nullptr);
         }},
        {"zeb_stream_open_callbacks", ZEB_ERROR_SEEK, "no seek, seekable only",
         [=] {
             const zeb_open_options options = seekable_only();
             return open_source(pipe, &options);
         }},
        {"zeb_stream_open_callbacks", ZEB_ERROR_NOT_ZEB, "bytes of something else",
         [=] { return open_source(Source{Bytes(64, 'x')}, nullptr); }},
        {"zeb_stream_open_callbacks", ZEB_ERROR_CHANNELS, "9 channels",
         [=] { return open_source(Source{nine}, nullptr); }},
        {"zeb_stream_open_callbacks", ZEB_ERROR_MEMORY, "a block too small",
         [=] {
             SmallBlock small;
             return open_source(file, &small.options);
         }},
        // Reading them.
        {"zeb_stream_pass_length", ZEB_ERROR_SEEK, "a pipe",
         [=] {
             return on_stream(pipe, [](zeb_stream* s, Source*) {
                 uint64_t samples = 0;
                 return zeb_stream_pass_length(s, &samples);
             });
         }},
        {"zeb_stream_pass_length", ZEB_ERROR_READ, "a source that fails",
         [=] {
             return on_stream(fails_after_open, [](zeb_stream* s, Source*) {
                 uint64_t samples = 0;
                 return zeb_stream_pass_length(s, &samples);
             });
         }},
        {"zeb_stream_source_end", ZEB_ERROR_READ, "a pipe that fails",
         [=] {
             return on_stream(pipe_fails_after_open, [](zeb_stream* s, Source*) {
                 uint64_t end = 0;
                 return zeb_stream_source_end(s, &end);
             });
         }},
        {"zeb_stream_next_frame", ZEB_END, "past the last frame",
         [=] {
             return on_stream(file,
                              [](zeb_stream* s, Source*) { return next_frame_to_the_end(s); });
         }},
        {"zeb_stream_next_frame", ZEB_ERROR_READ, "a source that fails",
         [=] {
             // The first two calls give ZEB_OK and the third meets the fault, so the status is
             // that of a pass that had begun well.
             return on_stream(fails_at_the_last_frame,
                              [](zeb_stream* s, Source*) { return next_frame_to_the_end(s); });
         }},
        {"zeb_stream_read", ZEB_END, "past the last frame",
         [=] {
             return on_stream(pipe, [](zeb_stream* s, Source*) { return read_to_the_end(s); });
         }},
        {"zeb_stream_read", ZEB_ERROR_READ, "a pipe that fails",
         [=] {
             return on_stream(pipe_fails_after_open,
                              [](zeb_stream* s, Source*) { return read_to_the_end(s); });
         }},
        {"zeb_stream_seek", ZEB_ERROR_SEEK, "a pipe",
         [=] {
             return on_stream(pipe, [](zeb_stream* s, Source*) { return zeb_stream_seek(s, 1); });
         }},
        {"zeb_stream_seek_sample", ZEB_ERROR_SEEK, "a pipe",
         [=] {
             return on_stream(pipe,
                              [](zeb_stream* s, Source*) { return zeb_stream_seek_sample(s, 1); });
         }},
        {"zeb_stream_seek_sample", ZEB_ERROR_READ,
         "into the last slot of a source that fails there",
         [=] {
             return on_stream(fails_at_the_last_frame, [=](zeb_stream* s, Source*) {
                 return zeb_stream_seek_sample(s, last_slot + 1);
             });
         }},
        {"zeb_stream_decode_all", ZEB_ERROR_READ, "a source that fails",
         [=] {
             return on_stream(fails_at_the_last_frame, [](zeb_stream* s, Source*) {
                 return zeb_stream_decode_all(s, 1, take_all, nullptr);
             });
         }},
        {"zeb_stream_decode_all", ZEB_ERROR_WRITE, "a callback that refuses",
         [=] {
             return on_stream(file, [](zeb_stream* s, Source*) {
                 return zeb_stream_decode_all(s, 2, refuse, nullptr);
             });
         }},
        {"zeb_stream_decode_all", ZEB_ERROR_MEMORY, "no memory",
         [=] {
             // The stream is opened by on_stream while allocations still succeed, so the failure
             // belongs to the decode alone.
             return on_stream(file, [](zeb_stream* s, Source*) {
                 return with_allocations(
                     0, [s] { return zeb_stream_decode_all(s, 1, take_all, nullptr); });
             });
         }},
        // Encoding.
        {"zeb_encoder_open", ZEB_ERROR_SEEK, "a length to count and an output without seek",
         [=]() mutable { return on_encoder(&no_seek, ZEB_LEVEL_FAST, 0, 0, nullptr); }},
        {"zeb_encoder_open", ZEB_ERROR_WRITE, "a header that cannot be written",
         [=] {
             Sink sink = failing_writes(0);
             return on_encoder(&sink, ZEB_LEVEL_FAST, 0, 0, nullptr);
         }},
        {"zeb_encoder_open", ZEB_ERROR_MEMORY, "no memory",
         [=] {
             zeb_encoder* e = nullptr;
             // The call is passed as a template argument and not as a std::function, so wrapping
             // it takes no allocation of its own out of the budget.
             const zeb_status status = with_allocations(0, [&e] {
                 return zeb_encoder_open(CHANNELS, RATE, nullptr, nullptr, nullptr, &e);
             });
             zeb_encoder_close(e);
             return status;
         }},
        {"zeb_encoder_push", ZEB_ERROR_LENGTH, "more than announced",
         [=] { return on_encoder(nullptr, ZEB_LEVEL_FAST, 10, 11, nullptr); }},
        {"zeb_encoder_push", ZEB_ERROR_LIMIT, "more than a stream holds",
         [=] {
             // The first push of one sample is accepted, so the encoder is in good order when the
             // oversized count arrives.
             return on_encoder(nullptr, ZEB_LEVEL_FAST, 0, 1,
                               [](zeb_encoder* e, const int16_t* pcm) {
                                   // Refused before a sample is read: the count alone is too many.
                                   return zeb_encoder_push(e, pcm, UINT32_MAX);
                               });
         }},
        {"zeb_encoder_push", ZEB_ERROR_WRITE, "a frame that cannot be written",
         [=] {
             // The one write allowed goes to the header at the open, so it is the frame written
             // during the push that fails.
             Sink sink = failing_writes(1);
             return on_encoder(&sink, ZEB_LEVEL_FAST, 0, 0, pushes);
         }},
        {"zeb_encoder_push", ZEB_ERROR_STATE, "after finishing",
         [=] {
             return on_encoder(nullptr, ZEB_LEVEL_FAST, 0, 10,
                               [](zeb_encoder* e, const int16_t* pcm) {
                                   // The outcome of finishing is dropped on purpose; the row is
                                   // about the push that follows.
                                   zeb_encoder_finish(e);
                                   return zeb_encoder_push(e, pcm, 1);
                               });
         }},
        {"zeb_encoder_push", ZEB_ERROR_MEMORY, "a stream in memory that cannot grow",
         [=] {
             return on_encoder(nullptr, ZEB_LEVEL_FAST, 0, 0,
                               [](zeb_encoder* e, const int16_t* pcm) {
                                   // Opening the encoder was done before the budget was set to 0,
                                   // so what fails is the push, which has a whole frame to store.
                                   return with_allocations(0, [=] {
                                       return zeb_encoder_push(e, pcm, ZEB_FRAME_SAMPLES);
                                   });
                               });
         }},
        {"zeb_encoder_finish", ZEB_ERROR_LENGTH, "fewer than announced",
         [=] { return on_encoder(nullptr, ZEB_LEVEL_FAST, 10, 9, finishes); }},
        {"zeb_encoder_finish", ZEB_ERROR_WRITE, "a last frame that cannot be written",
         [=] {
             // Ten sample frames do not fill a frame, so the push writes nothing and the second
             // write, which fails, comes from finishing.
             Sink sink = failing_writes(1);
             return on_encoder(&sink, ZEB_LEVEL_FAST, 0, 10, finishes);
         }},
        {"zeb_encoder_finish", ZEB_ERROR_SEEK, "an output that fails to seek back",
         [=] {
             // The output still offers a seek function, so the open accepts a length left at 0.
             // The failure shows when finishing goes back to the header to fill in the count.
             Sink sink = to_file;
             sink.seek_fails = true;
             return on_encoder(&sink, ZEB_LEVEL_FAST, 0, 10, finishes);
         }},
        {"zeb_encoder_finish", ZEB_ERROR_MEMORY, "a stream in memory that cannot grow",
         [=] {
             return on_encoder(
                 nullptr, ZEB_LEVEL_DEFAULT, 0, 10, [](zeb_encoder* e, const int16_t*) {
                     // The ten samples pushed before are still waiting to be encoded, so finishing
                     // has a frame to store and finds no memory for it.
                     return with_allocations(0, [e] { return zeb_encoder_finish(e); });
                 });
         }},
        {"zeb_encoder_finish", ZEB_ERROR_STATE, "a second time",
         [=] {
             return on_encoder(nullptr, ZEB_LEVEL_FAST, 0, 10, [](zeb_encoder* e, const int16_t*) {
                 zeb_encoder_finish(e);
                 return zeb_encoder_finish(e);
             });
         }},
        // Frames.
        {"zeb_read_frame_header", ZEB_ERROR_FRAME, "fewer bytes than a frame header",
         [=] {
             // One byte less than a frame header takes, from an otherwise intact stream, so the
             // size alone is at fault.
             zeb_frame_header header;
             return zeb_read_frame_header(stream.data() + ZEB_HEADER_BYTES,
                                          ZEB_FRAME_HEADER_BYTES - 1, &header);
         }},
        {"zeb_probe", ZEB_ERROR_NOT_ZEB, "a damaged magic",
         [=] {
             Bytes damaged = stream;
             // Flips one bit in a copy; the captured stream is shared by the other cases of this
             // lambda's table and stays intact.
             damaged[0] ^= 1;
             zeb_info info;
             return zeb_probe(damaged.data(), damaged.size(), &info);
         }},
        {"zeb_probe", ZEB_ERROR_CHANNELS, "9 channels",
         [=] {
             zeb_info info;
             return zeb_probe(nine.data(), nine.size(), &info);
         }},
        {"zeb_decode_frame", ZEB_ERROR_FRAME, "a frame cut short",
         [=]() mutable {
             // Describes the stream correctly, so that the refusal comes from the 100 bytes, too
             // few for a full frame, and not from a mismatch of channels.
             const zeb_info info = {CHANNELS, RATE, 0};
             return zeb_decode_frame(&info, stream.data() + ZEB_HEADER_BYTES, 100, pcm.data(),
                                     nullptr, nullptr);
         }},
        {"zeb_decode_frames", ZEB_ERROR_FRAME, "a first frame cut short",
         [=]() mutable {
             // Two frames are asked for, but already the first one is incomplete. With nothing
             // decoded, the call has to report an error and not a shorter count.
             const zeb_info info = {CHANNELS, RATE, 0};
             return zeb_decode_frames(&info, stream.data() + ZEB_HEADER_BYTES, 100, 2, pcm.data(),
                                      nullptr, nullptr, nullptr);
         }},
        {"zeb_decode_frames", ZEB_ERROR_ARGUMENT, "no frames asked for",
         [=]() mutable {
             // The bytes and the description are in order here; the frame count of 0 is the sole
             // reason to refuse.
             const zeb_info info = {CHANNELS, RATE, 0};
             return zeb_decode_frames(&info, stream.data() + ZEB_HEADER_BYTES,
                                      stream.size() - ZEB_HEADER_BYTES, 0, pcm.data(), nullptr,
                                      nullptr, nullptr);
         }},
        {"zeb_encode_frame", ZEB_ERROR_ARGUMENT, "no sample frames",
         [=]() mutable {
             // One predictor per channel, each initialised before use, and an output of the
             // largest frame size. That leaves the sample count of 0 as the one bad argument.
             zeb_predictor predictors[CHANNELS];
             for (zeb_predictor& p : predictors)
                 zeb_predictor_init(&p);
             Bytes out(ZEB_MAX_FRAME_BYTES(CHANNELS));
             size_t bytes = 0;
             return zeb_encode_frame(ZEB_LEVEL_FAST, CHANNELS, RATE, pcm.data(), 0, predictors,
                                     out.data(), &bytes);
         }},
    };
}

} // namespace

// Runs each row by itself and compares the status it returns. The trace names the function and the
// condition, since the rows share this one expectation.
TEST(Statuses, EveryStatusAFunctionNamesIsProduced)
{
    for (const Row& row : rows()) {
        SCOPED_TRACE(testing::Message() << row.function << ", " << row.when);
        const zeb_status status = row.produce();
        EXPECT_EQ(status, row.status)
            << status_name(status) << " where " << status_name(row.status) << " was due";
    }
}

// Compares the header with the table in both directions, so neither a new status in a comment nor
// a new row can be added alone. It checks names; that the rows really give their statuses is the
// test above.
TEST(Statuses, TheTableAndTheHeaderNameTheSameStatuses)
{
    const std::map<std::string, Declared> declared = declared_functions();
    // Guards against a header that was not found or whose declarations the pattern no longer
    // matches: with too few functions, the loop below would have little or nothing to check and
    // would pass.
    ASSERT_GT(declared.size(), 25u) << "zeb.h not read from " << ZEB_PUBLIC_HEADER;
    std::map<std::string, std::set<std::string>> tabled;
    // Several rows may give the same function and status under different conditions; the set
    // merges them.
    for (const Row& row : rows())
        tabled[row.function].insert(status_name(row.status));
    for (const auto& [name, function] : declared) {
        SCOPED_TRACE(name);
        if (!function.returns_status) {
            EXPECT_TRUE(function.named.empty()) << "returns no status but its comment names some";
            EXPECT_FALSE(tabled.count(name)) << "returns no status but the table has it";
            continue;
        }
        // For a function without rows this adds an empty set. The name comes from the header, so
        // the last loop is not disturbed, and each status its comment names is then reported as
        // lacking a row.
        const std::set<std::string>& rows_of = tabled[name];
        for (const std::string& status : function.named)
            EXPECT_TRUE(rows_of.count(status))
                << "its comment names " << status << ", no row gives it";
        for (const std::string& status : rows_of)
            EXPECT_TRUE(function.named.count(status))
                << "a row gives " << status << ", its comment does not name it";
        // Every status function can fail beyond a bad argument, and says how.
        EXPECT_FALSE(function.named.empty()) << "its comment names no status";
    }
    // Catches rows whose function name is misspelt or has gone from the header; the loop above
    // walks the header's names and would not meet them.
    for (const auto& [name, statuses] : tabled)
        EXPECT_TRUE(declared.count(name)) << name << " is not in zeb.h";
}

namespace
{

// The statuses faults gave, per function, each with the first fault that
// gave it.
struct Seen {
    // Describes the fault being driven. The drivers must set it before the calls it applies to,
    // because it is copied into the record the moment a status turns up.
    std::string fault;
    std::map<std::string, std::map<zeb_status, std::string>> by_function;

    // Returns the status it was given, so a call can be recorded and tested in one expression, as
    // the loop conditions below do.
    zeb_status operator()(const char* function, zeb_status status)
    {
        // emplace does nothing when the status is already there, which is what keeps the first
        // fault and not the latest.
        by_function[function].emplace(status, fault);
        return status;
    }
};

// Every operation of a pass, each on a stream of its own, all they return
// seen.
void drive_stream(Source source, Seen& seen)
{
    // Shared by all operations below, with room for a full frame at the largest channel count.
    std::vector<int16_t> pcm(size_t{ZEB_FRAME_SAMPLES} * ZEB_MAX_CHANNELS);
    // Stops at the first status other than ZEB_OK, the end included, and after 20 calls at the
    // latest, so a faulty source cannot keep it going.
    const auto reads = [&](zeb_stream* s) {
        uint32_t got = 0;
        for (int i = 0; i < 20 && seen("zeb_stream_read",
                                       zeb_stream_read(s, pcm.data(), 3000, &got)) == ZEB_OK;
             ++i) {
        }
    };
    const auto frames = [&](zeb_stream* s) {
        uint32_t got = 0;
        for (int i = 0; i < 10 && seen("zeb_stream_next_frame",
                                       zeb_stream_next_frame(s, pcm.data(), &got)) == ZEB_OK;
             ++i) {
        }
    };
    // The sequences mix calls because a status can depend on what came before, such as a read
    // after a failed seek. Their results are recorded but do not stop a sequence.
    const std::vector<std::function<void(zeb_stream*)>> uses = {
        frames,
        reads,
        [&](zeb_stream* s) {
            seen("zeb_stream_seek", zeb_stream_seek(s, 1));
            reads(s);
            seen("zeb_stream_seek", zeb_stream_seek(s, 0));
            frames(s);
        },
        [&](zeb_stream* s) {
            // A position inside the third slot, then one in the first, and last one far beyond the
            // end of any stream used here. Each is followed by reading on, so the state a seek
            // leaves behind is exercised too.
            seen("zeb_stream_seek_sample", zeb_stream_seek_sample(s, 2 * ZEB_FRAME_SAMPLES + 100));
            reads(s);
            seen("zeb_stream_seek_sample", zeb_stream_seek_sample(s, 3));
            frames(s);
            seen("zeb_stream_seek_sample", zeb_stream_seek_sample(s, uint64_t{1} << 40));
            reads(s);
        },
        [&](zeb_stream* s) {
            uint64_t samples = 0;
            seen("zeb_stream_pass_length", zeb_stream_pass_length(s, &samples));
            reads(s);
        },
        [&](zeb_stream* s) {
            uint64_t end = 0;
            seen("zeb_stream_source_end", zeb_stream_source_end(s, &end));
            reads(s);
        },
        [&](zeb_stream* s) {
            seen("zeb_stream_decode_all", zeb_stream_decode_all(s, 1, take_all, nullptr));
        },
        [&](zeb_stream* s) {
            seen("zeb_stream_decode_all", zeb_stream_decode_all(s, 2, refuse, nullptr));
        },
        [&](zeb_stream* s) {
            // Starts the bulk decode in the middle of a pass, after a partial read and a seek to a
            // sample inside the first slot.
            uint32_t got = 0;
            seen("zeb_stream_read", zeb_stream_read(s, pcm.data(), 100, &got));
            seen("zeb_stream_seek_sample", zeb_stream_seek_sample(s, 7));
            seen("zeb_stream_decode_all", zeb_stream_decode_all(s, 2, take_all, nullptr));
        },
    };
    for (const auto& use : uses) {
        // A fresh copy starts again at byte 0 with its faults intact; the previous operation has
        // moved its own copy's position.
        Source fresh = source;
        zeb_stream* s = nullptr;
        // The same source would fail to open for the remaining operations as well, so there is
        // nothing more to drive.
        if (seen("zeb_stream_open_callbacks", fresh.open(&s)) != ZEB_OK)
            return;
        use(s);
        zeb_stream_close(s);
    }
}

// The streams the faults are aimed at, and the byte offsets worth aiming
// at in each: the probe's edges, the first frame's header and states,
// frame slots' edges, the end.
struct Target {
    std::string name;
    Bytes bytes;
};

std::vector<Target> targets()
{
    // The other targets vary what this one fixes: the announced length, the number of frames, the
    // channel count and whether the last frame is whole.
    const Bytes full = stream_of(2, 700);
    return {
        {"three frames", full},
        {"three frames, no length announced", without_length(full)},
        {"one short frame", stream_of(0, 700)},
        {"one channel, two full frames", stream_of(2, 0, 1)},
        {"cut inside its last frame", Bytes(full.begin(), full.end() - 100)},
    };
}

std::vector<size_t> offsets_in(const Bytes& bytes)
{
    // A set, because the offsets added below may coincide with these or with each other, and each
    // offset costs a whole round of operations.
    std::set<size_t> at = {0, 1, 7, 8, 9, 15, 16, 17, 24, 40, 41, 100};
    for (uint64_t k = 1; k <= 3; ++k)
        for (const int64_t d : {-1, 0, 1, 8}) {
            // For each of the first three slot edges: the byte before, the edge, the byte after
            // and one 8 bytes on. Edges beyond a shorter target are dropped at the end.
            const int64_t offset = static_cast<int64_t>(ZEB_FRAME_OFFSET(CHANNELS, k)) + d;
            if (offset >= 0)
                at.insert(static_cast<size_t>(offset));
        }
    at.insert(bytes.size() - 1);
    // The length itself is a useful offset: a cut there leaves the stream whole, and a read
    // failing there hits a source that would otherwise have reported its end.
    at.insert(bytes.size());
    std::vector<size_t> inside;
    for (const size_t offset : at)
        if (offset <= bytes.size())
            inside.push_back(offset);
    return inside;
}

// A target's bytes as every kind of source, with every fault of a source.
void drive_sources(const Target& target, Seen& seen)
{
    // The three kinds differ in which callbacks they offer. Each goes through the same faults,
    // since the library may take another path when it cannot seek or does not know the size.
    struct Kind {
        const char* name;
        bool seekable, has_size;
    };
    for (const Kind kind : {Kind{"file", true, true}, Kind{"seekable, no size", true, false},
                            Kind{"pipe", false, false}}) {
        Source plain{target.bytes};
        plain.seekable = kind.seekable;
        plain.has_size = kind.has_size;
        const std::string where = target.name + " as a " + kind.name;
        const auto drive = [&](const std::string& fault, const Source& source) {
            // Sets the description before any call is made, so that the statuses of this round are
            // recorded under the right fault.
            seen.fault = where + ", " + fault;
            drive_stream(source, seen);
        };
        drive("no fault", plain);
        for (const size_t offset : offsets_in(target.bytes)) {
            Source failing = plain;
            failing.fail_from = static_cast<int64_t>(offset);
            drive("reads failing from byte " + std::to_string(offset), failing);
            Source cut = plain;
            // Shortens the data, so the source ends early without reporting an error, unlike the
            // failing one above, which returns -1 at the same byte.
            cut.bytes.resize(offset);
            drive("cut at byte " + std::to_string(offset), cut);
            // The offset equal to the size has no byte behind it to damage.
            if (offset < target.bytes.size()) {
                Source damaged = plain;
                damaged.bytes[offset] ^= 0xFF;
                drive("byte " + std::to_string(offset) + " damaged", damaged);
            }
        }
        Source overreading = plain;
        overreading.overreads = true;
        drive("a read that overreads", overreading);
        // A pipe offers neither seek nor size, so the faults below could not show on it.
        if (!kind.seekable)
            continue;
        Source seek_fails = plain;
        seek_fails.seek_fails = true;
        drive("seeks failing", seek_fails);
        // Negative sizes, none at all, less than a stream needs, one byte short of the truth, well
        // past it and the largest value there is, where adding anything would overflow.
        for (const int64_t size : {int64_t{-5}, int64_t{-1}, int64_t{0}, int64_t{10},
                                   static_cast<int64_t>(target.bytes.size()) - 1,
                                   static_cast<int64_t>(target.bytes.size()) + 1000, INT64_MAX}) {
            Source lying = plain;
            // Needed for the kind without a size, whose callbacks would otherwise leave the lying
            // function out.
            lying.has_size = true;
            lying.size_says = size;
            drive("a size of " + std::to_string(size), lying);
        }
    }
}

// The opens of a path, a descriptor and memory on a target's bytes cut and
// damaged.
void drive_opens(const Target& target, Seen& seen)
{
    // Puts the same bytes through all three opens, so the ways in are compared on equal faults.
    // The file is rewritten under one name each time.
    const auto open_all = [&](const Bytes& bytes, const std::string& fault) {
        seen.fault = target.name + ", " + fault;
        zeb_stream* s = nullptr;
        seen("zeb_stream_open_memory",
             zeb_stream_open_memory(bytes.data(), bytes.size(), nullptr, &s));
        zeb_stream_close(s);
        const std::string path = scratch().file("target", bytes);
        // Cleared before each open, so that a failed one cannot leave the stream closed just above
        // to be closed a second time.
        s = nullptr;
        seen("zeb_stream_open_path", zeb_stream_open_path(path.c_str(), nullptr, &s));
        zeb_stream_close(s);
        const int fd = open(path.c_str(), O_RDONLY);
        s = nullptr;
        seen("zeb_stream_open_fd", zeb_stream_open_fd(fd, nullptr, &s));
        zeb_stream_close(s);
        close(fd);
    };
    open_all(target.bytes, "no fault");
    for (const size_t offset : offsets_in(target.bytes)) {
        open_all(Bytes(target.bytes.begin(), target.bytes.begin() + static_cast<ptrdiff_t>(offset)),
                 "cut at byte " + std::to_string(offset));
        if (offset < target.bytes.size()) {
            Bytes damaged = target.bytes;
            damaged[offset] ^= 0xFF;
            open_all(damaged, "byte " + std::to_string(offset) + " damaged");
        }
    }
}

// The frame functions on a stream's first bytes cut and damaged.
void drive_frames(const Bytes& stream, Seen& seen)
{
    // Room for one frame at the largest channel count, which is equally room for ZEB_MAX_CHANNELS
    // / CHANNELS frames of two channels, the count asked of zeb_decode_frames on the damaged
    // streams below.
    std::vector<int16_t> pcm(size_t{ZEB_FRAME_SAMPLES} * ZEB_MAX_CHANNELS);
    const uint8_t* frame = stream.data() + ZEB_HEADER_BYTES;
    const size_t frame_size = stream.size() - ZEB_HEADER_BYTES;
    // The probe and the frame header get each size from 0 to 40 bytes. The decoders get four times
    // as much, 0 to 160 in steps of 4, to reach further into the frame.
    for (size_t size = 0; size <= 40; ++size) {
        seen.fault = "cut to " + std::to_string(size) + " bytes";
        zeb_info info;
        seen("zeb_probe", zeb_probe(stream.data(), size, &info));
        zeb_frame_header header;
        seen("zeb_read_frame_header", zeb_read_frame_header(frame, size, &header));
        // The stream has two channels, so 1 and 3 are descriptions that the frame contradicts.
        for (const uint32_t channels : {1u, CHANNELS, 3u}) {
            const zeb_info as = {channels, RATE, 0};
            seen("zeb_decode_frame",
                 zeb_decode_frame(&as, frame, size * 4, pcm.data(), nullptr, nullptr));
            seen("zeb_decode_frames",
                 zeb_decode_frames(&as, frame, size * 4, 2, pcm.data(), nullptr, nullptr, nullptr));
        }
    }
    // Covers the stream header and the start of the first frame byte by byte. Each damaged copy
    // keeps its full length, so a refusal comes from the contents.
    for (size_t offset = 0; offset < 64; ++offset) {
        seen.fault = "byte " + std::to_string(offset) + " damaged";
        Bytes damaged = stream;
        damaged[offset] ^= 0xFF;
        zeb_info info;
        seen("zeb_probe", zeb_probe(damaged.data(), damaged.size(), &info));
        const zeb_info as = {CHANNELS, RATE, 0};
        seen("zeb_decode_frame", zeb_decode_frame(&as, damaged.data() + ZEB_HEADER_BYTES,
                                                  frame_size, pcm.data(), nullptr, nullptr));
        // The whole stream's frames, damaged anywhere in the first ones.
        seen("zeb_decode_frames",
             zeb_decode_frames(&as, damaged.data() + ZEB_HEADER_BYTES, frame_size,
                               ZEB_MAX_CHANNELS / CHANNELS, pcm.data(), nullptr, nullptr, nullptr));
    }
    const std::vector<int16_t> input = make_signal(Signal::FullScaleSquare, ZEB_FRAME_SAMPLES, 8);
    Bytes out(ZEB_MAX_FRAME_BYTES(8));
    for (const int level : {0, 1, 2})
        for (const uint32_t count :
             {0u, 1u, 19u, uint32_t{ZEB_FRAME_SAMPLES}, uint32_t{ZEB_FRAME_SAMPLES + 1}}) {
            // The counts include both sides of the valid range. For one sample frame more than a
            // frame holds, input has no data, so the call must refuse before reading.
            seen.fault = "encoding " + std::to_string(count) + " sample frames";
            // Initialised again for each run, so that no run starts from what an earlier one left
            // in them.
            zeb_predictor predictors[8];
            for (zeb_predictor& p : predictors)
                zeb_predictor_init(&p);
            size_t bytes = 0;
            seen("zeb_encode_frame",
                 zeb_encode_frame(static_cast<zeb_level>(level), 8, ZEB_MAX_SAMPLE_RATE,
                                  input.data(), count, predictors, out.data(), &bytes));
        }
}

// An encoder through its whole life on every output, length and fault.
void drive_encoders(Seen& seen)
{
    const std::vector<int16_t> pcm = make_signal(Signal::Music, 3 * ZEB_FRAME_SAMPLES, CHANNELS);
    const size_t total = 3 * ZEB_FRAME_SAMPLES;
    // memory decides whether the encoder is given an output at all; the sink is then unused.
    struct Output {
        std::string name;
        bool memory;
        Sink sink;
    };
    std::vector<Output> outputs = {{"memory", true, {}}, {"a file", false, {}}};
    Sink no_seek;
    no_seek.seekable = false;
    outputs.push_back({"an output without seek", false, no_seek});
    Sink seek_fails;
    seek_fails.seek_fails = true;
    outputs.push_back({"an output that fails to seek", false, seek_fails});
    // Each further write allowed moves the failure one step on, from the header at the open
    // towards the last writes of finishing.
    for (long k = 0; k < 5; ++k) {
        Sink failing;
        failing.writes_left = k;
        outputs.push_back({"writes failing after " + std::to_string(k), false, failing});
    }
    // The lengths stand for one left to be counted, the exact one, one declared unknown, one too
    // large, which shows at finish, and 100, which the first push of 1000 exceeds. Each output is
    // copied, so its bytes and remaining writes start fresh.
    for (const zeb_level level : {ZEB_LEVEL_FAST, ZEB_LEVEL_DEFAULT})
        for (const uint32_t length :
             {0u, uint32_t{total}, ZEB_LENGTH_UNKNOWN, uint32_t{total} + 1, 100u})
            for (Output output : outputs) {
                seen.fault = output.name + ", level " + std::to_string(level) + ", length " +
                             std::to_string(length);
                const zeb_output out = output.sink.output();
                zeb_encoder* e = nullptr;
                if (seen("zeb_encoder_open",
                         zeb_encoder_open(CHANNELS, RATE, encoder_options(level, 2, length, 2),
                                          output.memory ? nullptr : &out, &output.sink, &e)) !=
                    ZEB_OK)
                    continue;
                // The calls go on whatever the earlier ones returned, to record what an encoder
                // answers once it has failed. The two pushes add up to total, and the second
                // starts where the first left off.
                seen("zeb_encoder_push", zeb_encoder_push(e, pcm.data(), 1000));
                seen("zeb_encoder_push",
                     zeb_encoder_push(e, pcm.data() + 1000 * CHANNELS, total - 1000));
                seen("zeb_encoder_finish", zeb_encoder_finish(e));
                // A push and a second finish after the end, which record what a finished encoder
                // answers.
                seen("zeb_encoder_push", zeb_encoder_push(e, pcm.data(), 1));
                seen("zeb_encoder_finish", zeb_encoder_finish(e));
                zeb_encoder_close(e);
            }
}

// Allocations failing at every point of an encoder's life and of a bulk
// decode. Nothing here may allocate while they fail, so the statuses wait
// in place until the allocations succeed again.
void drive_allocations(Seen& seen)
{
    const std::vector<int16_t> pcm = make_signal(Signal::Music, 3 * ZEB_FRAME_SAMPLES, CHANNELS);
    // A batch of two frames in the push, the rest at finish.
    const size_t total = 2 * ZEB_FRAME_SAMPLES + 10;
    for (const zeb_level level : {ZEB_LEVEL_FAST, ZEB_LEVEL_DEFAULT})
        for (const bool memory : {true, false})
            for (long succeed = 0; succeed < 1000; ++succeed) {
                Sink sink;
                sink.bytes.reserve(1 << 20); // its writes take no allocation
                const zeb_output out = sink.output();
                zeb_encoder* e = nullptr;
                // A plain array on the stack. Recording straight into seen would allocate map
                // nodes while allocations fail.
                zeb_status got[4] = {ZEB_OK, ZEB_OK, ZEB_OK, ZEB_OK};
                allocations_left.store(succeed);
                got[0] = zeb_encoder_open(CHANNELS, RATE, encoder_options(level, 2, 0, 2),
                                          memory ? nullptr : &out, &sink, &e);
                if (got[0] == ZEB_OK) {
                    // The first push is exactly two full frames, and the ten sample frames of the
                    // second stay behind for finishing to encode.
                    got[1] = zeb_encoder_push(e, pcm.data(), total - 10);
                    got[2] = zeb_encoder_push(e, pcm.data(), 10);
                    got[3] = zeb_encoder_finish(e);
                }
                // A budget above 0 at the end proves that no allocation was refused. Exactly 0
                // leaves it open, so the loop goes one round further: if a run needs 5, a budget
                // of 5 ends at 0 and 6 ends at 1. The exchange also lets allocations succeed
                // again.
                const bool none_failed = allocations_left.exchange(-1) > 0;
                zeb_encoder_close(e);
                seen.fault = std::to_string(succeed) + " allocations, then none; level " +
                             std::to_string(level) + (memory ? ", in memory" : ", to an output");
                seen("zeb_encoder_open", got[0]);
                seen("zeb_encoder_push", got[1]);
                seen("zeb_encoder_push", got[2]);
                seen("zeb_encoder_finish", got[3]);
                // Allocations enough for the whole of it: no later point to fail at.
                if (none_failed) {
                    // With no allocation refused, this output has no other fault, so all four
                    // calls must have succeeded.
                    EXPECT_TRUE(std::all_of(got, got + 4, [](zeb_status g) { return g == ZEB_OK; }))
                        << seen.fault;
                    break;
                }
                // Fails in the last round of the loop, which is reached when even a budget of 999
                // was used up, so the search cannot end without having seen a clean run.
                EXPECT_LT(succeed, 999) << seen.fault << ": always short of memory";
            }
    const Bytes stream = stream_of(2, 700);
    for (const uint32_t threads : {1u, 2u, 4u})
        for (long succeed = 0; succeed < 1000; ++succeed) {
            zeb_stream* s = nullptr;
            if (zeb_stream_open_memory(stream.data(), stream.size(), nullptr, &s) != ZEB_OK)
                continue;
            // Set after the open, so the budget counts the allocations of the bulk decode alone.
            // With more threads, which of them meets the failure may vary from run to run.
            allocations_left.store(succeed);
            const zeb_status got = zeb_stream_decode_all(s, threads, take_all, nullptr);
            const bool none_failed = allocations_left.exchange(-1) > 0;
            zeb_stream_close(s);
            seen.fault = std::to_string(succeed) + " allocations, then none; " +
                         std::to_string(threads) + " threads";
            seen("zeb_stream_decode_all", got);
            if (none_failed) {
                EXPECT_EQ(got, ZEB_OK) << seen.fault;
                break;
            }
            EXPECT_LT(succeed, 999) << seen.fault << ": always short of memory";
        }
}

} // namespace

// Collects statuses from all the drivers first and judges them afterwards against the header. The
// last loop then demands more than one distinct status from each function listed, so a driver that
// stopped reaching a function would be noticed.
TEST(Statuses, FaultsGiveNoStatusAFunctionDoesNotName)
{
    Seen seen;
    for (const Target& target : targets()) {
        drive_sources(target, seen);
        drive_opens(target, seen);
    }
    drive_frames(stream_of(2, 700), seen);
    drive_encoders(seen);
    drive_allocations(seen);

    const std::map<std::string, Declared> declared = declared_functions();
    for (const auto& [function, statuses] : seen.by_function) {
        SCOPED_TRACE(function);
        // Must stop the test when it fails, because at() on the next line would throw for a
        // function the header does not declare.
        ASSERT_TRUE(declared.count(function));
        std::set<std::string> allowed = declared.at(function).named;
        // These two are allowed for every function, so a header comment need not name them.
        allowed.insert({"ZEB_OK", "ZEB_ERROR_ARGUMENT"});
        for (const auto& [status, fault] : statuses)
            EXPECT_TRUE(allowed.count(status_name(status)))
                << status_name(status) << " from " << fault << ", not named in its comment";
    }
    // The faults reach every function that reads, writes or allocates.
    for (const char* function :
         {"zeb_stream_open_callbacks", "zeb_stream_open_path", "zeb_stream_open_fd",
          "zeb_stream_open_memory", "zeb_stream_read", "zeb_stream_next_frame", "zeb_stream_seek",
          "zeb_stream_seek_sample", "zeb_stream_pass_length", "zeb_stream_source_end",
          "zeb_stream_decode_all", "zeb_encoder_open", "zeb_encoder_push", "zeb_encoder_finish",
          "zeb_probe", "zeb_read_frame_header", "zeb_decode_frame", "zeb_decode_frames",
          "zeb_encode_frame"})
        EXPECT_GT(seen.by_function[function].size(), 1u) << function << " met no fault";
}
