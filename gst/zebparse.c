/* zebparse: cuts a ZEB stream into runs of its frame slots, timestamps
 * them and answers duration, conversion and seeking from slot arithmetic.
 *
 * Frame k lies at byte ZEB_FRAME_OFFSET(channels, k) and starts at sample
 * k * ZEB_FRAME_SAMPLES, so a position in time, samples or bytes maps to a
 * slot without reading anything. The parser never judges a frame:
 * where the pass ends (the first frame that yields no samples) is the
 * decoder's call, made by the library. */
#include "gstzeb.h"

#include <gst/base/gstbaseparse.h>

GST_DEBUG_CATEGORY_STATIC(zebparse_debug);
#define GST_CAT_DEFAULT zebparse_debug

#define GST_TYPE_ZEB_PARSE (gst_zeb_parse_get_type())
G_DECLARE_FINAL_TYPE(GstZebParse, gst_zeb_parse, GST, ZEB_PARSE, GstBaseParse)

struct _GstZebParse {
    GstBaseParse parent;
    gboolean have_header;
    zeb_info info;
    guint slot_bytes;
    /* Samples per channel of the stream (see find_length); 0 while
     * unknown. */
    guint64 length;
};

G_DEFINE_TYPE(GstZebParse, gst_zeb_parse, GST_TYPE_BASE_PARSE);

/* Frame slots per buffer: enough for zebdec to decode them side by side
 * in the library's widest lanes, and for GStreamer's cost per buffer to
 * vanish beside the decoding's. */
#define SLOTS_PER_BUFFER 16
GST_ELEMENT_REGISTER_DEFINE(zebparse, "zebparse", GST_RANK_PRIMARY + 1, GST_TYPE_ZEB_PARSE);

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-zeb"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-zeb, framed = (boolean) true, " GST_ZEB_FORMAT_CAPS));

static void reset(GstZebParse* self)
{
    self->have_header = FALSE;
    self->info = (zeb_info){0, 0, 0};
    self->slot_bytes = 0;
    self->length = 0;
}

static gboolean gst_zeb_parse_start(GstBaseParse* parse)
{
    GstZebParse* self = GST_ZEB_PARSE(parse);
    reset(self);
    gst_base_parse_set_min_frame_size(parse, ZEB_PROBE_BYTES);
    /* Timestamps come from slot indices, not from counting frames. */
    gst_base_parse_set_has_timing_info(parse, TRUE);
    gst_base_parse_set_syncable(parse, TRUE);
    return TRUE;
}

static gboolean gst_zeb_parse_stop(GstBaseParse* parse)
{
    reset(GST_ZEB_PARSE(parse));
    return TRUE;
}

static gint64 upstream_bytes(GstBaseParse* parse)
{
    gint64 bytes = -1;
    if (!gst_pad_peer_query_duration(GST_BASE_PARSE_SINK_PAD(parse), GST_FORMAT_BYTES, &bytes))
        return -1;
    return bytes;
}

/* Samples per channel of the last frame slot of a `bytes`-byte source, as
 * the library decodes it; 0 when it yields none. Reads the source, so only
 * where the parser pulls its data itself. */
static guint64 last_slot_samples(GstZebParse* self, guint64 bytes)
{
    const guint64 slots = zeb_frame_slots_in_bytes(self->info.channels, bytes);
    const guint64 offset = ZEB_FRAME_OFFSET(self->info.channels, slots - 1);
    GstBuffer* buffer = NULL;
    if (gst_pad_pull_range(GST_BASE_PARSE_SINK_PAD(self), offset, (guint)(bytes - offset),
                           &buffer) != GST_FLOW_OK)
        return 0;
    GstMapInfo map;
    uint32_t samples = 0;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        int16_t* decoded = g_malloc(sizeof(int16_t) * ZEB_FRAME_SAMPLES * self->info.channels);
        if (zeb_decode_frame(&self->info, map.data, map.size, decoded, &samples, NULL) != ZEB_OK)
            samples = 0;
        g_free(decoded);
        gst_buffer_unmap(buffer, &map);
    }
    gst_buffer_unref(buffer);
    return samples == 0 ? 0 : (slots - 1) * ZEB_FRAME_SAMPLES + samples;
}

