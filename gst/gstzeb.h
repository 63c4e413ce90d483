/* What the elements of the zeb plugin share: the arithmetic of frame slots
 * and sample times. Every frame but the last of a stream fills a slot of
 * ZEB_MAX_FRAME_BYTES(channels) bytes and holds ZEB_FRAME_SAMPLES samples
 * per channel, so where a sample lies and when it plays follow from its
 * index alone. */
#ifndef GST_ZEB_H
#define GST_ZEB_H

#include <gst/gst.h>
#include <zeb/zeb.h>

G_BEGIN_DECLS

/* The header's count when the encoder could not go back to write it:
 * readers take the length from the frames instead. */
#define GST_ZEB_UNKNOWN_LENGTH ZEB_LENGTH_UNKNOWN

GST_ELEMENT_REGISTER_DECLARE(zebparse);
GST_ELEMENT_REGISTER_DECLARE(zebdec);
GST_ELEMENT_REGISTER_DECLARE(zebenc);

static inline guint64 gst_zeb_slot_offset(guint channels, guint64 slot)
{
    return ZEB_HEADER_BYTES + slot * ZEB_MAX_FRAME_BYTES(channels);
}

/* The timestamp of sample `sample`, rounded down as GStreamer's own
 * conversions round. */
static inline GstClockTime gst_zeb_sample_time(guint64 sample, guint rate)
{
    return gst_util_uint64_scale(sample, GST_SECOND, rate);
}

/* The sample playing at `time`: the last whose timestamp is not after it.
 * A seek to a buffer's timestamp thus starts at that buffer's first
 * sample, and one to any time within a sample's span at that sample. */
static inline guint64 gst_zeb_time_sample(GstClockTime time, guint rate)
{
    return gst_util_uint64_scale_ceil(time + 1, rate, GST_SECOND) - 1;
}

/* The most samples per channel `bytes` bytes of stream can hold: whole
 * slots, and what the slices of a last, shorter one have room for. */
guint64 gst_zeb_samples_in_bytes(guint channels, guint64 bytes);

G_END_DECLS

#endif
