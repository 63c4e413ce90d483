// zebtool encode: any file libsndfile reads to a ZEB stream.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sndfile.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/batch.h"
#include "tools/commands.h"
#include "tools/messages.h"
#include "tools/options.h"
#include "tools/output_file.h"
#include "tools/pcm_sink.h"
#include "tools/progress.h"
#include "zeb/zeb.h"

const char* const ENCODE_USAGE = "usage: zebtool encode [OPTIONS] IN OUT.zeb\n"
                                 "       zebtool encode [OPTIONS] --output-dir DIR IN...\n";

namespace
{

const char* const ENCODE_HELP =
    "Reads IN, any audio file libsndfile can read (WAV, FLAC, Ogg Vorbis,\n"
    "AIFF, ...), and writes it as the ZEB stream OUT.zeb at the file's own\n"
    "sample rate and channel count. Samples are rounded to 16 bits, values\n"
    "beyond full scale are saturated. An OUT whose extension is not .zeb is\n"
    "refused unless --type zeb is given; a name without one is taken as it is.\n"
    "\n"
    "Three levels of search, measured against the plain search (every scale\n"
    "factor of every slice, the nearest code for each sample) on twelve real\n"
    "recordings (music, speech, sound effects, a six-channel mix):\n"
    "  --fast     exactly the plain search's bytes, 5 to 8 times quicker\n"
    "             than trying everything (about 300x real time for stereo\n"
    "             44.1 kHz); frames follow each other, so on one core\n"
    "  (default)  +2.4 dB on average, +1.6 dB at the least; about 11x real\n"
    "             time per core, and frames run side by side on every core\n"
    "  --best     +2.5 dB on average, +1.6 dB at the least; about 8x real\n"
    "             time per core (two thirds of the default's speed)\n"
    "The gains depend on the material: on synthetic speech the default gains\n"
    "about 5 dB, on a noisy mix about 1 dB.\n"
    "The default and --best never code a frame's channel worse than the\n"
    "plain search would from the same start, and their bytes are the same\n"
    "for any number of threads.\n"
    "\n"
    "Limits: 1 to 8 channels, a sample rate of at most 16777215 Hz, and at\n"
    "most 4294967295 samples per channel.\n"
    "\n"
    "IN may be '-', standard input (from a pipe libsndfile reads only some\n"
    "formats: WAV, AIFF, AU and Ogg, not FLAC), and OUT.zeb '-', standard\n"
    "output. An input file that shrinks while it is read is an error.\n"
    "A stream holds no tags: those IN carries are named in a one-line\n"
    "warning. With --output-dir DIR every operand is an input, written as\n"
    "DIR/NAME.zeb; the files are encoded side by side on every core, one that\n"
    "fails stops no other, and a last line counts them.\n";

// Whether the file at `fd` starts as a ZEB stream does: a likely mix-up of
// the commands, worth a better word than libsndfile's.
bool is_a_stream(int fd)
{
    uint8_t bytes[ZEB_PROBE_BYTES];
    const ssize_t got = pread(fd, bytes, sizeof bytes, 0);
    zeb_info info{};
    return got > 0 && zeb_probe(bytes, static_cast<size_t>(got), &info) != ZEB_ERROR_NOT_ZEB;
}

// An output name whose extension names another format would be taken for
// it; a name without one (a device, a pipe, '-') says nothing, and
// --type zeb keeps any name.
bool names_a_stream(const std::string& path, std::string* why)
{
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || strcasecmp(name.c_str() + dot, ".zeb") == 0)
        return true;
    *why = "cannot write: encode writes ZEB streams, not what '" + name.substr(dot) +
           "' names; name it .zeb, or --type zeb keeps the name";
    return false;
}

// Opens the input ourselves first, so a missing or unreadable file gets the
// system's reason rather than libsndfile's wording of it. "-" is standard
// input; a folder is refused before open, which on a FIFO waits for its
// writer.
SNDFILE* open_input(const std::string& path, SF_INFO* info, int* input_fd, std::string* why)
{
    struct stat st {
    };
    if (path != "-" && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *why = "cannot read: " + errno_text(EISDIR);
        return nullptr;
    }
    const int fd = path == "-" ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        *why = "cannot open: " + errno_text(errno);
        return nullptr;
    }
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        *why = "cannot read: " + errno_text(EISDIR);
        close(fd);
        return nullptr;
    }
    // Looked at before libsndfile, which may close the descriptor of a
    // file it refuses.
    if (S_ISREG(st.st_mode) && is_a_stream(fd)) {
        *why = "is a ZEB stream already; zebtool decode converts it";
        close(fd);
        return nullptr;
    }
    *info = SF_INFO{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, info, SF_FALSE);
    if (!file) {
        *why = "unsupported file: " + one_line(sf_strerror(nullptr));
        // Some formats need to seek: FLAC, for one, is refused from a pipe.
        if (!S_ISREG(st.st_mode))
            *why += "; from a pipe only some formats can be read, WAV, AIFF and Ogg among them";
        close(fd);
        return nullptr;
    }
    *input_fd = fd;
    return file;
}

