// zebtool info: what a ZEB stream holds, and whether it plays as announced.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/audio_rates.h"
#include "tools/commands.h"
#include "tools/messages.h"
#include "tools/options.h"
#include "tools/zeb_input.h"

const char* const INFO_USAGE = "usage: zebtool info [OPTIONS] IN.zeb...\n";

namespace
{

const char* const INFO_HELP =
    "Describes each ZEB stream IN.zeb ('-' is standard input): channels,\n"
    "sample rate, samples per channel, duration, frames, bit rate (of the\n"
    "frames that play, over the time they play), and whether every frame\n"
    "decodes: it plays one pass as a player would and reports where it ends\n"
    "and how many samples it yields. A stream at a rate the audio output does\n"
    "not serve gets a line saying rurivaz plays it silently. --json prints\n"
    "one JSON object per stream, one per line. Exits with status 0 when every\n"
    "IN.zeb could be described and plays the samples its header announces,\n"
    "else 1; a stream that plays fewer gets a warning line after its\n"
    "description, and --allow-short lets it pass with status 0.\n";

struct InfoReport {
    zeb_info info;
    uint32_t frames;     // frames the pass plays
    uint64_t decoded;    // their samples per channel
    uint64_t pass_end;   // offset of the frame the pass stopped at
    uint64_t input_end;  // the input's size
    bool every_frame;    // nothing was left unplayed
    bool plays_silently; // rurivaz's audio output does not serve the rate
    bool has_bit_rate;   // something decoded
    bool length_known;   // the stream has a length: the header's, or settled from the file
    bool settled;        // the header announces none; the library found it from the file
    double duration;     // seconds of that length
    double kbits;        // of the frames that play
};

bool describe_stream(const std::string& path, InfoReport* report, std::string* why)
{
    ZebInput input;
    if (!zeb_input_open(path, &input, why))
        return false;
    zeb_stream* stream = input.stream;
    *report = InfoReport{};
    report->info = input.info;
    const zeb_info& info = report->info;
    std::vector<int16_t> pcm(static_cast<size_t>(ZEB_FRAME_SAMPLES) * info.channels);
    zeb_status pass = ZEB_OK;
    while (pass == ZEB_OK) {
        uint32_t samples = 0;
        pass = zeb_stream_next_frame(stream, pcm.data(), &samples);
        report->decoded += samples;
    }
    if (pass == ZEB_ERROR_READ ||
        zeb_stream_source_end(stream, &report->input_end) == ZEB_ERROR_READ) {
        *why = "cannot read: " + errno_text(errno);
        zeb_input_close(&input);
        return false;
    }
    if (zeb_input_shrunk(input)) {
        *why = "cannot read: the input changed while it was read";
        zeb_input_close(&input);
        return false;
    }
    report->frames = pass_frames(zeb_stream_position(stream));
    report->pass_end = ZEB_FRAME_OFFSET(info.channels, report->frames);
    zeb_input_close(&input);

    // The pass ends cleanly when the frame it stopped at lies at or past
    // the end of the file: nothing was left unplayed.
    report->every_frame = report->pass_end >= report->input_end;
    report->plays_silently = !audio_output_serves_rate(info.sample_rate);
    // A stream read through a pipe whose header announces no length has
    // none until it has been played; the library settles every other.
    report->length_known = info.samples_per_channel != ZEB_LENGTH_UNKNOWN;
    report->settled = input.announced == ZEB_LENGTH_UNKNOWN && report->length_known;
    report->duration =
        static_cast<double>(info.samples_per_channel) / static_cast<double>(info.sample_rate);
    // What is really there: the bytes up to the end of the last frame that
    // plays, over the time its samples last. The header's length says
    // nothing about a stream cut short.
    report->has_bit_rate = report->decoded > 0;
    if (report->has_bit_rate) {
        const uint64_t bytes = std::min(report->pass_end, report->input_end);
        const double seconds =
            static_cast<double>(report->decoded) / static_cast<double>(info.sample_rate);
        report->kbits = static_cast<double>(bytes) * 8.0 / seconds / 1000.0;
    }
    return true;
}

void print_text(const InfoReport& r)
{
    std::printf("channels:            %u\n", r.info.channels);
    std::printf("sample rate:         %u Hz\n", r.info.sample_rate);
    if (r.length_known) {
        std::printf("samples per channel: %u\n", r.info.samples_per_channel);
        std::printf("duration:            %.3f s\n", r.duration);
    } else {
        std::printf("samples per channel: unknown\n");
        std::printf("duration:            unknown\n");
    }
    std::printf("frames:              %u\n", r.frames);
    if (r.has_bit_rate)
        std::printf("bit rate:            %.1f kbit/s\n", r.kbits);
    else
        std::printf("bit rate:            none, no frame plays\n");
    if (r.every_frame)
        std::printf("every frame decodes: yes\n");
    else
        std::printf("every frame decodes: no, frame %u at byte %llu yields no samples (%llu bytes "
                    "unplayed)\n",
                    r.frames, static_cast<unsigned long long>(r.pass_end),
                    static_cast<unsigned long long>(r.input_end - r.pass_end));
    if (!r.length_known || r.settled)
        std::printf("decoded samples:     %llu per channel, the header announces no length\n",
                    static_cast<unsigned long long>(r.decoded));
    else if (r.decoded == r.info.samples_per_channel)
        std::printf("decoded samples:     %llu per channel, as the header says\n",
                    static_cast<unsigned long long>(r.decoded));
    else
        std::printf("decoded samples:     %llu per channel, the header says %u\n",
                    static_cast<unsigned long long>(r.decoded), r.info.samples_per_channel);
    if (r.plays_silently)
        std::printf("playback:            silent in rurivaz, whose audio output serves %u to %u "
                    "Hz\n",
                    AUDIO_OUTPUT_MIN_RATE, AUDIO_OUTPUT_MAX_RATE);
}

// The length of the UTF-8 sequence at `at`, or 0 when the bytes there are
// not one (a stray continuation byte, a cut or overlong sequence, a
// surrogate, beyond U+10FFFF).
size_t utf8_length(const std::string& text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    const size_t length = lead < 0x80   ? 1
                          : lead < 0xc2 ? 0
                          : lead < 0xe0 ? 2
                          : lead < 0xf0 ? 3
                          : lead < 0xf5 ? 4
                                        : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
    const unsigned second = length > 1 ? byte(at + 1) : 0x80;
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) ||
        (lead == 0xf0 && second < 0x90) || (lead == 0xf4 && second > 0x8f))
        return 0;
    return length;
}

