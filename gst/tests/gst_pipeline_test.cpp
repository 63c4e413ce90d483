// The elements driven through GStreamer's API in this process: accurate
// seeks in time, samples and bytes, in pull and in push mode, against the
// library's own straight decode; duration queries; state changes and
// flushing seeks while playing, with GLib's warnings fatal.
#include <algorithm>
#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zeb/zeb.h>

#include "gst_test_support.h"

namespace
{

struct Decoded {
    uint32_t channels = 0;
    uint32_t rate = 0;
    std::vector<int16_t> samples; // interleaved, the whole pass
    size_t frames() const { return samples.size() / channels; }
};

int collect(void* user, const int16_t* samples, size_t sample_frames)
{
    Decoded* decoded = static_cast<Decoded*>(user);
    decoded->samples.insert(decoded->samples.end(), samples,
                            samples + sample_frames * decoded->channels);
    return 0;
}

// The pass the player plays, through the library alone.
Decoded straight_decode(const std::string& path)
{
    Decoded decoded;
    zeb_stream* stream = nullptr;
    EXPECT_EQ(zeb_stream_open_path(path.c_str(), nullptr, &stream), ZEB_OK);
    if (!stream)
        return decoded;
    const zeb_info info = zeb_stream_info(stream);
    decoded.channels = info.channels;
    decoded.rate = info.sample_rate;
    EXPECT_EQ(zeb_stream_decode_all(stream, 1, collect, &decoded), ZEB_OK);
    zeb_stream_close(stream);
    return decoded;
}

// A time within sample `sample`'s own span, past its timestamp where that
// is rounded down.
gint64 time_in(uint64_t sample, uint32_t rate)
{
    return static_cast<gint64>(gst_util_uint64_scale_ceil(sample, GST_SECOND, rate));
}

// The sample's timestamp as GStreamer gives it to a buffer, rounded down.
gint64 timestamp_of(uint64_t sample, uint32_t rate)
{
    return static_cast<gint64>(gst_util_uint64_scale(sample, GST_SECOND, rate));
}

// A pipeline from a file to an appsink, read sample by sample.
class Player
{
  public:
    Player(const std::string& path, bool push)
    {
        // A queue in front of the parser makes it work in push mode: the
        // source then drives and seeks in bytes on the parser's behalf.
        const std::string line = "filesrc location=" + path + (push ? " ! queue" : "") +
                                 " ! zebparse name=parse ! zebdec ! appsink name=out sync=false";
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(line.c_str(), &error);
        EXPECT_EQ(error, nullptr) << (error ? error->message : "");
        sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
        parse_ = gst_bin_get_by_name(GST_BIN(pipeline_), "parse");
    }
    ~Player()
    {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(sink_);
        gst_object_unref(parse_);
        gst_object_unref(pipeline_);
    }

    bool play()
    {
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        return settle();
    }

    bool seek(GstFormat format, gint64 value)
    {
        pending_.clear();
        const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
        if (!gst_element_seek_simple(pipeline_, format, flags, value))
            return false;
        return settle();
    }

    // The next `count` sample frames, fewer where the stream ends.
    std::vector<int16_t> take(size_t count, uint32_t channels)
    {
        std::vector<int16_t> got;
        while (got.size() < count * channels) {
            if (pending_.empty() && !pull())
                break;
            const size_t n = std::min(pending_.size(), count * channels - got.size());
            got.insert(got.end(), pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
        }
        return got;
    }

    // A seek that plays [start, stop) in time.
    bool seek_range(gint64 start, gint64 stop)
    {
        pending_.clear();
        const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
        if (!gst_element_seek(pipeline_, 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, start,
                              GST_SEEK_TYPE_SET, stop))
            return false;
        return settle();
    }

    bool duration(GstFormat format, gint64* value)
    {
        return gst_element_query_duration(parse_, format, value);
    }

    GstElement* pipeline() { return pipeline_; }

  private:
    bool settle()
    {
        return gst_element_get_state(pipeline_, nullptr, nullptr, 20 * GST_SECOND) !=
               GST_STATE_CHANGE_FAILURE;
    }

    bool pull()
    {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 20 * GST_SECOND);
        if (!sample)
            return false;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        const size_t values = map.size / 2;
        for (size_t i = 0; i < values; ++i)
            pending_.push_back(static_cast<int16_t>(map.data[2 * i] | map.data[2 * i + 1] << 8));
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
        return true;
    }