// The names of the tags a file carries; a stream has no room for any.
std::string tag_names(SNDFILE* file)
{
    static const std::pair<int, const char*> TAGS[] = {
        {SF_STR_TITLE, "title"},       {SF_STR_ARTIST, "artist"},
        {SF_STR_ALBUM, "album"},       {SF_STR_TRACKNUMBER, "track"},
        {SF_STR_DATE, "date"},         {SF_STR_GENRE, "genre"},
        {SF_STR_COMMENT, "comment"},   {SF_STR_COPYRIGHT, "copyright"},
        {SF_STR_SOFTWARE, "software"}, {SF_STR_LICENSE, "license"},
    };
    std::string names;
    for (const auto& [tag, name] : TAGS) {
        const char* value = sf_get_string(file, tag);
        if (!value || !*value)
            continue;
        names += names.empty() ? "" : ", ";
        names += name;
    }
    return names;
}

// Where the encoder's bytes go. Its header holds the sample count, which
// the encoder writes again at the end when it was not known up front: on an
// output that can seek, that is the output itself; on one that cannot (a
// pipe), the stream is made in an unnamed temporary file and copied over
// once complete, unless the input announced its length and the header can
// go out first.
struct StreamOut {
    int fd;        // where the encoder writes: the output or the spill file
    int output_fd; // the output
    bool spilled;  // fd is a temporary file, copied to output_fd at the end
    int write_errno;
};

