/* zebdec: ZEB frame slots in (one or several per buffer, as zebparse
 * hands them), their samples out as interleaved S16LE, all of a buffer's
 * frames decoded in one call so they share the library's vector lanes.
 *
 * The library decides where the pass ends, as it does for the player: at
 * the first frame that yields no samples (missing, cut short or damaged).
 * The decoder then ends the stream itself, so a damaged file plays what the
 * player would play and stops cleanly, whatever sits upstream. */
#include "gstzeb.h"

#include <gst/audio/gstaudiodecoder.h>

GST_DEBUG_CATEGORY_STATIC(zebdec_debug);
#define GST_CAT_DEFAULT zebdec_debug

#define GST_TYPE_ZEB_DEC (gst_zeb_dec_get_type())
G_DECLARE_FINAL_TYPE(GstZebDec, gst_zeb_dec, GST, ZEB_DEC, GstAudioDecoder)

struct _GstZebDec {
    GstAudioDecoder parent;
    zeb_info info;
    gboolean decoded_any; /* since the stream started or was flushed */
    gboolean ended;       /* the pass has ended: nothing more goes out */
    guint64 announced;    /* the header's count; 0 where it announces none */
    guint64 played_to;    /* the sample frame after the last one decoded */
    gboolean whole_pass;  /* the segment runs from the start to the end */
};

G_DEFINE_TYPE(GstZebDec, gst_zeb_dec, GST_TYPE_AUDIO_DECODER);
GST_ELEMENT_REGISTER_DEFINE(zebdec, "zebdec", GST_RANK_PRIMARY, GST_TYPE_ZEB_DEC);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-zeb, framed = (boolean) true, " GST_ZEB_FORMAT_CAPS));

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("audio/x-raw, format = (string) S16LE, "
                                            "layout = (string) interleaved, " GST_ZEB_FORMAT_CAPS));

static gboolean gst_zeb_dec_start(GstAudioDecoder* dec)
{
    GstZebDec* self = GST_ZEB_DEC(dec);
    self->info = (zeb_info){0, 0, 0};
    self->decoded_any = FALSE;
    self->ended = FALSE;
    self->announced = 0;
    self->played_to = 0;
    self->whole_pass = TRUE;
    return TRUE;
}

static gboolean gst_zeb_dec_set_format(GstAudioDecoder* dec, GstCaps* caps)
{
    GstZebDec* self = GST_ZEB_DEC(dec);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gint channels = 0;
    gint rate = 0;
    if (!gst_structure_get_int(s, "channels", &channels) ||
        !gst_structure_get_int(s, "rate", &rate) || channels < 1 || channels > ZEB_MAX_CHANNELS ||
        rate < 1 || rate > ZEB_MAX_SAMPLE_RATE) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                          ("the input names no channel count of 1 to %d and sample rate of 1 to "
                           "%d Hz",
                           ZEB_MAX_CHANNELS, ZEB_MAX_SAMPLE_RATE),
                          ("%" GST_PTR_FORMAT, caps));
        return FALSE;
    }
    self->info.channels = (uint32_t)channels;
    self->info.sample_rate = (uint32_t)rate;
    if (!gst_structure_get_uint64(s, "announced", &self->announced))
        self->announced = 0;

    /* A stream names no positions: GStreamer's default layout for the count
     * (front left and right first, 5.1 and 7.1 as WAV files order them). */
    GstAudioChannelPosition positions[ZEB_MAX_CHANNELS];
    if (channels == 1) {
        positions[0] = GST_AUDIO_CHANNEL_POSITION_MONO;
    } else {
        const guint64 mask = gst_audio_channel_get_fallback_mask(channels);
        gst_audio_channel_positions_from_mask(channels, mask, positions);
    }
    GstAudioInfo info;
    gst_audio_info_init(&info);
    gst_audio_info_set_format(&info, GST_AUDIO_FORMAT_S16LE, rate, channels, positions);
    return gst_audio_decoder_set_output_format(dec, &info);
}

/* A pass that ends before the count the header announces plays what it
 * has and says so, in zebtool's words, as a warning on the bus. Only a
 * pass from the start to the end is judged: a seek or a stop time plays
 * less by design. */
static void warn_if_short(GstZebDec* self)
{
    if (!self->whole_pass || self->announced == 0 || self->played_to >= self->announced)
        return;
    GST_ELEMENT_WARNING(self, STREAM, DECODE,
                        ("the pass ends at frame %" G_GUINT64_FORMAT ": %" G_GUINT64_FORMAT
                         " of the %" G_GUINT64_FORMAT
                         " samples per channel the header announces play",
                         self->played_to / ZEB_FRAME_SAMPLES, self->played_to, self->announced),
                        (NULL));
}

