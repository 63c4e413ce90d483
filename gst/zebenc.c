/* zebenc: interleaved S16LE in, a ZEB stream out, through the library's
 * stream encoder, so the bytes are those every other writer of the project
 * makes at the same level.
 *
 * The header's count is known only at the end. Where the sink can seek,
 * the library announces no length until EOS and then writes the count over
 * the header by a seek downstream; elsewhere it announces
 * ZEB_LENGTH_UNKNOWN for good, which readers take from the frames. The
 * library holds at most ZEB_DEFAULT_PENDING_FRAMES frames before their
 * bytes leave, whatever the cores. */
#include "gstzeb.h"

#include <gst/audio/gstaudioencoder.h>

GST_DEBUG_CATEGORY_STATIC(zebenc_debug);
#define GST_CAT_DEFAULT zebenc_debug

#define GST_TYPE_ZEB_ENC (gst_zeb_enc_get_type())
G_DECLARE_FINAL_TYPE(GstZebEnc, gst_zeb_enc, GST, ZEB_ENC, GstAudioEncoder)

#define GST_TYPE_ZEB_ENC_LEVEL (gst_zeb_enc_level_get_type())

struct _GstZebEnc {
    GstAudioEncoder parent;
    zeb_level level;
    zeb_encoder* encoder;
    guint channels;
    guint slot_bytes;
    GByteArray* pending;     /* encoded bytes not yet handed downstream */
    gboolean header_pending; /* the header leads `pending` */
    gboolean rewriting;      /* the library went back to the header */
    GstFlowReturn flow;      /* the last push's result, for the library's writes */
    int16_t* swapped;        /* one input buffer in host order, where that is not S16LE */
    gsize swapped_size;
    gboolean received;      /* input bytes came since the element started (the base
                               class gathers them into frames before handing any over) */
    GHashTable* tags_named; /* the tags a warning has named as dropped */
};

G_DEFINE_TYPE(GstZebEnc, gst_zeb_enc, GST_TYPE_AUDIO_ENCODER);
GST_ELEMENT_REGISTER_DEFINE(zebenc, "zebenc", GST_RANK_SECONDARY, GST_TYPE_ZEB_ENC);

enum { PROP_0, PROP_LEVEL };

static GType gst_zeb_enc_level_get_type(void)
{
    static GType type = 0;
    static const GEnumValue levels[] = {
        {ZEB_LEVEL_FAST, "The plain search's bytes, quickest; frames follow each other", "fast"},
        {ZEB_LEVEL_DEFAULT, "Closer to the input; each frame coded on its own", "default"},
        {ZEB_LEVEL_BEST, "Closest to the input, slowest", "best"},
        {0, NULL, NULL},
    };
    if (g_once_init_enter(&type)) {
        const GType made = g_enum_register_static("GstZebEncLevel", levels);
        g_once_init_leave(&type, made);
    }
    return type;
}

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("audio/x-raw, format = (string) S16LE, "
                                            "layout = (string) interleaved, " GST_ZEB_FORMAT_CAPS));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-zeb, " GST_ZEB_FORMAT_CAPS));

static gboolean sink_can_seek(GstZebEnc* self)
{
    GstQuery* query = gst_query_new_seeking(GST_FORMAT_BYTES);
    gboolean seekable = FALSE;
    if (gst_pad_peer_query(GST_AUDIO_ENCODER_SRC_PAD(self), query))
        gst_query_parse_seeking(query, NULL, &seekable, NULL, NULL);
    gst_query_unref(query);
    return seekable;
}

/* Hands downstream the pending bytes as one buffer covering `samples`
 * sample frames (-1: all the input taken so far). */
static GstFlowReturn send_pending(GstZebEnc* self, gint samples)
{
    if (self->pending->len == 0)
        return GST_FLOW_OK;
    const guint size = self->pending->len;
    GstBuffer* buffer = gst_buffer_new_allocate(NULL, size, NULL);
    gst_buffer_fill(buffer, 0, self->pending->data, size);
    g_byte_array_set_size(self->pending, 0);
    self->header_pending = FALSE;
    return gst_audio_encoder_finish_frame(GST_AUDIO_ENCODER(self), buffer, samples);
}

