// zebtool info: what a ZEB stream holds, and whether it plays as announced.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/messages.h"
#include "tools/options.h"
#include "tools/zeb_input.h"

const char* const INFO_USAGE = "usage: zebtool info [OPTIONS] IN.zeb\n";

namespace
{

const char* const INFO_HELP =
    "Describes the ZEB stream IN.zeb: channels, sample rate, samples per\n"
    "channel, duration, frames, bit rate (from the file's size), and whether\n"
    "every frame decodes: it plays one pass as a player would and reports\n"
    "where it ends and how many samples it yields. Exits with status 0\n"
    "whenever IN.zeb could be described, even when it does not decode.\n";

} // namespace

int info_command(int argc, char** argv)
{
    ToolOptions options;
    int status = EXIT_OK;
    if (!parse_options(COMMAND_INFO, argc, argv, INFO_USAGE, INFO_HELP, &options, &status) ||
        !expect_operands(options, 1, INFO_USAGE, &status))
        return status;
    const std::string& in_path = options.operands[0];

    std::string why;
    zeb_stream* stream = zeb_input_open(in_path, &why);
    if (!stream)
        return tool_error(in_path, why);
    const StreamInfo info = stream->info;

    std::vector<int16_t> pcm(static_cast<size_t>(FRAME_SAMPLES) * info.channels);
    uint64_t decoded = 0;
    zeb_status pass = ZEB_OK;
    for (;;) {
        uint32_t samples = 0;
        pass = zeb_stream_next_frame(stream, pcm.data(), &samples);
        if (pass != ZEB_OK)
            break;
        decoded += samples;
    }
    if (pass == ZEB_ERROR_READ) {
        zeb_stream_close(stream);
        return tool_error(in_path, "cannot read: " + errno_text(errno));
    }
    const uint32_t frames = zeb_stream_frame(stream);
    const uint64_t end_offset = zeb_stream_offset(stream);
    const uint64_t file_size = static_cast<uint64_t>(zeb_stream_size(stream));
    zeb_stream_close(stream);

    const double duration =
        static_cast<double>(info.samples_per_channel) / static_cast<double>(info.sample_rate);
    const double kbits = static_cast<double>(file_size) * 8.0 / duration / 1000.0;
    std::printf("channels:            %u\n", info.channels);
    std::printf("sample rate:         %u Hz\n", info.sample_rate);
    std::printf("samples per channel: %u\n", info.samples_per_channel);
    std::printf("duration:            %.3f s\n", duration);
    std::printf("frames:              %u\n", frames);
    std::printf("bit rate:            %.1f kbit/s\n", kbits);
    // The pass ends cleanly when the frame it stopped at lies at or past
    // the end of the file: nothing was left unplayed.
    if (end_offset >= file_size)
        std::printf("every frame decodes: yes\n");
    else
        std::printf("every frame decodes: no, frame %u at byte %llu yields no samples (%llu bytes "
                    "unplayed)\n",
                    frames, static_cast<unsigned long long>(end_offset),
                    static_cast<unsigned long long>(file_size - end_offset));
    if (decoded == info.samples_per_channel)
        std::printf("decoded samples:     %llu per channel, as the header says\n",
                    static_cast<unsigned long long>(decoded));
    else
        std::printf("decoded samples:     %llu per channel, the header says %u\n",
                    static_cast<unsigned long long>(decoded), info.samples_per_channel);
    return EXIT_OK;
}
