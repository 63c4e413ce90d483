/* What the elements of the zeb plugin share: the formats their pads take
 * and the arithmetic of sample times. Where frames lie comes from zeb.h's
 * layout: every frame but the last of a stream fills a slot of
 * ZEB_MAX_FRAME_BYTES(channels) bytes and holds ZEB_FRAME_SAMPLES samples
 * per channel, so where a sample lies and when it plays follow from its
 * index alone. */
#ifndef GST_ZEB_H
#define GST_ZEB_H

#include <gst/gst.h>
#include <zeb/zeb.h>

G_BEGIN_DECLS

/* The channels and rates a stream can carry, as caps fields. */
#define GST_ZEB_FORMAT_CAPS                                                                        \
    "channels = (int) [ 1, " G_STRINGIFY(ZEB_MAX_CHANNELS) " ], "                                  \
                                                           "rate = (int) [ 1, " G_STRINGIFY(       \
                                                               ZEB_MAX_SAMPLE_RATE) " ]"

GST_ELEMENT_REGISTER_DECLARE(zebparse);
GST_ELEMENT_REGISTER_DECLARE(zebdec);
GST_ELEMENT_REGISTER_DECLARE(zebenc);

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

G_END_DECLS

#endif