/* Ends the stream here: what was decoded goes out, then EOS, even when a
 * queue upstream would swallow the EOS that follows our refusal. */
static GstFlowReturn end_pass(GstZebDec* self)
{
    GstAudioDecoder* dec = GST_AUDIO_DECODER(self);
    self->ended = TRUE;
    warn_if_short(self);
    gst_audio_decoder_finish_frame(dec, NULL, 1);
    gst_pad_send_event(GST_AUDIO_DECODER_SINK_PAD(dec), gst_event_new_eos());
    return GST_FLOW_EOS;
}

/* Decodes the frame slots of `bytes` into `samples` (room for a full frame
 * per slot), back to back as the pass has them; *ends when a slot ends
 * the pass (it yields no samples), the samples before it kept. Returns the
 * sample frames made. Frames of a slot's full length run on into the
 * next slot, so a run of them is one call. */
static gsize decode_slots(GstZebDec* self, const guint8* bytes, gsize size, int16_t* samples,
                          gboolean* ends, zeb_status* status)
{
    const uint32_t channels = self->info.channels;
    const gsize slot = ZEB_MAX_FRAME_BYTES(channels);
    gsize made = 0;
    gsize at = 0;
    *ends = FALSE;
    *status = ZEB_OK;
    while (at < size) {
        const uint32_t slots = (uint32_t)((size - at + slot - 1) / slot);
        uint32_t frames = 0;
        size_t got = 0;
        size_t used = 0;
        *status = zeb_decode_frames(&self->info, bytes + at, size - at, slots,
                                    samples + made * channels, &frames, &got, &used);
        /* All but the run's last frame are full: the last yields the rest. */
        const gsize last = got - (gsize)(frames > 0 ? frames - 1 : 0) * ZEB_FRAME_SAMPLES;
        made += got;
        if (*status != ZEB_OK || last == 0) {
            *ends = TRUE;
            break;
        }
        /* A frame shorter than its slot ends the run, not the pass: the
         * next frame starts at the next slot. */
        at += (used + slot - 1) / slot * slot;
    }
    return made;
}

static GstFlowReturn gst_zeb_dec_handle_frame(GstAudioDecoder* dec, GstBuffer* input)
{
    GstZebDec* self = GST_ZEB_DEC(dec);
    if (!input)
        return GST_FLOW_OK;
    if (self->ended)
        return GST_FLOW_EOS;
    const uint32_t channels = self->info.channels;
    const gsize slot = ZEB_MAX_FRAME_BYTES(channels);
    const gsize slots = MAX((gst_buffer_get_size(input) + slot - 1) / slot, 1);
    const gsize room = slots * ZEB_FRAME_SAMPLES * channels * sizeof(int16_t);
    GstBuffer* output = gst_audio_decoder_allocate_output_buffer(dec, room);
    if (!output)
        return GST_FLOW_ERROR;
    GstMapInfo in;
    GstMapInfo out;
    if (!gst_buffer_map(input, &in, GST_MAP_READ)) {
        gst_buffer_unref(output);
        return GST_FLOW_ERROR;
    }
    if (!gst_buffer_map(output, &out, GST_MAP_WRITE)) {
        gst_buffer_unmap(input, &in);
        gst_buffer_unref(output);
        return GST_FLOW_ERROR;
    }
    int16_t* samples = (int16_t*)out.data;
    gboolean ends = FALSE;
    zeb_status status = ZEB_OK;
    const gsize frame_samples = decode_slots(self, in.data, in.size, samples, &ends, &status);
    gst_buffer_unmap(input, &in);
    /* The library hands out host-order samples; the caps say little-endian. */
    if (G_BYTE_ORDER != G_LITTLE_ENDIAN) {
        for (gsize i = 0; i < frame_samples * channels; ++i)
            samples[i] = (int16_t)GUINT16_TO_LE((guint16)samples[i]);
    }
    gst_buffer_unmap(output, &out);

    if (frame_samples == 0) {
        gst_buffer_unref(output);
        /* A stream that gives nothing at all is not a stream that ended. */
        if (!self->decoded_any && GST_BUFFER_PTS(input) == 0) {
            GST_ELEMENT_ERROR(self, STREAM, DECODE,
                              ("the first frame yields no samples: %s",
                               status == ZEB_OK ? "it is empty" : zeb_status_text(status)),
                              (NULL));
            return GST_FLOW_ERROR;
        }
        GST_DEBUG_OBJECT(self, "the pass ends at %" GST_TIME_FORMAT ": %s",
                         GST_TIME_ARGS(GST_BUFFER_PTS(input)), zeb_status_text(status));
        return end_pass(self);
    }
    self->decoded_any = TRUE;
    if (GST_BUFFER_OFFSET_IS_VALID(input))
        self->played_to = GST_BUFFER_OFFSET(input) + frame_samples;
    gst_buffer_resize(output, 0, (gssize)(frame_samples * channels * sizeof(int16_t)));
    const GstFlowReturn flow = gst_audio_decoder_finish_frame(dec, output, 1);
    if (!ends || flow != GST_FLOW_OK)
        return flow;
    /* The pass ends within this buffer: what it made went out first. */
    GST_DEBUG_OBJECT(self, "the pass ends within the buffer at %" GST_TIME_FORMAT ": %s",
                     GST_TIME_ARGS(GST_BUFFER_PTS(input)), zeb_status_text(status));
    self->ended = TRUE;
    warn_if_short(self);
    gst_pad_send_event(GST_AUDIO_DECODER_SINK_PAD(dec), gst_event_new_eos());
    return GST_FLOW_EOS;
}