    GstElement* pipeline_ = nullptr;
    GstElement* sink_ = nullptr;
    GstElement* parse_ = nullptr;
    std::vector<int16_t> pending_;
};

std::vector<int16_t> slice(const Decoded& decoded, uint64_t first, size_t count)
{
    const size_t from = static_cast<size_t>(first) * decoded.channels;
    const size_t to = std::min(decoded.samples.size(), from + count * decoded.channels);
    return std::vector<int16_t>(decoded.samples.begin() + static_cast<ptrdiff_t>(from),
                                decoded.samples.begin() + static_cast<ptrdiff_t>(to));
}

// Where in the straight decode `got` starts, for the failure message.
std::string found_at(const Decoded& decoded, const std::vector<int16_t>& got)
{
    const size_t probe = std::min<size_t>(got.size(), 64 * decoded.channels);
    for (size_t at = 0; at + probe <= decoded.samples.size(); at += decoded.channels) {
        if (std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(probe),
                       decoded.samples.begin() + static_cast<ptrdiff_t>(at)))
            return "it starts at sample " + std::to_string(at / decoded.channels);
    }
    return "it starts nowhere in the straight decode";
}

struct Stream {
    const char* name;
    uint32_t channels;
    uint32_t rate;
    double seconds; // 0: the demo stream
};

std::string stream_path(const Stream& stream)
{
    if (stream.seconds == 0)
        return DEMO_STREAM;
    const std::string wav = make_wav(stream.name, stream.channels, stream.rate, stream.seconds);
    return zebtool_encode(wav, stream.name);
}

struct Mode {
    const char* name;
    bool push;
};

class Seeks : public testing::TestWithParam<std::tuple<Stream, Mode>>
{
};