/* The stream's length as every reader of the format settles it: the
 * header's count, even where the bytes end before it (the pass then ends
 * short, and the decoder says so). A header that announces none leaves it
 * to the bytes: the last frame slot tells, read when the parser pulls;
 * else the most the bytes can hold. */
static void find_length(GstZebParse* self)
{
    GstBaseParse* parse = GST_BASE_PARSE(self);
    const gint64 bytes = upstream_bytes(parse);
    guint64 length = self->info.samples_per_channel;
    if (length == ZEB_LENGTH_UNKNOWN) {
        length = 0;
        if (bytes > ZEB_HEADER_BYTES) {
            length = zeb_samples_in_bytes(self->info.channels, (guint64)bytes);
            if (GST_PAD_MODE(GST_BASE_PARSE_SINK_PAD(self)) == GST_PAD_MODE_PULL) {
                const guint64 slots = zeb_frame_slots_in_bytes(self->info.channels, (guint64)bytes);
                const guint64 measured = last_slot_samples(self, (guint64)bytes);
                /* A last slot that does not decode ends the pass before it. */
                length = measured > 0 ? measured : (slots - 1) * ZEB_FRAME_SAMPLES;
            }
        }
    }
    self->length = length;
    if (length > 0)
        gst_base_parse_set_duration(parse, GST_FORMAT_TIME,
                                    (gint64)gst_zeb_sample_time(length, self->info.sample_rate), 0);
}

/* The codec, and the bit rate, which the format fixes: every frame but
 * the last fills its slot, ZEB_MAX_FRAME_BYTES for ZEB_FRAME_SAMPLES
 * samples per channel, so the nominal rate is exact (rounded to the
 * nearest bit per second) and the most any stretch of the stream reaches. */
static void post_tags(GstZebParse* self)
{
    const guint64 bits_per_frame = (guint64)ZEB_MAX_FRAME_BYTES(self->info.channels) * 8;
    const guint64 bitrate =
        (bits_per_frame * self->info.sample_rate + ZEB_FRAME_SAMPLES / 2) / ZEB_FRAME_SAMPLES;
    const guint rate = (guint)MIN(bitrate, G_MAXUINT);
    GstTagList* tags = gst_tag_list_new(GST_TAG_AUDIO_CODEC, "ZEB", GST_TAG_NOMINAL_BITRATE, rate,
                                        GST_TAG_MAXIMUM_BITRATE, rate, GST_TAG_BITRATE, rate, NULL);
    gst_base_parse_merge_tags(GST_BASE_PARSE(self), tags, GST_TAG_MERGE_REPLACE);
    gst_tag_list_unref(tags);
}