bool input_is_file(int fd)
{
    struct stat st {
    };
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A regular file's size, or -1 for anything else.
int64_t file_size(int fd)
{
    struct stat st {
    };
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

bool input_shrunk(int fd, int64_t size_at_open)
{
    const int64_t now = file_size(fd);
    return size_at_open >= 0 && now >= 0 && now < size_at_open;
}

bool output_can_seek(int fd)
{
    struct stat st {
    };
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) == 0;
}

int stream_write(void* user, const void* bytes, size_t size)
{
    StreamOut* out = static_cast<StreamOut*>(user);
    if (write_all(out->fd, static_cast<const uint8_t*>(bytes), size))
        return 0;
    out->write_errno = errno;
    return -1;
}

int stream_seek(void* user, uint64_t offset)
{
    StreamOut* out = static_cast<StreamOut*>(user);
    if (lseek(out->fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset))
        return 0;
    out->write_errno = errno;
    return -1;
}

// Copies the spill file, complete, to the output.
bool copy_spilled(StreamOut* out)
{
    if (lseek(out->fd, 0, SEEK_SET) != 0)
        return false;
    uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(out->fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        if (!write_all(out->output_fd, buffer, static_cast<size_t>(got)))
            return false;
    }
}

// Reads up to `frames` sample frames, fewer only at the end of the input:
// every ZEB frame but the last must hold exactly ZEB_FRAME_SAMPLES, so a
// short read from a pipe must not end a frame early. Returns -1 on a read
// error.
sf_count_t readf(SNDFILE* input, double* block, sf_count_t frames)
{
    return sf_readf_double(input, block, frames);
}

sf_count_t readf(SNDFILE* input, int16_t* block, sf_count_t frames)
{
    return sf_readf_short(input, block, frames);
}

template <typename Sample>
sf_count_t read_block(SNDFILE* input, Sample* block, uint32_t channels, sf_count_t frames)
{
    sf_count_t done = 0;
    while (done < frames) {
        const sf_count_t got = readf(input, block + done * channels, frames - done);
        if (got < 0 || sf_error(input) != SF_ERR_NO_ERROR)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// Sample frames read and handed to the encoder at a time: the encoder
// keeps its own batch for its threads, so this is sized for the progress
// bar and the cache, whatever -j says.
constexpr uint32_t READ_FRAMES = 8 * ZEB_FRAME_SAMPLES;

struct EncodeRun {
    zeb_encoder* encoder;
    SNDFILE* input;
    int input_fd;
    OutputFile output;
    StreamOut stream;
    Progress progress;
};

void close_input(EncodeRun* run)
{
    if (run->input)
        sf_close(run->input);
    run->input = nullptr;
    if (run->input_fd >= 0)
        close(run->input_fd);
    run->input_fd = -1;
}

void end_run(EncodeRun* run)
{
    zeb_encoder_close(run->encoder);
    run->encoder = nullptr;
    if (run->stream.spilled && run->stream.fd >= 0)
        close(run->stream.fd);
    run->stream.fd = -1;
    run->stream.spilled = false;
    close_input(run);
}

int encode_fail(EncodeRun* run, const std::string& what, const std::string& why)
{
    progress_finish(&run->progress);
    output_file_discard(&run->output);
    end_run(run);
    return tool_error(what, why);
}

zeb_level level_of(const ToolOptions& options)
{
    return options.fast ? ZEB_LEVEL_FAST : options.best ? ZEB_LEVEL_BEST : ZEB_LEVEL_DEFAULT;
}

// Reads what is left of the input, to count it.
uint64_t count_rest(SNDFILE* input, int16_t* block, uint32_t channels)
{
    uint64_t rest = 0;
    for (sf_count_t got; (got = read_block(input, block, channels, READ_FRAMES)) > 0;)
        rest += static_cast<uint64_t>(got);
    return rest;
}

} // namespace

int encode_file(const std::string& in_path, const std::string& out_path, const ToolOptions& options)
{
    SF_INFO sf_info{};
    std::string why;
    EncodeRun run{};
    run.output.output_fd = -1;
    run.input_fd = -1;
    run.stream.fd = -1;
    run.input = open_input(in_path, &sf_info, &run.input_fd, &why);
    if (!run.input)
        return tool_error(in_path, why);
    const int64_t input_size = file_size(run.input_fd);
    const std::string tags = tag_names(run.input);
    if (!tags.empty())
        tool_warning(in_path, "its tags (" + tags + ") are left out; a stream holds none");

    if (sf_info.channels < 1 || sf_info.channels > ZEB_MAX_CHANNELS)
        return encode_fail(&run, in_path,
                           std::to_string(sf_info.channels) + " channels; at most " +
                               std::to_string(ZEB_MAX_CHANNELS) + " are supported");
    if (sf_info.samplerate < 1 || sf_info.samplerate > ZEB_MAX_SAMPLE_RATE)
        return encode_fail(&run, in_path,
                           "sample rate " + std::to_string(sf_info.samplerate) + " Hz; at most " +
                               std::to_string(ZEB_MAX_SAMPLE_RATE) + " Hz fits in 24 bits");
    // SF_COUNT_MAX is libsndfile's "length unknown" (a pipe whose header
    // does not say); the count is then taken from the data.
    const bool length_known = sf_info.frames != SF_COUNT_MAX;
    if (length_known && sf_info.frames > static_cast<sf_count_t>(UINT32_MAX))
        return encode_fail(&run, in_path,
                           std::to_string(sf_info.frames) +
                               " samples per channel; at most 4294967295 fit in a stream");

    if (!output_file_open(&run.output, out_path, {in_path.c_str(), options.force}, &why))
        return encode_fail(&run, out_path, why);
    if (options.type.empty() && !names_a_stream(out_path, &why))
        return encode_fail(&run, out_path, why);
    run.stream.output_fd = run.output.output_fd;
    run.stream.fd = run.stream.output_fd;
    // A length announced by a file is what libsndfile found in it; one
    // from a pipe is whatever the writer put there before it knew (sox
    // writes a guess), so only the former may go out before the end.
    const uint64_t announced = length_known ? static_cast<uint64_t>(sf_info.frames) : 0;
    const bool seekable = output_can_seek(run.stream.output_fd);
    const bool header_first = !seekable && announced > 0 && input_is_file(run.input_fd);
    if (!seekable && !header_first) {
        run.stream.fd = unnamed_temporary(&why);
        if (run.stream.fd < 0)
            return encode_fail(&run, out_path, why);
        run.stream.spilled = true;
    }

    const uint32_t channels = static_cast<uint32_t>(sf_info.channels);
    const uint32_t rate = static_cast<uint32_t>(sf_info.samplerate);
    // Frames coded on their own run side by side, a batch of a few per
    // thread at a time: nothing waits on the first bytes here, and the
    // bytes are the same for any number of threads or any batch.
    const zeb_output output{sizeof(zeb_output), stream_write, stream_seek};
    zeb_encoder_options encoding;
    zeb_encoder_options_init(&encoding);
    encoding.level = level_of(options);
    encoding.threads = thread_count(options);
    encoding.samples_per_channel = header_first ? static_cast<uint32_t>(announced) : 0;
    encoding.max_pending_frames = ZEB_DEFAULT_PENDING_FRAMES * zeb_thread_count(encoding.threads);
    const zeb_status opened =
        zeb_encoder_open(channels, rate, &encoding, &output, &run.stream, &run.encoder);
    if (opened == ZEB_ERROR_WRITE)
        return encode_fail(&run, out_path, "cannot write: " + errno_text(run.stream.write_errno));
    if (opened != ZEB_OK)
        return encode_fail(&run, out_path, zeb_status_text(opened));

    // 16-bit input is read as it is: libsndfile's doubles of it are x / 32768,
    // which zeb_sample_from_float takes back to x exactly, so the round
    // trip through floats would only cost time.
    const bool integer_input = (sf_info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    std::vector<double> block(integer_input ? 0 : size_t{READ_FRAMES} * channels);
    std::vector<int16_t> pcm(size_t{READ_FRAMES} * channels);
    run.progress = progress_start("encoding", announced, 1.0 / rate, !options.quiet);
    uint64_t total = 0;
    zeb_status status = ZEB_OK;
    for (;;) {
        const sf_count_t got = integer_input
                                   ? read_block(run.input, pcm.data(), channels, READ_FRAMES)
                                   : read_block(run.input, block.data(), channels, READ_FRAMES);
        if (got < 0)
            return encode_fail(&run, in_path,
                               std::string("cannot read: ") + sf_strerror(run.input));
        if (got == 0)
            break;
        total += static_cast<uint64_t>(got);
        if (total > UINT32_MAX)
            return encode_fail(&run, in_path,
                               "more than 4294967295 samples per channel do not fit in a stream");
        if (!integer_input) {
            const size_t values = static_cast<size_t>(got) * channels;
            for (size_t i = 0; i < values; ++i)
                pcm[i] = zeb_sample_from_float(block[i]);
        }
        status = zeb_encoder_push(run.encoder, pcm.data(), static_cast<size_t>(got));
        if (status != ZEB_OK)
            break;
        progress_update(&run.progress, total);
    }
    // A file cut while it was read ends where the cut is, which would pass
    // for its real end.
    if (input_shrunk(run.input_fd, input_size))
        return encode_fail(&run, in_path, "cannot read: the input changed while it was read");
    if (status == ZEB_OK && total == 0)
        return encode_fail(&run, in_path, "no samples; a stream holds at least one");
    if (status == ZEB_OK)
        status = zeb_encoder_finish(run.encoder);
    // More or fewer samples than a header already sent announced: counted
    // to the end, so the message tells what the input held.
    if (status == ZEB_ERROR_LENGTH) {
        total += count_rest(run.input, pcm.data(), channels);
        return encode_fail(&run, in_path,
                           "held " + std::to_string(total) + " samples per channel, not the " +
                               std::to_string(announced) +
                               " it announced, which the output already has");
    }
    if (status == ZEB_ERROR_WRITE || status == ZEB_ERROR_SEEK)
        return encode_fail(&run, out_path, "cannot write: " + errno_text(run.stream.write_errno));
    if (status == ZEB_ERROR_LIMIT)
        return encode_fail(&run, in_path, "the encoder refused a frame");
    if (status != ZEB_OK)
        return encode_fail(&run, out_path, zeb_status_text(status));
    if (run.stream.spilled && !copy_spilled(&run.stream))
        return encode_fail(&run, out_path, "cannot write: " + errno_text(errno));
    end_run(&run);
    if (!output_file_commit(&run.output, &why))
        return encode_fail(&run, out_path, why);
    progress_finish(&run.progress);
    return EXIT_OK;
}

int encode_command(int argc, char** argv)
{
    ToolOptions options;
    int status = EXIT_OK;
    if (!parse_options(COMMAND_ENCODE, argc, argv, ENCODE_USAGE, ENCODE_HELP, &options, &status))
        return status;
    if (!options.type.empty() && strcasecmp(options.type.c_str(), "zeb") != 0)
        return tool_usage_error("--type " + options.type + ": encode writes only zeb",
                                ENCODE_USAGE);
    if (options.output_dir.empty()) {
        if (!expect_operands(options, 2, ENCODE_USAGE, &status))
            return status;
        return encode_file(options.operands[0], options.operands[1], options);
    }
    if (options.operands.empty())
        return tool_usage_error("missing operand", ENCODE_USAGE);
    std::string why;
    if (!batch_folder_usable(options.output_dir, &why))
        return tool_error(options.output_dir, why);
    size_t failed = 0;
    const std::vector<BatchItem> items =
        batch_items(options.operands, options.output_dir, ".zeb", &failed);
    return run_batch(items, failed, options, "encoded", "encoding", encode_file);
}