/* GStreamer's clipping turns the time between a buffer's edges and the
 * segment's into samples rounding down, so a start at sample s's own
 * timestamp, itself rounded down, would keep sample s - 1, and a stop at
 * it could keep sample s. The segment's edges move to times that rounding
 * cannot miss: the start to the rounded-up time of the sample playing at
 * it, the stop to halfway into the last sample it keeps, those before the
 * first sample whose timestamp is at or after the stop. */
static gboolean exact_segment(guint rate, const GstSegment* in, GstSegment* out)
{
    gst_segment_copy_into(in, out);
    if (in->format != GST_FORMAT_TIME)
        return FALSE;
    if (in->start > 0) {
        const guint64 first = gst_zeb_time_sample(in->start, rate);
        const guint64 start = gst_util_uint64_scale_ceil(first, GST_SECOND, rate);
        out->time += start - in->start;
        out->start = start;
        if (out->position < start)
            out->position = start;
    }
    if (GST_CLOCK_TIME_IS_VALID(in->stop) && in->stop > 0) {
        const guint64 end = gst_zeb_time_sample(in->stop - 1, rate) + 1;
        out->stop =
            MAX(out->start, gst_util_uint64_scale(2 * end - 1, GST_SECOND, 2 * (guint64)rate));
    }
    return out->start != in->start || out->stop != in->stop;
}

static gboolean gst_zeb_dec_sink_event(GstAudioDecoder* dec, GstEvent* event)
{
    GstZebDec* self = GST_ZEB_DEC(dec);
    const guint rate = self->info.sample_rate;
    /* The bytes ran out before a frame failed: a stream cut at a slot's
     * edge ends short too. */
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && !self->ended && self->decoded_any)
        warn_if_short(self);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT && rate > 0) {
        const GstSegment* in;
        gst_event_parse_segment(event, &in);
        self->whole_pass = in->format == GST_FORMAT_TIME && in->start == 0 &&
                           !GST_CLOCK_TIME_IS_VALID(in->stop) && in->rate > 0;
        GstSegment segment;
        if (exact_segment(rate, in, &segment)) {
            GstEvent* moved = gst_event_new_segment(&segment);
            gst_event_set_seqnum(moved, gst_event_get_seqnum(event));
            gst_event_unref(event);
            event = moved;
        }
    }
    return GST_AUDIO_DECODER_CLASS(gst_zeb_dec_parent_class)->sink_event(dec, event);
}

static void gst_zeb_dec_flush(GstAudioDecoder* dec, gboolean hard)
{
    (void)hard;
    GstZebDec* self = GST_ZEB_DEC(dec);
    self->ended = FALSE;
}

static void gst_zeb_dec_class_init(GstZebDecClass* klass)
{
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstAudioDecoderClass* dec_class = GST_AUDIO_DECODER_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(zebdec_debug, "zebdec", 0, "ZEB audio decoder");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "ZEB audio decoder", "Codec/Decoder/Audio",
                                          "Decodes ZEB audio frames to 16-bit samples",
                                          "the rurivaz developers");
    dec_class->start = GST_DEBUG_FUNCPTR(gst_zeb_dec_start);
    dec_class->set_format = GST_DEBUG_FUNCPTR(gst_zeb_dec_set_format);
    dec_class->handle_frame = GST_DEBUG_FUNCPTR(gst_zeb_dec_handle_frame);
    dec_class->flush = GST_DEBUG_FUNCPTR(gst_zeb_dec_flush);
    dec_class->sink_event = GST_DEBUG_FUNCPTR(gst_zeb_dec_sink_event);
}

static void gst_zeb_dec_init(GstZebDec* self)
{
    GstAudioDecoder* dec = GST_AUDIO_DECODER(self);
    gst_audio_decoder_set_needs_format(dec, TRUE);
    gst_audio_decoder_set_use_default_pad_acceptcaps(dec, TRUE);
    GST_PAD_SET_ACCEPT_TEMPLATE(GST_AUDIO_DECODER_SINK_PAD(dec));
}