/* The library's output. Frames are appended to `pending`; the header's
 * final count, written after the library's seek back, goes straight to
 * the sink in a segment of bytes of its own. A sink that then takes no
 * segment keeps the header as it went out, announcing no length. */
static int output_write(void* user, const void* bytes, size_t size)
{
    GstZebEnc* self = user;
    if (!self->rewriting) {
        g_byte_array_append(self->pending, bytes, (guint)size);
        return 0;
    }
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_BYTES);
    if (!gst_pad_push_event(GST_AUDIO_ENCODER_SRC_PAD(self), gst_event_new_segment(&segment))) {
        GST_WARNING_OBJECT(self, "the sink took no segment to rewrite the header");
        return 0;
    }
    GstBuffer* buffer = gst_buffer_new_allocate(NULL, size, NULL);
    gst_buffer_fill(buffer, 0, bytes, size);
    self->flow = gst_pad_push(GST_AUDIO_ENCODER_SRC_PAD(self), buffer);
    return self->flow == GST_FLOW_OK ? 0 : -1;
}

static int output_seek(void* user, uint64_t offset)
{
    GstZebEnc* self = user;
    if (offset != 0)
        return -1;
    /* Everything before the header's rewrite must leave first. */
    self->flow = send_pending(self, -1);
    self->rewriting = TRUE;
    return 0;
}

static void close_encoder(GstZebEnc* self)
{
    zeb_encoder_close(self->encoder);
    self->encoder = NULL;
    g_byte_array_set_size(self->pending, 0);
    self->rewriting = FALSE;
}

static gboolean gst_zeb_enc_stop(GstAudioEncoder* enc)
{
    GstZebEnc* self = GST_ZEB_ENC(enc);
    close_encoder(self);
    self->received = FALSE;
    g_hash_table_remove_all(self->tags_named);
    return TRUE;
}

/* The names of the tags in `list` that describe the content (title,
 * artist and the like, not the coding) and no warning has named yet,
 * joined with ", "; null for none. */
static gchar* new_content_tag_names(GstZebEnc* self, const GstTagList* list)
{
    GString* names = NULL;
    const gint count = gst_tag_list_n_tags(list);
    for (gint i = 0; i < count; ++i) {
        const gchar* tag = gst_tag_list_nth_tag_name(list, (guint)i);
        if (gst_tag_get_flag(tag) != GST_TAG_FLAG_META ||
            !g_hash_table_add(self->tags_named, g_strdup(tag)))
            continue;
        if (!names)
            names = g_string_new(tag);
        else
            g_string_append_printf(names, ", %s", tag);
    }
    return names ? g_string_free(names, FALSE) : NULL;
}

/* A stream holds no tags: those that would be lost are named in a
 * warning as they come, each once, as zebtool names them. EOS before any sample ends nothing: a
 * stream holds at least one, so the element refuses it on the bus rather
 * than leave an empty output for a stream. */
static gboolean gst_zeb_enc_sink_event(GstAudioEncoder* enc, GstEvent* event)
{
    GstZebEnc* self = GST_ZEB_ENC(enc);
    if (GST_EVENT_TYPE(event) == GST_EVENT_TAG) {
        GstTagList* list = NULL;
        gst_event_parse_tag(event, &list);
        gchar* names = new_content_tag_names(self, list);
        if (names) {
            GST_ELEMENT_WARNING(self, STREAM, ENCODE,
                                ("its tags (%s) are left out; a stream holds none", names), (NULL));
            g_free(names);
        }
    }
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && !self->received) {
        GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("no samples; a stream holds at least one"),
                          (NULL));
        gst_event_unref(event);
        return FALSE;
    }
    return GST_AUDIO_ENCODER_CLASS(gst_zeb_enc_parent_class)->sink_event(enc, event);
}