// One pipeline, seeks one after the other while it plays: forwards and
// backwards, to frame starts, into frames, to the first and last samples,
// by time, by sample and by byte.
TEST_P(Seeks, EachStartsWhereTheStraightDecodeHasThatSample)
{
    const auto& [stream, mode] = GetParam();
    const std::string path = stream_path(stream);
    const Decoded whole = straight_decode(path);
    ASSERT_GT(whole.frames(), 3u * ZEB_FRAME_SAMPLES);
    const uint64_t last = whole.frames() - 1;
    const uint64_t slot = ZEB_MAX_FRAME_BYTES(whole.channels);

    // GST_FORMAT_TIME seeks to a time within the sample's span; this one
    // to its timestamp, which the rounding puts at the very edge.
    constexpr GstFormat TIMESTAMP = GST_FORMAT_PERCENT;
    struct Case {
        const char* what;
        GstFormat format;
        uint64_t to;    // a sample, or a byte offset for GST_FORMAT_BYTES
        uint64_t first; // the sample that must come first
    };
    const Case cases[] = {
        {"the middle of a frame", GST_FORMAT_TIME, 2 * ZEB_FRAME_SAMPLES + 1234,
         2 * ZEB_FRAME_SAMPLES + 1234},
        {"back to 0", GST_FORMAT_TIME, 0, 0},
        {"a frame start", GST_FORMAT_TIME, 3 * ZEB_FRAME_SAMPLES, 3 * ZEB_FRAME_SAMPLES},
        {"the sample before it", GST_FORMAT_TIME, 3 * ZEB_FRAME_SAMPLES - 1,
         3 * ZEB_FRAME_SAMPLES - 1},
        {"the second sample", GST_FORMAT_TIME, 1, 1},
        {"a sample's timestamp", TIMESTAMP, 4 * ZEB_FRAME_SAMPLES + 4095,
         4 * ZEB_FRAME_SAMPLES + 4095},
        {"a frame's timestamp", TIMESTAMP, ZEB_FRAME_SAMPLES, ZEB_FRAME_SAMPLES},
        {"forwards by samples", GST_FORMAT_DEFAULT, ZEB_FRAME_SAMPLES + 77, ZEB_FRAME_SAMPLES + 77},
        {"a frame's first byte", GST_FORMAT_BYTES, ZEB_HEADER_BYTES + 2 * slot,
         2 * ZEB_FRAME_SAMPLES},
        {"a byte inside a frame", GST_FORMAT_BYTES, ZEB_HEADER_BYTES + slot + 100,
         2 * ZEB_FRAME_SAMPLES},
        {"the header's bytes", GST_FORMAT_BYTES, 3, 0},
        {"the last sample", GST_FORMAT_TIME, last, last},
        {"back from the end", GST_FORMAT_TIME, 4321, 4321},
    };

    Player player(path, mode.push);
    ASSERT_TRUE(player.play());
    // Playing from the start before the first seek.
    EXPECT_EQ(player.take(5000, whole.channels), slice(whole, 0, 5000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gint64 value = static_cast<gint64>(c.to);
        GstFormat format = c.format;
        if (c.format == GST_FORMAT_TIME)
            value = time_in(c.to, whole.rate);
        if (c.format == TIMESTAMP) {
            value = timestamp_of(c.to, whole.rate);
            format = GST_FORMAT_TIME;
        }
        ASSERT_TRUE(player.seek(format, value));
        // Beyond a frame boundary, so the frame after the seek's is right too.
        const size_t count = ZEB_FRAME_SAMPLES + 300;
        const std::vector<int16_t> got = player.take(count, whole.channels);
        EXPECT_EQ(got.size(), slice(whole, c.first, count).size());
        EXPECT_TRUE(got == slice(whole, c.first, count)) << found_at(whole, got);
    }

    // A range: from its start up to the sample before its stop, then the end.
    struct Range {
        const char* what;
        uint64_t start;
        uint64_t stop;
    };
    const Range ranges[] = {
        {"within a frame", 1000, 4000},
        {"across frames", ZEB_FRAME_SAMPLES - 7, 3 * ZEB_FRAME_SAMPLES + 11},
        {"frame to frame", ZEB_FRAME_SAMPLES, 2 * ZEB_FRAME_SAMPLES},
        {"one sample", 777, 778},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(
            player.seek_range(timestamp_of(r.start, whole.rate), timestamp_of(r.stop, whole.rate)));
        const std::vector<int16_t> got = player.take(4 * ZEB_FRAME_SAMPLES, whole.channels);
        EXPECT_EQ(got.size() / whole.channels, r.stop - r.start);
        EXPECT_TRUE(got == slice(whole, r.start, r.stop - r.start)) << found_at(whole, got);
    }
}

const Stream STREAMS[] = {
    {"demo", 2, 44100, 0},
    // Three channels at a rate whose sample times are never whole
    // nanoseconds, the last frame short.
    {"three", 3, 22050, 1.7},
};
const Mode MODES[] = {{"pull", false}, {"push", true}};

INSTANTIATE_TEST_SUITE_P(Streams, Seeks,
                         testing::Combine(testing::ValuesIn(STREAMS), testing::ValuesIn(MODES)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// GStreamer refuses to register an element whose instance reaches 64 KiB:
// frame and sample buffers live on the heap.
TEST(Elements, InstancesStaySmall)
{
    for (const char* name : {"zebparse", "zebdec", "zebenc"}) {
        SCOPED_TRACE(name);
        GstElementFactory* factory = gst_element_factory_find(name);
        ASSERT_NE(factory, nullptr);
        GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory));
        ASSERT_NE(loaded, nullptr);
        GTypeQuery query;
        g_type_query(gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded)), &query);
        EXPECT_GT(query.instance_size, 0u);
        EXPECT_LT(query.instance_size, 64u * 1024);
        gst_object_unref(loaded);
        gst_object_unref(factory);
    }
}

TEST(Duration, InTimeAndInSamplesFromTheHeader)
{
    const std::string path = zebtool_encode(make_wav("duration", 1, 8000, 2.5), "duration");
    Player player(path, false);
    ASSERT_TRUE(player.play());
    gint64 samples = -1;
    gint64 time = -1;
    ASSERT_TRUE(player.duration(GST_FORMAT_DEFAULT, &samples));
    ASSERT_TRUE(player.duration(GST_FORMAT_TIME, &time));
    EXPECT_EQ(samples, 20000);
    EXPECT_EQ(time, static_cast<gint64>(2500 * GST_MSECOND));
}

