// zebtool decode: a ZEB stream to 16-bit WAV, one pass as a player plays it.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sndfile.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "format/parallel_decode.h"
#include "tools/commands.h"
#include "tools/messages.h"
#include "tools/options.h"
#include "tools/output_file.h"
#include "tools/progress.h"
#include "tools/zeb_input.h"

const char* const DECODE_USAGE = "usage: zebtool decode [OPTIONS] IN.zeb OUT.wav\n";

namespace
{

// Frames each decoding thread gets per block: enough to keep the threads
// busy between writes; a block's samples stay within BLOCK_PCM_BYTES.
constexpr uint32_t BLOCK_FRAMES_PER_THREAD = 8;
constexpr size_t BLOCK_PCM_BYTES = size_t{16} << 20;

// Data bytes a plain WAV file can hold, with room left for its header.
constexpr uint64_t WAV_DATA_LIMIT = 0xffffffffu - 4096;

const char* const DECODE_HELP =
    "Decodes the ZEB stream IN.zeb and writes it as the 16-bit WAV file\n"
    "OUT.wav. The output holds exactly what a player plays in one pass: the\n"
    "frames from the first up to the first frame that yields no samples,\n"
    "whatever length the stream's header announces. 'zebtool info' tells\n"
    "whether the two agree. A stream whose first frame yields nothing is an\n"
    "error. Outputs beyond the 4 GiB a WAV file holds are written as RF64.\n"
    "Frames are decoded on every core; -j N, or else the environment\n"
    "variable ZEB_THREADS, sets another number of threads. The output is the\n"
    "same for any number.\n";

struct DecodeRun {
    zeb_stream* stream;
    OutputFile output;
    SNDFILE* wav;
    Progress progress;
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
    zeb_stream_close(run->stream);
    run->stream = nullptr;
    return tool_error(what, why);
}

enum class RestResult { DONE, READ_FAILED, WRITE_FAILED };

// The kernel copies a write into the file's pages fastest when the source
// lies at the same offset within a page as the file position it goes to;
// misaligned, the copy took up to twice as long. So each block is decoded
// at the offset its samples will have in the file.
constexpr size_t PAGE_BYTES = 4096;

struct Block {
    std::vector<uint8_t> bytes;
    std::unique_ptr<int16_t[]> storage; // the samples and a page of room
    int16_t* pcm;                       // where this block's samples start
    std::vector<uint32_t> frame_samples;
};

// Places the block's samples for writing at `file_position` (even, like
// every sample boundary).
void align_block(Block* block, uint64_t file_position)
{
    const uint64_t at = reinterpret_cast<uintptr_t>(block->storage.get());
    block->pcm = block->storage.get() + ((file_position - at) % PAGE_BYTES) / sizeof(int16_t);
}

uint64_t block_bytes(const Block& block, uint32_t frames, uint32_t channels)
{
    uint64_t samples = 0;
    for (uint32_t k = 0; k < frames; ++k)
        samples += block.frame_samples[k];
    return samples * channels * sizeof(int16_t);
}

// Writes the decoded frames of a block that continue the pass. Whole
// frames lie back to back, so each run of them is one write.
bool write_block(DecodeRun* run, const Block& block, uint32_t frames, size_t frame_values)
{
    for (uint32_t first = 0; first < frames;) {
        uint32_t end = first;
        sf_count_t samples = 0;
        while (end < frames) {
            samples += block.frame_samples[end];
            if (block.frame_samples[end++] < FRAME_SAMPLES)
                break;
        }
        if (sf_writef_short(run->wav, block.pcm + first * frame_values, samples) != samples)
            return false;
        first = end;
    }
    return true;
}

// Decodes and writes every frame after the first, block by block.
RestResult decode_rest(DecodeRun* run, uint32_t threads)
{
    const size_t frame_values = static_cast<size_t>(FRAME_SAMPLES) * run->stream->info.channels;
    const uint32_t count = static_cast<uint32_t>(
        std::min<size_t>(size_t{threads} * BLOCK_FRAMES_PER_THREAD,
                         std::max<size_t>(BLOCK_FRAMES_PER_THREAD,
                                          BLOCK_PCM_BYTES / (frame_values * sizeof(int16_t)))));
    // With threads of its own the pool decodes the next block while this
    // one is written. Alone, decoding ahead would only push the block about
    // to be written out of the cache, and the kernel's copy of it would
    // then read memory: so one block, decoded and written in turn.
    const bool overlap = threads > 1;
    Block blocks[2];
    for (int b = 0; b < (overlap ? 2 : 1); ++b) {
        blocks[b].storage.reset(new int16_t[count * frame_values + PAGE_BYTES / sizeof(int16_t)]);
        blocks[b].frame_samples.resize(count);
    }
    // Where the next block to be decoded will be written.
    const off_t header_end = lseek(run->output.output_fd, 0, SEEK_CUR);
    uint64_t next_position = header_end > 0 ? static_cast<uint64_t>(header_end) : 0;
    auto start = [&](DecodePool* pool, Block* block) {
        if (!stream_read_slots(run->stream, count, &block->bytes))
            return false;
        align_block(block, next_position);
        decode_pool_start(pool, &run->stream->info, block->bytes.data(), block->bytes.size(), count,
                          block->pcm, block->frame_samples.data());
        return true;
    };

    DecodePool* pool = decode_pool_create(threads);
    int current = 0;
    RestResult result = start(pool, &blocks[current]) ? RestResult::DONE : RestResult::READ_FAILED;
    while (result == RestResult::DONE) {
        decode_pool_wait(pool);
        const Block& block = blocks[current];
        const uint32_t frames = stream_skip_decoded(run->stream, block.frame_samples.data(), count);
        // Fewer than asked for: the pass ends in this block.
        const bool more = frames == count;
        next_position += block_bytes(block, frames, run->stream->info.channels);
        if (overlap)
            current = 1 - current;
        if (more && overlap && !start(pool, &blocks[current])) {
            result = RestResult::READ_FAILED;
            break;
        }
        if (!write_block(run, block, frames, frame_values)) {
            result = RestResult::WRITE_FAILED;
            break;
        }
        progress_update(&run->progress, zeb_stream_frame(run->stream));
        if (!more)
            break;
        if (!overlap && !start(pool, &blocks[current]))
            result = RestResult::READ_FAILED;
    }
    // After a failed write the next block may still be decoding.
    decode_pool_wait(pool);
    decode_pool_destroy(pool);
    return result;
}

} // namespace