/* The stream's first bytes: the library's probe says what they hold. */
static GstFlowReturn read_header(GstZebParse* self, GstBaseParseFrame* frame)
{
    GstBaseParse* parse = GST_BASE_PARSE(self);
    if (frame->offset != 0) {
        /* Only the stream's start can say what it is. */
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("the stream does not start at its header"),
                          (NULL));
        return GST_FLOW_ERROR;
    }
    guint8 probe[ZEB_PROBE_BYTES];
    if (gst_buffer_extract(frame->buffer, 0, probe, sizeof probe) < sizeof probe) {
        gst_base_parse_set_min_frame_size(parse, ZEB_PROBE_BYTES);
        return GST_FLOW_OK;
    }
    const zeb_status status = zeb_probe(probe, sizeof probe, &self->info);
    if (status == ZEB_ERROR_CHANNELS) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                          ("a stream of %u channels; at most %u can be decoded",
                           self->info.channels, ZEB_MAX_CHANNELS),
                          (NULL));
        return GST_FLOW_ERROR;
    }
    if (status != ZEB_OK) {
        GST_ELEMENT_ERROR(self, STREAM, WRONG_TYPE, ("%s", zeb_status_text(status)), (NULL));
        return GST_FLOW_ERROR;
    }
    self->have_header = TRUE;
    self->slot_bytes = ZEB_MAX_FRAME_BYTES(self->info.channels);
    GST_DEBUG_OBJECT(self, "%u channels at %u Hz, %u samples announced", self->info.channels,
                     self->info.sample_rate, self->info.samples_per_channel);

    GstCaps* caps = gst_caps_new_simple("audio/x-zeb", "framed", G_TYPE_BOOLEAN, TRUE, "channels",
                                        G_TYPE_INT, (gint)self->info.channels, "rate", G_TYPE_INT,
                                        (gint)self->info.sample_rate, NULL);
    /* The count the header announces, against which the decoder tells a
     * pass that ends early; a stream that announces none is never short. */
    if (self->info.samples_per_channel != ZEB_LENGTH_UNKNOWN)
        gst_caps_set_simple(caps, "announced", G_TYPE_UINT64,
                            (guint64)self->info.samples_per_channel, NULL);
    const gboolean set = gst_pad_set_caps(GST_BASE_PARSE_SRC_PAD(parse), caps);
    gst_caps_unref(caps);
    if (!set)
        return GST_FLOW_NOT_NEGOTIATED;
    find_length(self);
    post_tags(self);
    gst_base_parse_set_min_frame_size(parse, self->slot_bytes * SLOTS_PER_BUFFER);

    /* The header goes no further: the caps carry what it says. */
    frame->flags |= GST_BASE_PARSE_FRAME_FLAG_DROP;
    return gst_base_parse_finish_frame(parse, frame, ZEB_HEADER_BYTES);
}

static GstFlowReturn gst_zeb_parse_handle_frame(GstBaseParse* parse, GstBaseParseFrame* frame,
                                                gint* skipsize)
{
    GstZebParse* self = GST_ZEB_PARSE(parse);
    if (!self->have_header)
        return read_header(self, frame);

    /* After a seek in bytes the data may start anywhere: the next slot
     * boundary is where frames resume. */
    const guint64 offset = frame->offset;
    const guint64 slot = zeb_frame_slots_in_bytes(self->info.channels, offset);
    const guint64 slot_start = ZEB_FRAME_OFFSET(self->info.channels, slot);
    if (slot_start != offset) {
        *skipsize = (gint)(slot_start - offset);
        return GST_FLOW_OK;
    }
    const gsize available = gst_buffer_get_size(frame->buffer);
    const gsize run = (gsize)self->slot_bytes * SLOTS_PER_BUFFER;
    if (available < run && !GST_BASE_PARSE_DRAINING(parse))
        return GST_FLOW_OK;

    /* Whole slots, and at the end what is left. */
    const gsize taken = available < run ? available : run;
    const guint64 slots = (taken + self->slot_bytes - 1) / self->slot_bytes;
    const guint64 first = slot * ZEB_FRAME_SAMPLES;
    const guint rate = self->info.sample_rate;
    guint64 samples = slots * ZEB_FRAME_SAMPLES;
    if (self->length > first)
        samples = MIN(samples, self->length - first);
    GstBuffer* buffer = frame->buffer;
    GST_BUFFER_PTS(buffer) = gst_zeb_sample_time(first, rate);
    GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
    GST_BUFFER_DURATION(buffer) =
        gst_zeb_sample_time(first + samples, rate) - GST_BUFFER_PTS(buffer);
    GST_BUFFER_OFFSET(buffer) = first;
    GST_BUFFER_OFFSET_END(buffer) = first + samples;
    gst_base_parse_add_index_entry(parse, offset, GST_BUFFER_PTS(buffer), TRUE, FALSE);
    return gst_base_parse_finish_frame(parse, frame, (gint)taken);
}