// Runs a pipeline to its end; what the bus said if it did not get there.
std::string run_to_end(GstElement* pipeline)
{
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    std::string why;
    if (!message) {
        why = "no end within a minute";
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        why = error->message;
        g_error_free(error);
    }
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return why;
}

class Channels : public testing::TestWithParam<uint32_t>
{
};

// Every channel count comes out with a position for each channel, so a
// mixer can take it down to stereo (unpositioned channels it refuses).
TEST_P(Channels, HaveAPositionEachAndMixDownToStereo)
{
    const uint32_t channels = GetParam();
    const std::string name = "positions" + std::to_string(channels);
    const std::string path = zebtool_encode(make_wav(name, channels, 8000, 0.3), name);
    const std::string line = "filesrc location=" + path +
                             " ! zebparse ! zebdec name=dec ! audioconvert ! "
                             "audio/x-raw,channels=2 ! fakesink";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(line.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error->message;
    GstElement* dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
    GstPad* src = gst_element_get_static_pad(dec, "src");
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 20 * GST_SECOND),
              GST_STATE_CHANGE_SUCCESS);
    GstCaps* caps = gst_pad_get_current_caps(src);
    ASSERT_NE(caps, nullptr);
    GstAudioInfo info;
    ASSERT_TRUE(gst_audio_info_from_caps(&info, caps));
    EXPECT_EQ(GST_AUDIO_INFO_CHANNELS(&info), static_cast<gint>(channels));
    EXPECT_FALSE(GST_AUDIO_INFO_IS_UNPOSITIONED(&info));
    guint64 mask = 0;
    if (channels > 1) {
        ASSERT_TRUE(gst_structure_get(gst_caps_get_structure(caps, 0), "channel-mask",
                                      GST_TYPE_BITMASK, &mask, NULL));
        EXPECT_EQ(static_cast<uint32_t>(__builtin_popcountll(mask)), channels);
    }
    gst_caps_unref(caps);
    gst_object_unref(src);
    gst_object_unref(dec);
    EXPECT_EQ(run_to_end(pipeline), "");
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Counts, Channels, testing::Range(1u, ZEB_MAX_CHANNELS + 1u));

std::string frame_header(uint32_t channels, uint32_t rate, uint16_t samples, uint16_t size)
{
    const unsigned char bytes[8] = {
        static_cast<unsigned char>(channels),     static_cast<unsigned char>(rate >> 16),
        static_cast<unsigned char>(rate >> 8),    static_cast<unsigned char>(rate),
        static_cast<unsigned char>(samples >> 8), static_cast<unsigned char>(samples),
        static_cast<unsigned char>(size >> 8),    static_cast<unsigned char>(size)};
    return std::string(reinterpret_cast<const char*>(bytes), 8);
}

// A pipeline that cannot start stops, and the first error on its bus says
// why; what follows is GStreamer's own word that the stream stopped.
TEST(Refusals, SayWhyOnTheBus)
{
    struct Refusal {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const std::string header("zebf\0\0\x10\0", 8);
    const Refusal cases[] = {
        {"not_zeb", "RIFF....WAVEfmt " + std::string(64, '\0'), "not a ZEB stream"},
        {"nine_channels", header + frame_header(9, 44100, 5120, 100) + std::string(200, '\0'),
         "a stream of 9 channels; at most 8 can be decoded"},
        {"first_frame_broken", header + frame_header(2, 44100, 5120, 40) + std::string(200, '\0'),
         "the first frame yields no samples: a frame does not decode"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch_dir() + "/" + c.name + ".zeb";
        write_file(path, c.bytes);
        const std::string line = "filesrc location=" + path + " ! zebparse ! zebdec ! fakesink";
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(line.c_str(), &error);
        ASSERT_EQ(error, nullptr) << error->message;
        EXPECT_EQ(run_to_end(pipeline), c.reason);
        gst_object_unref(pipeline);
    }
}

// A pipeline run to its end: the warnings its bus carried, and its error
// ("" for none).
struct Ending {
    std::vector<std::string> warnings;
    std::string error;
};

Ending run_collecting(const std::string& line)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(line.c_str(), &error);
    EXPECT_EQ(error, nullptr) << error->message;
    Ending ending;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    const auto wanted =
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING);
    while (GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, wanted)) {
        const GstMessageType type = GST_MESSAGE_TYPE(message);
        if (type != GST_MESSAGE_EOS) {
            GError* said = nullptr;
            if (type == GST_MESSAGE_ERROR)
                gst_message_parse_error(message, &said, nullptr);
            else
                gst_message_parse_warning(message, &said, nullptr);
            (type == GST_MESSAGE_ERROR ? ending.error : ending.warnings.emplace_back()) =
                said->message;
            g_error_free(said);
        }
        gst_message_unref(message);
        if (type != GST_MESSAGE_WARNING)
            break;
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ending;
}