static gboolean gst_zeb_enc_set_format(GstAudioEncoder* enc, GstAudioInfo* info)
{
    GstZebEnc* self = GST_ZEB_ENC(enc);
    /* The stream cannot change its format midway. */
    if (self->encoder) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("a ZEB stream cannot change its format midway"),
                          (NULL));
        return FALSE;
    }
    const guint channels = (guint)GST_AUDIO_INFO_CHANNELS(info);
    const guint rate = (guint)GST_AUDIO_INFO_RATE(info);
    self->channels = channels;
    self->slot_bytes = ZEB_MAX_FRAME_BYTES(channels);
    self->header_pending = TRUE;
    self->rewriting = FALSE;
    self->flow = GST_FLOW_OK;
    /* The count is written at the end only where the sink can go back. */
    const gboolean seeks = sink_can_seek(self);
    GST_DEBUG_OBJECT(self, "the header's count %s", seeks ? "comes at EOS" : "stays unknown");
    const zeb_output output = {sizeof(zeb_output), output_write, seeks ? output_seek : NULL};
    zeb_encoder_options options;
    zeb_encoder_options_init(&options);
    options.level = self->level;
    options.samples_per_channel = seeks ? 0 : ZEB_LENGTH_UNKNOWN;
    const zeb_status status =
        zeb_encoder_open(channels, rate, &options, &output, self, &self->encoder);
    if (status != ZEB_OK) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT,
                          ("cannot start a stream of %u channels at %u Hz: %s", channels, rate,
                           zeb_status_text(status)),
                          (NULL));
        return FALSE;
    }
    GstCaps* caps = gst_caps_new_simple("audio/x-zeb", "channels", G_TYPE_INT, (gint)channels,
                                        "rate", G_TYPE_INT, (gint)rate, NULL);
    const gboolean set = gst_audio_encoder_set_output_format(enc, caps);
    gst_caps_unref(caps);
    /* Whole frames at a time; only the last may be shorter. */
    gst_audio_encoder_set_frame_samples_min(enc, ZEB_FRAME_SAMPLES);
    gst_audio_encoder_set_frame_samples_max(enc, ZEB_FRAME_SAMPLES);
    gst_audio_encoder_set_frame_max(enc, 1);
    gst_audio_encoder_set_hard_min(enc, FALSE);
    return set;
}

static GstFlowReturn encode_failed(GstZebEnc* self, zeb_status status)
{
    if (self->flow != GST_FLOW_OK)
        return self->flow;
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("%s", zeb_status_text(status)), (NULL));
    return GST_FLOW_ERROR;
}

static GstFlowReturn finish_stream(GstZebEnc* self)
{
    if (!self->encoder)
        return GST_FLOW_OK;
    const zeb_status status = zeb_encoder_finish(self->encoder);
    /* The base class drains more than once; the stream ends once. */
    zeb_encoder_close(self->encoder);
    self->encoder = NULL;
    /* A drain before any input: nothing to write yet (EOS then refuses
     * the empty stream). */
    if (status == ZEB_ERROR_LENGTH && !self->received) {
        GST_DEBUG_OBJECT(self, "no samples came");
        return GST_FLOW_OK;
    }
    if (status != ZEB_OK)
        return encode_failed(self, status);
    /* Without a count to write there was no seek back to send the last
     * frames ahead of it. */
    if (self->flow == GST_FLOW_OK)
        self->flow = send_pending(self, -1);
    return self->flow;
}

static GstFlowReturn gst_zeb_enc_handle_frame(GstAudioEncoder* enc, GstBuffer* input)
{
    GstZebEnc* self = GST_ZEB_ENC(enc);
    if (!input)
        return finish_stream(self);
    if (!self->encoder)
        return GST_FLOW_NOT_NEGOTIATED;
    GstMapInfo map;
    if (!gst_buffer_map(input, &map, GST_MAP_READ))
        return GST_FLOW_ERROR;
    const gsize frames = map.size / (sizeof(int16_t) * self->channels);
    const int16_t* samples = (const int16_t*)map.data;
    /* A constant condition rather than #if: both paths compile everywhere. */
    if (G_BYTE_ORDER != G_LITTLE_ENDIAN) {
        if (self->swapped_size < map.size) {
            g_free(self->swapped);
            self->swapped = g_malloc(map.size);
            self->swapped_size = map.size;
        }
        for (gsize i = 0; i < map.size / sizeof(int16_t); ++i)
            self->swapped[i] = (int16_t)GUINT16_FROM_LE(((const guint16*)map.data)[i]);
        samples = self->swapped;
    }
    const zeb_status status = zeb_encoder_push(self->encoder, samples, frames);
    gst_buffer_unmap(input, &map);
    if (status != ZEB_OK)
        return encode_failed(self, status);
    /* Frames leave as the library completes them; with frames coded side
     * by side that can be several at once, or none yet. */
    const guint frame_bytes = self->pending->len - (self->header_pending ? ZEB_HEADER_BYTES : 0);
    const guint full = frame_bytes / self->slot_bytes;
    if (full == 0)
        return GST_FLOW_OK;
    return send_pending(self, (gint)(full * ZEB_FRAME_SAMPLES));
}