/* Bytes, samples and time of the same place: a byte offset stands for the
 * slot it falls in, a sample or a time for the slot that holds it. */
static gboolean gst_zeb_parse_convert(GstBaseParse* parse, GstFormat src_format, gint64 src_value,
                                      GstFormat dest_format, gint64* dest_value)
{
    GstZebParse* self = GST_ZEB_PARSE(parse);
    if (src_format == dest_format) {
        *dest_value = src_value;
        return TRUE;
    }
    /* The start is the start in any unit, even before the header says
     * more: a source's first segment in bytes comes that early. */
    if (src_value == -1 || src_value == 0) {
        *dest_value = src_value;
        return TRUE;
    }
    if (!self->have_header)
        return FALSE;
    const guint rate = self->info.sample_rate;
    guint64 sample;
    switch (src_format) {
    case GST_FORMAT_TIME: sample = gst_zeb_time_sample((GstClockTime)src_value, rate); break;
    case GST_FORMAT_DEFAULT: sample = (guint64)src_value; break;
    case GST_FORMAT_BYTES: {
        sample =
            zeb_frame_slots_in_bytes(self->info.channels, (guint64)src_value) * ZEB_FRAME_SAMPLES;
        break;
    }
    default: return FALSE;
    }
    switch (dest_format) {
    case GST_FORMAT_TIME: *dest_value = (gint64)gst_zeb_sample_time(sample, rate); return TRUE;
    case GST_FORMAT_DEFAULT: *dest_value = (gint64)sample; return TRUE;
    case GST_FORMAT_BYTES:
        *dest_value = (gint64)ZEB_FRAME_OFFSET(self->info.channels, sample / ZEB_FRAME_SAMPLES);
        return TRUE;
    default: return FALSE;
    }
}

/* Duration in samples, which the base class does not answer. */
static gboolean gst_zeb_parse_src_query(GstBaseParse* parse, GstQuery* query)
{
    GstZebParse* self = GST_ZEB_PARSE(parse);
    if (GST_QUERY_TYPE(query) == GST_QUERY_DURATION) {
        GstFormat format;
        gst_query_parse_duration(query, &format, NULL);
        if (format == GST_FORMAT_DEFAULT && self->length > 0) {
            gst_query_set_duration(query, format, (gint64)self->length);
            return TRUE;
        }
    }
    return GST_BASE_PARSE_CLASS(gst_zeb_parse_parent_class)->src_query(parse, query);
}

static void gst_zeb_parse_class_init(GstZebParseClass* klass)
{
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseParseClass* parse_class = GST_BASE_PARSE_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(zebparse_debug, "zebparse", 0, "ZEB stream parser");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "ZEB stream parser", "Codec/Parser/Audio",
                                          "Splits a ZEB audio stream into frames and seeks in it",
                                          "the rurivaz developers");
    parse_class->start = GST_DEBUG_FUNCPTR(gst_zeb_parse_start);
    parse_class->stop = GST_DEBUG_FUNCPTR(gst_zeb_parse_stop);
    parse_class->handle_frame = GST_DEBUG_FUNCPTR(gst_zeb_parse_handle_frame);
    parse_class->convert = GST_DEBUG_FUNCPTR(gst_zeb_parse_convert);
    parse_class->src_query = GST_DEBUG_FUNCPTR(gst_zeb_parse_src_query);
}

static void gst_zeb_parse_init(GstZebParse* self)
{
    reset(self);
    /* Downstream gets whole frames only. */
    GST_PAD_SET_ACCEPT_INTERSECT(GST_BASE_PARSE_SINK_PAD(self));
    GST_PAD_SET_ACCEPT_TEMPLATE(GST_BASE_PARSE_SINK_PAD(self));
}