// A pass that ends before the header's count plays what it has and says
// where it ended, in zebtool's words; a whole one, and one that starts
// elsewhere by a seek, say nothing.
TEST(Decoding, AShortPassWarnsNamingTheFrame)
{
    const std::string demo = read_file(DEMO_STREAM);
    const size_t slot = ZEB_MAX_FRAME_BYTES(2);
    struct Case {
        const char* name;
        size_t bytes;
        std::vector<std::string> warnings;
    };
    const auto warning = [](int frame, int played) {
        return std::vector<std::string>{
            "the pass ends at frame " + std::to_string(frame) + ": " + std::to_string(played) +
            " of the 705600 samples per channel the header announces play"};
    };
    const Case cases[] = {
        {"whole", demo.size(), {}},
        {"cut inside frame 3", ZEB_HEADER_BYTES + 3 * slot + 700, warning(3, 3 * 5120)},
        {"cut at frame 20's edge", ZEB_HEADER_BYTES + 20 * slot, warning(20, 20 * 5120)},
        {"cut inside frame 40", ZEB_HEADER_BYTES + 40 * slot + 1, warning(40, 40 * 5120)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch_dir() + "/short-" + std::to_string(c.bytes) + ".zeb";
        write_file(path, demo.substr(0, c.bytes));
        const Ending ending =
            run_collecting("filesrc location=" + path + " ! zebparse ! zebdec ! fakesink");
        EXPECT_EQ(ending.error, "");
        EXPECT_EQ(ending.warnings, c.warnings);
    }
}

// A stream holds no tags: zebenc names those of the content it leaves
// out, once each, as zebtool does, and none for a plain WAV; and it
// refuses to end a stream that got no sample, as zebtool and zeb.write do.
TEST(Encoding, SaysWhatItLeavesOutAndRefusesAnEmptyStream)
{
    const std::string to_encoder = " ! audioconvert ! audio/x-raw,format=S16LE ! zebenc ! fakesink";
    const Ending tagged = run_collecting(
        "audiotestsrc num-buffers=3 ! taginject tags=\"title=Song,artist=Someone\"" + to_encoder);
    EXPECT_EQ(tagged.error, "");
    EXPECT_NE(std::find(tagged.warnings.begin(), tagged.warnings.end(),
                        "its tags (title, artist) are left out; a stream holds none"),
              tagged.warnings.end())
        << testing::PrintToString(tagged.warnings);

    const std::string wav = make_wav("plain", 2, 44100, 0.3);
    const Ending plain = run_collecting("filesrc location=" + wav + " ! wavparse" + to_encoder);
    EXPECT_EQ(plain.error, "");
    EXPECT_EQ(plain.warnings, std::vector<std::string>{});

    const Ending empty = run_collecting("audiotestsrc num-buffers=0" + to_encoder);
    EXPECT_EQ(empty.error, "no samples; a stream holds at least one");
}

// zebenc's delay does not grow with the machine: its first buffer leaves
// once ZEB_DEFAULT_PENDING_FRAMES frames of input have come at the levels
// that code frames side by side (about 0.46 s at 44.1 kHz), and after
// each frame at the level that chains them, on every core count; the
// frames then follow as each batch completes.
TEST(Encoding, TheFirstBufferLeavesAfterAFewFramesWhateverTheCores)
{
    struct Case {
        const char* level;
        guint first_after; // frames pushed when the first buffer leaves
    };
    const Case cases[] = {
        {"fast", 1}, {"default", ZEB_DEFAULT_PENDING_FRAMES}, {"best", ZEB_DEFAULT_PENDING_FRAMES}};
    const std::vector<int16_t> frame(2 * size_t{ZEB_FRAME_SAMPLES}, 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        GstHarness* harness = gst_harness_new("zebenc");
        gst_util_set_object_arg(G_OBJECT(harness->element), "level", c.level);
        gst_harness_set_src_caps_str(
            harness, "audio/x-raw,format=S16LE,layout=interleaved,channels=2,rate=44100");
        guint pushed = 0;
        while (gst_harness_buffers_received(harness) == 0 && pushed < 100) {
            GstBuffer* buffer = gst_buffer_new_memdup(frame.data(), frame.size() * sizeof frame[0]);
            ASSERT_EQ(gst_harness_push(harness, buffer), GST_FLOW_OK);
            ++pushed;
        }
        EXPECT_EQ(pushed, c.first_after) << zeb_thread_count(0) << " cores";
        // The header and every frame coded so far, in whole slots.
        GstBuffer* first = gst_harness_pull(harness);
        EXPECT_EQ(gst_buffer_get_size(first),
                  ZEB_HEADER_BYTES + size_t{c.first_after} * ZEB_MAX_FRAME_BYTES(2));
        gst_buffer_unref(first);
        gst_harness_teardown(harness);
    }
}

// Messages the bus holds that say something went wrong.
std::vector<std::string> bus_complaints(GstElement* pipeline)
{
    std::vector<std::string> complaints;
    GstBus* bus = gst_element_get_bus(pipeline);
    while (GstMessage* message = gst_bus_pop_filtered(
               bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
            gst_message_parse_error(message, &error, &debug);
        else
            gst_message_parse_warning(message, &error, &debug);
        complaints.push_back(std::string(error->message) + " (" + (debug ? debug : "") + ")");
        g_error_free(error);
        g_free(debug);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    return complaints;
}

struct Lifecycle {
    const char* name;
    const char* line; // @ stands for the demo stream's path
    bool seeks;
};

class StateChanges : public testing::TestWithParam<Lifecycle>
{
};

// NULL -> PLAYING -> NULL again and again, and flushing seeks while it
// plays in real time; any critical aborts the process.
TEST_P(StateChanges, RepeatCleanly)
{
    std::string line = GetParam().line;
    const size_t at = line.find('@');
    if (at != std::string::npos)
        line.replace(at, 1, DEMO_STREAM);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(line.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error->message;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 20 * GST_SECOND),
                  GST_STATE_CHANGE_SUCCESS)
            << testing::PrintToString(bus_complaints(pipeline));
        if (GetParam().seeks) {
            for (gint64 to : {5 * GST_SECOND, GST_SECOND / 3, 12 * GST_SECOND, 7 * GST_MSECOND}) {
                g_usleep(30 * 1000);
                const auto flags =
                    static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
                ASSERT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME, flags, to));
                ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 20 * GST_SECOND),
                          GST_STATE_CHANGE_SUCCESS);
            }
        }
        g_usleep(50 * 1000);
        ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        EXPECT_EQ(bus_complaints(pipeline), std::vector<std::string>{});
    }
    gst_object_unref(pipeline);
}

const Lifecycle LIFECYCLES[] = {
    {"parse_and_decode", "filesrc location=@ ! zebparse ! zebdec ! fakesink sync=true", true},
    {"pushed", "filesrc location=@ ! queue ! zebparse ! zebdec ! fakesink sync=true", true},
    // decodebin's pads come and go with its state: playbin links them anew.
    {"playbin", "playbin uri=file://@ audio-sink=\"fakesink sync=true\" video-sink=fakesink", true},
    {"encode",
     "audiotestsrc is-live=true ! audio/x-raw,format=S16LE,channels=2 ! zebenc ! fakesink", false},
};

INSTANTIATE_TEST_SUITE_P(Pipelines, StateChanges, testing::ValuesIn(LIFECYCLES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char** argv)
{
    gst_test_environment();
    gst_init(&argc, &argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