static void gst_zeb_enc_set_property(GObject* object, guint id, const GValue* value,
                                     GParamSpec* pspec)
{
    GstZebEnc* self = GST_ZEB_ENC(object);
    switch (id) {
    case PROP_LEVEL:
        GST_OBJECT_LOCK(self);
        self->level = (zeb_level)g_value_get_enum(value);
        GST_OBJECT_UNLOCK(self);
        break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
}

static void gst_zeb_enc_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    GstZebEnc* self = GST_ZEB_ENC(object);
    switch (id) {
    case PROP_LEVEL:
        GST_OBJECT_LOCK(self);
        g_value_set_enum(value, self->level);
        GST_OBJECT_UNLOCK(self);
        break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
}

static void gst_zeb_enc_finalize(GObject* object)
{
    GstZebEnc* self = GST_ZEB_ENC(object);
    zeb_encoder_close(self->encoder);
    g_byte_array_unref(self->pending);
    g_hash_table_unref(self->tags_named);
    g_free(self->swapped);
    G_OBJECT_CLASS(gst_zeb_enc_parent_class)->finalize(object);
}

static void gst_zeb_enc_class_init(GstZebEncClass* klass)
{
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstAudioEncoderClass* enc_class = GST_AUDIO_ENCODER_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(zebenc_debug, "zebenc", 0, "ZEB audio encoder");
    object_class->set_property = gst_zeb_enc_set_property;
    object_class->get_property = gst_zeb_enc_get_property;
    object_class->finalize = gst_zeb_enc_finalize;
    g_object_class_install_property(
        object_class, PROP_LEVEL,
        g_param_spec_enum("level", "Level", "How hard the encoder searches", GST_TYPE_ZEB_ENC_LEVEL,
                          ZEB_LEVEL_DEFAULT,
                          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
    gst_type_mark_as_plugin_api(GST_TYPE_ZEB_ENC_LEVEL, 0);
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "ZEB audio encoder", "Codec/Encoder/Audio",
                                          "Encodes 16-bit samples as a ZEB audio stream",
                                          "the rurivaz developers");
    enc_class->stop = GST_DEBUG_FUNCPTR(gst_zeb_enc_stop);
    enc_class->sink_event = GST_DEBUG_FUNCPTR(gst_zeb_enc_sink_event);
    enc_class->set_format = GST_DEBUG_FUNCPTR(gst_zeb_enc_set_format);
    enc_class->handle_frame = GST_DEBUG_FUNCPTR(gst_zeb_enc_handle_frame);
}

static GstPadProbeReturn note_input(GstPad* pad, GstPadProbeInfo* info, gpointer user)
{
    (void)pad;
    GstZebEnc* self = user;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        if (gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info)) > 0)
            self->received = TRUE;
    } else if (gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)) > 0) {
        self->received = TRUE;
    }
    return GST_PAD_PROBE_OK;
}

static void gst_zeb_enc_init(GstZebEnc* self)
{
    gst_pad_add_probe(GST_AUDIO_ENCODER_SINK_PAD(self),
                      GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST, note_input, self,
                      NULL);
    self->level = ZEB_LEVEL_DEFAULT;
    self->pending = g_byte_array_new();
    self->tags_named = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
}
