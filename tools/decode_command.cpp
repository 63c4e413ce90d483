// zebtool decode: a ZEB stream to 16-bit WAV, one pass as a player plays it.
#include <cstdlib>
#include <sndfile.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/commands.h"
#include "tools/decode_pipeline.h"
#include "tools/messages.h"
#include "tools/output_file.h"
#include "tools/progress.h"
#include "tools/zeb_reader.h"

const char* const DECODE_USAGE = "usage: zebtool decode IN.zeb OUT.wav\n";

namespace
{

// Data bytes a plain WAV file can hold, with room left for its header.
constexpr uint64_t WAV_DATA_LIMIT = 0xffffffffu - 4096;

const char* const DECODE_HELP =
    "Decodes the ZEB stream IN.zeb and writes it as the 16-bit WAV file\n"
    "OUT.wav. The output holds exactly what a player plays in one pass: the\n"
    "frames from the first up to the first frame that yields no samples,\n"
    "whatever length the stream's header announces. 'zebtool info' tells\n"
    "whether the two agree. A stream whose first frame yields nothing is an\n"
    "error. Outputs beyond the 4 GiB a WAV file holds are written as RF64.\n"
    "Frames are decoded while the output is written, on as many threads as\n"
    "keep up with the writing, at most one per core; the environment variable\n"
    "ZEB_THREADS sets another most. The output is the same for any number.\n";

struct DecodeRun {
    ZebReader reader;
    OutputFile output;
    SNDFILE* wav;
    Progress progress;
    uint64_t frames_before_pass; // decoded before the threads take over
};

void close_wav(DecodeRun* run)
{
    if (run->wav)
        sf_close(run->wav);
    run->wav = nullptr;
}

int decode_fail(DecodeRun* run, const std::string& what, const std::string& why)
{
    progress_finish(&run->progress);
    close_wav(run);
    output_file_discard(&run->output);
    zeb_reader_close(&run->reader);
    return tool_error(what, why);
}

// Threads for bulk decoding: ZEB_THREADS from the environment when it is
// a number from 1 to 1024, else one per core this process may run on.
uint32_t decode_thread_count()
{
    if (const char* text = std::getenv("ZEB_THREADS")) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && value >= 1 && value <= 1024)
            return static_cast<uint32_t>(value);
    }
    return cores_available();
}

bool read_slots(void* context, uint32_t count, std::vector<uint8_t>* bytes)
{
    return zeb_reader_read_slots(&static_cast<DecodeRun*>(context)->reader, count, bytes);
}

void skip_decoded(void* context, const uint32_t* frame_samples, uint32_t count)
{
    zeb_reader_skip_decoded(&static_cast<DecodeRun*>(context)->reader, frame_samples, count);
}

bool write_samples(void* context, const int16_t* pcm, uint64_t frames)
{
    SNDFILE* wav = static_cast<DecodeRun*>(context)->wav;
    const sf_count_t count = static_cast<sf_count_t>(frames);
    return sf_writef_short(wav, pcm, count) == count;
}

void show_written(void* context, uint64_t frames)
{
    DecodeRun* run = static_cast<DecodeRun*>(context);
    progress_update(&run->progress, run->frames_before_pass + frames);
}

// Decodes and writes every frame after the first. On a single core the
// writing thread decodes too: a thread of its own would only take turns
// with it.
PassResult decode_rest(DecodeRun* run)
{
    run->frames_before_pass = run->reader.reader_frame_index;
    const off_t header_end = lseek(run->output.output_fd, 0, SEEK_CUR);
    const PassInput input{&run->reader.reader_info, read_slots, skip_decoded, run};
    const PassOutput output{write_samples, show_written, run,
                            header_end > 0 ? static_cast<uint64_t>(header_end) : 0};
    return decode_pass(input, output, cores_available() > 1 ? decode_thread_count() : 0);
}

} // namespace

int decode_command(int argc, char** argv)
{
    const char* operands[2];
    int status = EXIT_OK;
    if (!command_arguments(argc, argv, 2, DECODE_USAGE, DECODE_HELP, operands, &status))
        return status;
    const std::string in_path = operands[0];
    const std::string out_path = operands[1];

    DecodeRun run{};
    run.output.output_fd = -1;
    std::string why;
    if (!zeb_reader_open(&run.reader, in_path, &why))
        return tool_error(in_path, why);
    const StreamInfo info = run.reader.reader_info;

    // Decode the first frame before creating anything: a stream that plays
    // nothing at all is reported rather than turned into an empty WAV.
    std::vector<int16_t> pcm(static_cast<size_t>(FRAME_SAMPLES) * info.channels);
    bool read_error = false;
    uint32_t samples = zeb_reader_next(&run.reader, pcm.data(), &read_error);
    if (read_error)
        return decode_fail(&run, in_path, "cannot read: " + errno_text(errno));
    if (samples == 0)
        return decode_fail(&run, in_path, "the first frame does not decode; nothing to play");

    if (!output_file_open(&run.output, out_path, &why))
        return decode_fail(&run, out_path, why);
    SF_INFO wav_info{};
    wav_info.channels = static_cast<int>(info.channels);
    wav_info.samplerate = static_cast<int>(info.sample_rate);
    // A plain WAV file ends at 4 GiB, which a long stream of many channels
    // can pass; only then is the output RF64. The bound is what the file's
    // frame slots could hold at most, whatever the header says.
    const uint64_t most_bytes =
        zeb_reader_frame_slots(&run.reader) * FRAME_SAMPLES * info.channels * sizeof(int16_t);
    wav_info.format =
        (most_bytes < WAV_DATA_LIMIT ? SF_FORMAT_WAV : SF_FORMAT_RF64) | SF_FORMAT_PCM_16;
    run.wav = sf_open_fd(run.output.output_fd, SFM_WRITE, &wav_info, SF_FALSE);
    if (!run.wav)
        return decode_fail(&run, out_path, std::string("cannot write: ") + sf_strerror(nullptr));

    run.progress = progress_start("decoding", zeb_reader_frame_slots(&run.reader));
    if (sf_writef_short(run.wav, pcm.data(), samples) != static_cast<sf_count_t>(samples))
        return decode_fail(&run, out_path, std::string("cannot write: ") + sf_strerror(run.wav));
    progress_update(&run.progress, run.reader.reader_frame_index);

    // The rest decoded on threads and written in order: the file is the
    // same for any number of threads.
    switch (decode_rest(&run)) {
    case PassResult::DONE: break;
    case PassResult::READ_FAILED:
        return decode_fail(&run, in_path, "cannot read: " + errno_text(errno));
    case PassResult::WRITE_FAILED:
        return decode_fail(&run, out_path, std::string("cannot write: ") + sf_strerror(run.wav));
    }
    zeb_reader_close(&run.reader);
    // sf_close writes the final chunk sizes; its failure is the output's.
    SNDFILE* wav = run.wav;
    run.wav = nullptr;
    if (sf_close(wav) != 0)
        return decode_fail(&run, out_path, "cannot write: could not finish the WAV file");
    if (!output_file_commit(&run.output, &why))
        return decode_fail(&run, out_path, why);
    progress_update(&run.progress, zeb_reader_frame_slots(&run.reader));
    progress_finish(&run.progress);
    return EXIT_OK;
}
