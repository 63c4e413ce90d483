// zebtool decode: a ZEB stream to 16-bit WAV, one pass as a player plays it.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sndfile.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/batch.h"
#include "tools/commands.h"
#include "tools/messages.h"
#include "tools/options.h"
#include "tools/output_file.h"
#include "tools/pcm_sink.h"
#include "tools/progress.h"
#include "tools/zeb_input.h"

const char* const DECODE_USAGE = "usage: zebtool decode [OPTIONS] IN.zeb OUT.wav\n"
                                 "       zebtool decode [OPTIONS] --output-dir DIR IN.zeb...\n";

namespace
{

const char* const DECODE_HELP =
    "Decodes the ZEB stream IN.zeb and writes it as 16-bit samples in the\n"
    "format OUT's extension names (.wav, .flac, .ogg, .aiff, .w64, .rf64 and\n"
    "whatever else libsndfile writes; WAV for a name without one), or the one\n"
    "--type names. The output holds exactly what a player plays in one pass:\n"
    "the frames from the first up to the first frame that yields no samples,\n"
    "whatever length the stream's header announces. A pass that ends before\n"
    "the header's count (a damaged frame, a cut file) keeps what plays, gets a\n"
    "warning line naming the frame where it ended and the samples written,\n"
    "and exits with status 1, or 0 with --allow-short. A stream whose first\n"
    "frame yields nothing is an error. An input file that shrinks while it\n"
    "is read is an error too. Outputs beyond the 4 GiB a WAV file holds are\n"
    "written as RF64.\n"
    "\n"
    "'-' is standard input or output. A WAV on a pipe carries its exact sizes\n"
    "when IN is a regular file (decoded as it was when opened); from a pipe\n"
    "its sizes say 'to the end'. With --output-dir DIR every operand is an\n"
    "input, written as DIR/NAME.wav (or --type's extension), side by side.\n"
    "\n"
    "Frames are decoded while the output is written, on as many threads as\n"
    "keep up with the writing, at most one per core; -j N, or else the\n"
    "environment variable ZEB_THREADS, sets another most. The output is the\n"
    "same for any number.\n";

struct DecodeRun {
    ZebInput input;
    OutputFile output;
    PcmSink sink;
    Progress progress;
    std::string write_why;       // why the last write failed
    uint64_t frames_before_pass; // decoded before the threads take over
    uint64_t samples_written;    // sample frames of the rest of the pass
};

int decode_fail(DecodeRun* run, const std::string& what, const std::string& why)
{
    progress_finish(&run->progress);
    pcm_sink_discard(&run->sink);
    output_file_discard(&run->output);
    zeb_input_close(&run->input);
    return tool_error(what, why);
}

int write_samples(void* context, const int16_t* pcm, size_t frames)
{
    DecodeRun* run = static_cast<DecodeRun*>(context);
    if (!pcm_sink_write(&run->sink, pcm, frames, &run->write_why))
        return 1;
    run->samples_written += frames;
    progress_update(&run->progress,
                    run->frames_before_pass + run->samples_written / ZEB_FRAME_SAMPLES);
    return 0;
}

// Decodes and writes every frame after the first: up to `threads` threads
// decode while this one writes (and decodes when it would wait). On a
// single core the writing thread decodes alone: a thread of its own would
// only take turns with it.
zeb_status decode_rest(DecodeRun* run, uint32_t threads)
{
    run->frames_before_pass = pass_frames(zeb_stream_position(run->input.stream));
    run->samples_written = 0;
    const uint32_t in_all =
        zeb_thread_count(0) > 1 ? std::min<uint32_t>(threads + 1, ZEB_MAX_THREADS) : 1;
    return zeb_stream_decode_all(run->input.stream, in_all, write_samples, run);
}

// The output's format: --type's when given, else the one its extension
// names. nullptr, with `why` set, for an extension no format has.
const AudioFormat* output_format(const std::string& out_path, const AudioFormat* type,
                                 std::string* why)
{
    if (type)
        return type;
    std::string extension;
    const AudioFormat* format = audio_format_for_path(out_path, &extension);
    if (!format)
        *why = "cannot write: no known audio format has the extension '." + extension +
               "'; --type names one (" + audio_format_names() + ")";
    return format;
}

// How long the output will be. A header written before the samples (a WAV
// on a pipe) needs the exact count: measured from the frame headers when the
// input can seek, within the size it had when opened, else unknown until
// the input ends. A file gets its sizes at the end, and needs only a bound
// to choose between WAV and RF64: the frame slots the input's size holds.
PcmSinkSetup sink_setup(DecodeRun* run, const AudioFormat* format, bool* read_failed)
{
    const zeb_info& info = run->input.info;
    PcmSinkSetup setup{};
    setup.format = format;
    setup.channels = info.channels;
    setup.sample_rate = info.sample_rate;
    setup.frames_at_most = zeb_stream_frame_slots(run->input.stream) * ZEB_FRAME_SAMPLES;
    *read_failed = false;
    if (zeb_stream_can_seek(run->input.stream) && pcm_sink_streams(run->output.output_fd, format)) {
        setup.length_known = zeb_stream_pass_length(run->input.stream, &setup.frames) == ZEB_OK;
        *read_failed = !setup.length_known;
    }
    return setup;
}

} // namespace

