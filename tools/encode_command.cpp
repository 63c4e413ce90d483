// zebtool encode: any file libsndfile reads to a ZEB stream.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sndfile.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libzeb/common/work_pool.h"
#include "libzeb/encode/frame_encoder.h"
#include "libzeb/encode/stream_encoder.h"
#include "tools/batch.h"
#include "tools/commands.h"
#include "tools/messages.h"
#include "tools/options.h"
#include "tools/output_file.h"
#include "tools/progress.h"

const char* const ENCODE_USAGE = "usage: zebtool encode [OPTIONS] IN OUT.zeb\n"
                                 "       zebtool encode [OPTIONS] --output-dir DIR IN...\n";

namespace
{

const char* const ENCODE_HELP =
    "Reads IN, any audio file libsndfile can read (WAV, FLAC, Ogg Vorbis,\n"
    "AIFF, ...), and writes it as the ZEB stream OUT.zeb at the file's own\n"
    "sample rate and channel count. Samples are rounded to 16 bits, values\n"
    "beyond full scale are saturated.\n"
    "\n"
    "Three levels of search, measured against the plain search (every scale\n"
    "factor of every slice, the nearest code for each sample) on music-,\n"
    "speech-like, full-scale and clipped material:\n"
    "  --fast     exactly the plain search's bytes, 5 to 10 times quicker\n"
    "             than trying everything (about 250x real time for stereo\n"
    "             44.1 kHz); frames follow each other, so on one core\n"
    "  (default)  +2.3 dB on average, +1.4 dB at the least; about 30x real\n"
    "             time per core, and frames run side by side on every core\n"
    "  --best     +2.6 dB on average, +1.7 dB at the least; about 7x real\n"
    "             time per core, on every core\n"
    "The default and --best never code a frame's channel worse than the\n"
    "plain search would from the same start, and their bytes are the same\n"
    "for any number of threads.\n"
    "\n"
    "Limits: 1 to 8 channels, a sample rate of at most 16777215 Hz, and at\n"
    "most 4294967295 samples per channel.\n"
    "\n"
    "IN may be '-', standard input (from a pipe libsndfile reads only some\n"
    "formats: WAV, AIFF, AU and Ogg, not FLAC), and OUT.zeb '-', standard\n"
    "output. A stream holds no tags: those IN carries are named in a one-line\n"
    "warning. With --output-dir DIR every operand is an input, written as\n"
    "DIR/NAME.zeb; the files are encoded side by side on every core, one that\n"
    "fails stops no other, and a last line counts them.\n";

// One sample as libsndfile hands it over (full scale is -1.0 to 1.0) to
// 16 bits: rounded to nearest, halves away from zero, saturated.
int16_t to_pcm16(double value)
{
    if (std::isnan(value))
        return 0;
    const double scaled = value * 32768.0;
    if (scaled >= 32767.0)
        return 32767;
    if (scaled <= -32768.0)
        return -32768;
    return static_cast<int16_t>(std::lround(scaled));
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

// The stream's bytes, written as they come. Its header holds the sample
// count, which is rewritten at the end when the input's own count was not
// known or not right; an output that cannot seek back gets the whole
// stream held until the count is known, unless the input announced it.
struct StreamOut {
    int fd;
    bool seekable;             // a regular file, written from its start
    bool hold;                 // nothing goes out before stream_out_finish
    std::vector<uint8_t> held; // the stream so far, when held
};

bool input_is_file(int fd)
{
    struct stat st {
    };
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool output_can_seek(int fd)
{
    struct stat st {
    };
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) == 0;
}

bool stream_out_write(StreamOut* out, const uint8_t* bytes, size_t size)
{
    if (!out->hold)
        return write_all(out->fd, bytes, size);
    out->held.insert(out->held.end(), bytes, bytes + size);
    return true;
}

// Reads up to `frames` sample frames, fewer only at the end of the input:
// every ZEB frame but the last must hold exactly FRAME_SAMPLES, so a short
// read from a pipe must not end a frame early. Returns -1 on a read error.
sf_count_t read_block(SNDFILE* input, double* block, uint32_t channels, sf_count_t frames)
{
    sf_count_t done = 0;
    while (done < frames) {
        const sf_count_t got = sf_readf_double(input, block + done * channels, frames - done);
        if (got < 0 || sf_error(input) != SF_ERR_NO_ERROR)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// Frames per thread and block: enough that a block keeps every thread
// busy to the end, few enough to keep the progress bar moving.
constexpr uint32_t FRAMES_PER_THREAD = 4;

struct EncodeRun {
    WorkPool* pool;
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
    work_pool_destroy(run->pool);
    run->pool = nullptr;
    close_input(run);
}

int encode_fail(EncodeRun* run, const std::string& what, const std::string& why)
{
    progress_finish(&run->progress);
    output_file_discard(&run->output);
    end_run(run);
    return tool_error(what, why);
}

} // namespace

int encode_file(const std::string& in_path, const std::string& out_path, const ToolOptions& options)
{
    const EncoderSearch search = options.fast   ? EncoderSearch::Fast
                                 : options.best ? EncoderSearch::Best
                                                : EncoderSearch::Refined;
    SF_INFO sf_info{};
    std::string why;
    EncodeRun run{};
    run.output.output_fd = -1;
    run.input_fd = -1;
    run.input = open_input(in_path, &sf_info, &run.input_fd, &why);
    if (!run.input)
        return tool_error(in_path, why);
    const std::string tags = tag_names(run.input);
    if (!tags.empty())
        tool_warning(in_path, "its tags (" + tags + ") are left out; a stream holds none");

    if (sf_info.channels < 1 || static_cast<uint32_t>(sf_info.channels) > MAX_CHANNELS)
        return encode_fail(&run, in_path,
                           std::to_string(sf_info.channels) + " channels; at most " +
                               std::to_string(MAX_CHANNELS) + " are supported");
    if (sf_info.samplerate < 1 || static_cast<uint32_t>(sf_info.samplerate) > MAX_SAMPLE_RATE)
        return encode_fail(&run, in_path,
                           "sample rate " + std::to_string(sf_info.samplerate) + " Hz; at most " +
                               std::to_string(MAX_SAMPLE_RATE) + " Hz fits in 24 bits");
    // SF_COUNT_MAX is libsndfile's "length unknown" (a pipe whose header
    // does not say); the count is then taken from the data.
    const bool length_known = sf_info.frames != SF_COUNT_MAX;
    if (length_known && sf_info.frames > static_cast<sf_count_t>(UINT32_MAX))
        return encode_fail(&run, in_path,
                           std::to_string(sf_info.frames) +
                               " samples per channel; at most 4294967295 fit in a stream");

    if (!output_file_open(&run.output, out_path, {in_path.c_str(), options.force}, &why))
        return encode_fail(&run, out_path, why);
    run.stream.fd = run.output.output_fd;
    run.stream.seekable = output_can_seek(run.stream.fd);
    // A length announced by a file is what libsndfile found in it; one
    // from a pipe is whatever the writer put there before it knew (sox
    // writes a guess), so only the former may go out before the end.
    run.stream.hold = !run.stream.seekable && !(length_known && input_is_file(run.input_fd));

    const uint32_t channels = static_cast<uint32_t>(sf_info.channels);
    const uint32_t rate = static_cast<uint32_t>(sf_info.samplerate);
    // Frames coded on their own go to the threads a block at a time; the
    // input just before a block stays in front of it, where their coding
    // looks. The chained searches take one frame after another.
    const uint32_t threads = search_chains_frames(search) ? 1 : thread_count(options);
    const uint32_t block_frames = threads * FRAMES_PER_THREAD;
    const size_t block_samples = static_cast<size_t>(block_frames) * FRAME_SAMPLES;
    std::vector<double> block(block_samples * channels);
    std::vector<int16_t> input((FRAME_CONTEXT + block_samples) * channels);
    int16_t* const pcm = input.data() + static_cast<size_t>(FRAME_CONTEXT) * channels;
    std::vector<uint8_t> frames(static_cast<size_t>(block_frames) * max_frame_size(channels));
    LmsState lms[MAX_CHANNELS];
    for (uint32_t c = 0; c < channels; ++c)
        lms[c] = lms_initial_state();
    run.pool = work_pool_create(threads);

    // The header's length is written again once the real count is known:
    // some files announce a length their data does not hold.
    uint8_t header[STREAM_HEADER_BYTES];
    const uint64_t announced = length_known ? static_cast<uint64_t>(sf_info.frames) : 0;
    write_stream_header(header, static_cast<uint32_t>(announced));
    if (!stream_out_write(&run.stream, header, sizeof header))
        return encode_fail(&run, out_path, "cannot write: " + errno_text(errno));

    run.progress = progress_start("encoding", announced, 1.0 / rate, !options.quiet);
    uint64_t total = 0;
    for (;;) {
        const sf_count_t got =
            read_block(run.input, block.data(), channels, static_cast<sf_count_t>(block_samples));
        if (got < 0)
            return encode_fail(&run, in_path,
                               std::string("cannot read: ") + sf_strerror(run.input));
        if (got == 0)
            break;
        const uint64_t before = total;
        total += static_cast<uint64_t>(got);
        if (total > UINT32_MAX)
            return encode_fail(&run, in_path,
                               "more than 4294967295 samples per channel do not fit in a stream");
        const size_t values = static_cast<size_t>(got) * channels;
        for (size_t i = 0; i < values; ++i)
            pcm[i] = to_pcm16(block[i]);
        const uint32_t context = static_cast<uint32_t>(std::min<uint64_t>(before, FRAME_CONTEXT));
        const size_t size = encode_frames(pcm, context, static_cast<uint32_t>(got), channels, rate,
                                          search, lms, frames.data(), nullptr, run.pool);
        if (size == 0)
            return encode_fail(&run, in_path, "the encoder refused a frame");
        if (!stream_out_write(&run.stream, frames.data(), size))
            return encode_fail(&run, out_path, "cannot write: " + errno_text(errno));
        progress_update(&run.progress, total);
        // Only the last block can be short, so the context is always whole.
        std::copy(pcm + values - static_cast<size_t>(FRAME_CONTEXT) * channels, pcm + values,
                  input.data());
    }
    if (total == 0)
        return encode_fail(&run, in_path, "no samples; a stream holds at least one");
    if (total != announced) {
        write_stream_header(header, static_cast<uint32_t>(total));
        if (run.stream.hold)
            std::copy(header, header + sizeof header, run.stream.held.begin());
        else if (!run.stream.seekable)
            return encode_fail(&run, in_path,
                               "held " + std::to_string(total) + " samples per channel, not the " +
                                   std::to_string(announced) +
                                   " it announced, which the output already has");
        else if (pwrite(run.stream.fd, header, sizeof header, 0) != sizeof header)
            return encode_fail(&run, out_path, "cannot write: " + errno_text(errno));
    }
    if (run.stream.hold &&
        !write_all(run.stream.fd, run.stream.held.data(), run.stream.held.size()))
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
    return run_batch(items, failed, options, "encoded", encode_file);
}