int decode_command(int argc, char** argv)
{
    ToolOptions options;
    int status = EXIT_OK;
    if (!parse_options(COMMAND_DECODE, argc, argv, DECODE_USAGE, DECODE_HELP, &options, &status) ||
        !expect_operands(options, 2, DECODE_USAGE, &status))
        return status;
    const std::string& in_path = options.operands[0];
    const std::string& out_path = options.operands[1];

    DecodeRun run{};
    run.output.output_fd = -1;
    std::string why;
    run.stream = zeb_input_open(in_path, &why);
    if (!run.stream)
        return tool_error(in_path, why);
    const StreamInfo info = run.stream->info;
    const uint64_t slots = zeb_stream_frame_slots(run.stream);

    // Decode the first frame before creating anything: a stream that plays
    // nothing at all is reported rather than turned into an empty WAV.
    std::vector<int16_t> pcm(static_cast<size_t>(FRAME_SAMPLES) * info.channels);
    uint32_t samples = 0;
    if (zeb_stream_next_frame(run.stream, pcm.data(), &samples) == ZEB_ERROR_READ)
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
    const uint64_t most_bytes = slots * FRAME_SAMPLES * info.channels * sizeof(int16_t);
    wav_info.format =
        (most_bytes < WAV_DATA_LIMIT ? SF_FORMAT_WAV : SF_FORMAT_RF64) | SF_FORMAT_PCM_16;
    run.wav = sf_open_fd(run.output.output_fd, SFM_WRITE, &wav_info, SF_FALSE);
    if (!run.wav)
        return decode_fail(&run, out_path, std::string("cannot write: ") + sf_strerror(nullptr));

    run.progress = progress_start("decoding", slots, !options.quiet);
    if (sf_writef_short(run.wav, pcm.data(), samples) != static_cast<sf_count_t>(samples))
        return decode_fail(&run, out_path, std::string("cannot write: ") + sf_strerror(run.wav));
    progress_update(&run.progress, zeb_stream_frame(run.stream));

    // The rest in blocks, decoded on every core and written in order: the
    // file is the same for any number of threads.
    switch (decode_rest(&run, thread_count(options))) {
    case RestResult::DONE: break;
    case RestResult::READ_FAILED:
        return decode_fail(&run, in_path, "cannot read: " + errno_text(errno));
    case RestResult::WRITE_FAILED:
        return decode_fail(&run, out_path, std::string("cannot write: ") + sf_strerror(run.wav));
    }
    zeb_stream_close(run.stream);
    run.stream = nullptr;
    // sf_close writes the final chunk sizes; its failure is the output's.
    SNDFILE* wav = run.wav;
    run.wav = nullptr;
    if (sf_close(wav) != 0)
        return decode_fail(&run, out_path, "cannot write: could not finish the WAV file");
    if (!output_file_commit(&run.output, &why))
        return decode_fail(&run, out_path, why);
    progress_update(&run.progress, slots);
    progress_finish(&run.progress);
    return EXIT_OK;
}