int decode_file(const std::string& in_path, const std::string& out_path, const ToolOptions& options)
{
    const AudioFormat* type = options.type.empty() ? nullptr : audio_format_named(options.type);
    DecodeRun run{};
    run.output.output_fd = -1;
    run.sink.sink_copy_fd = -1;
    std::string why;
    if (!zeb_input_open(in_path, &run.input, &why))
        return tool_error(in_path, why);
    const zeb_info info = run.input.info;

    // Decode the first frame before creating anything: a stream that plays
    // nothing at all is reported rather than turned into an empty file.
    std::vector<int16_t> pcm(static_cast<size_t>(ZEB_FRAME_SAMPLES) * info.channels);
    uint32_t samples = 0;
    bool read_error =
        zeb_stream_next_frame(run.input.stream, pcm.data(), &samples) == ZEB_ERROR_READ;
    if (read_error)
        return decode_fail(&run, in_path, "cannot read: " + errno_text(errno));
    if (samples == 0)
        return decode_fail(&run, in_path, "the first frame does not decode; nothing to play");

    // The refusals of the output's name (the input itself, an existing
    // file without -f) come before what its extension says.
    if (!output_file_open(&run.output, out_path, {in_path.c_str(), options.force}, &why))
        return decode_fail(&run, out_path, why);
    const AudioFormat* format = output_format(out_path, type, &why);
    if (!format)
        return decode_fail(&run, out_path, why);
    const PcmSinkSetup setup = sink_setup(&run, format, &read_error);
    if (read_error)
        return decode_fail(&run, in_path, "cannot read: " + errno_text(errno));
    if (!pcm_sink_open(&run.sink, run.output.output_fd, setup, &why))
        return decode_fail(&run, out_path, why);

    const uint64_t slots = zeb_stream_frame_slots(run.input.stream);
    run.progress = progress_start("decoding", slots, double{ZEB_FRAME_SAMPLES} / info.sample_rate,
                                  !options.quiet);
    if (!pcm_sink_write(&run.sink, pcm.data(), samples, &why))
        return decode_fail(&run, out_path, why);
    progress_update(&run.progress, pass_frames(zeb_stream_position(run.input.stream)));

    // The rest decoded on threads and written in order: the file is the
    // same for any number of threads.
    switch (const zeb_status status = decode_rest(&run, thread_count(options))) {
    case ZEB_OK: break;
    case ZEB_ERROR_READ: return decode_fail(&run, in_path, "cannot read: " + errno_text(errno));
    case ZEB_ERROR_WRITE: return decode_fail(&run, out_path, run.write_why);
    case ZEB_ERROR_MEMORY: return decode_fail(&run, in_path, errno_text(ENOMEM));
    default: return decode_fail(&run, in_path, zeb_status_text(status));
    }
    // A file cut while it was read ends the pass where the cut is: that
    // is a failed read, not a stream that ends early.
    if (zeb_input_shrunk(run.input))
        return decode_fail(&run, in_path, "cannot read: the input changed while it was read");
    const uint32_t pass_end = pass_frames(zeb_stream_position(run.input.stream));
    const bool settled = run.input.announced == ZEB_LENGTH_UNKNOWN;
    zeb_input_close(&run.input);
    if (!pcm_sink_close(&run.sink, &why))
        return decode_fail(&run, out_path, why);
    if (!output_file_commit(&run.output, &why))
        return decode_fail(&run, out_path, why);
    progress_update(&run.progress, slots);
    progress_finish(&run.progress);
    const uint64_t written = samples + run.samples_written;
    if (pass_is_short(written, info.samples_per_channel)) {
        tool_warning(in_path, short_pass_text(pass_end, written, info.samples_per_channel, settled,
                                              "are written"));
        return EXIT_SHORT;
    }
    return EXIT_OK;
}

int decode_command(int argc, char** argv)
{
    ToolOptions options;
    int status = EXIT_OK;
    if (!parse_options(COMMAND_DECODE, argc, argv, DECODE_USAGE, DECODE_HELP, &options, &status))
        return status;
    const AudioFormat* type = nullptr;
    if (!options.type.empty() && !(type = audio_format_named(options.type)))
        return tool_usage_error("--type " + options.type + ": not a format zebtool writes; " +
                                    "it writes " + audio_format_names(),
                                DECODE_USAGE);
    if (options.output_dir.empty()) {
        if (!expect_operands(options, 2, DECODE_USAGE, &status))
            return status;
        status = decode_file(options.operands[0], options.operands[1], options);
        if (status == EXIT_SHORT)
            return options.allow_short ? EXIT_OK : EXIT_FAILED;
        return status;
    }
    if (options.operands.empty())
        return tool_usage_error("missing operand", DECODE_USAGE);
    std::string why;
    if (!batch_folder_usable(options.output_dir, &why))
        return tool_error(options.output_dir, why);
    size_t failed = 0;
    const std::vector<BatchItem> items =
        batch_items(options.operands, options.output_dir,
                    std::string(".") + (type ? type->name : "wav"), &failed);
    return run_batch(items, failed, options, "decoded", "decoding", decode_file);
}