// A JSON string: the quotes and backslashes escaped, every control
// character too, and bytes that are not UTF-8 (a file name can hold any)
// replaced by U+FFFD, so any file name makes valid JSON.
std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        const size_t length = utf8_length(text, at);
        if (length == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out + "\"";
}

void print_json(const std::string& path, const InfoReport& r)
{
    std::printf("{\"file\": %s, \"channels\": %u, \"sample_rate\": %u, ", json_string(path).c_str(),
                r.info.channels, r.info.sample_rate);
    if (r.length_known)
        std::printf("\"samples_per_channel\": %u, \"duration\": %.6f, ", r.info.samples_per_channel,
                    r.duration);
    else
        std::printf("\"samples_per_channel\": null, \"duration\": null, ");
    std::printf("\"frames\": %u, ", r.frames);
    if (r.has_bit_rate)
        std::printf("\"bit_rate_kbits\": %.3f, ", r.kbits);
    else
        std::printf("\"bit_rate_kbits\": null, ");
    std::printf("\"every_frame_decodes\": %s, ", r.every_frame ? "true" : "false");
    if (r.every_frame)
        std::printf("\"pass_ends_at\": null, \"unplayed_bytes\": 0, ");
    else
        std::printf("\"pass_ends_at\": {\"frame\": %u, \"byte\": %llu}, "
                    "\"unplayed_bytes\": %llu, ",
                    r.frames, static_cast<unsigned long long>(r.pass_end),
                    static_cast<unsigned long long>(r.input_end - r.pass_end));
    std::printf("\"decoded_samples_per_channel\": %llu, \"plays_silently\": %s}\n",
                static_cast<unsigned long long>(r.decoded), r.plays_silently ? "true" : "false");
}

// How the descriptions of several streams are laid out: a text block
// begins with the stream's name, and a blank line parts it from the block
// before; JSON objects need neither.
struct InfoLayout {
    bool json;
    bool named;
    bool block_printed; // a text block is on standard output already
    bool allow_short;   // --allow-short
};

// After the description: a pass that plays less than the header announces
// is said on standard error too, and fails unless --allow-short.
int short_status(const std::string& path, const InfoReport& report, bool allow_short)
{
    if (!pass_is_short(report.decoded, report.info.samples_per_channel))
        return EXIT_OK;
    std::fflush(stdout);
    tool_warning(path, short_pass_text(report.frames, report.decoded,
                                       report.info.samples_per_channel, report.settled, "play"));
    return allow_short ? EXIT_OK : EXIT_FAILED;
}

int info_file(const std::string& path, InfoLayout* layout)
{
    InfoReport report;
    std::string why;
    if (!describe_stream(path, &report, &why))
        return tool_error(path, why);
    if (layout->json) {
        print_json(path, report);
        return short_status(path, report, layout->allow_short);
    }
    if (layout->block_printed)
        std::printf("\n");
    // Escaped like the names in messages: one line whatever the name.
    if (layout->named)
        std::printf("file:                %s\n", printable(path).c_str());
    print_text(report);
    layout->block_printed = true;
    return short_status(path, report, layout->allow_short);
}

} // namespace

int info_command(int argc, char** argv)
{
    ToolOptions options;
    int status = EXIT_OK;
    if (!parse_options(COMMAND_INFO, argc, argv, INFO_USAGE, INFO_HELP, &options, &status))
        return status;
    if (options.operands.empty())
        return tool_usage_error("missing operand", INFO_USAGE);
    InfoLayout layout{options.json, options.operands.size() > 1, false, options.allow_short};
    for (const std::string& path : options.operands)
        if (info_file(path, &layout) != EXIT_OK)
            status = EXIT_FAILED;
    return status;
}
