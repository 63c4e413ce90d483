/* The zeb plugin: a typefinder for audio/x-zeb and the parser, decoder and
 * encoder elements, registered together. */
#include "gstzeb.h"

#include <string.h>

guint64 gst_zeb_samples_in_bytes(guint channels, guint64 bytes)
{
    if (channels == 0 || bytes <= ZEB_HEADER_BYTES)
        return 0;
    const guint64 slot = ZEB_MAX_FRAME_BYTES(channels);
    const guint64 frames = bytes - ZEB_HEADER_BYTES;
    const guint64 rest = frames % slot;
    guint64 samples = frames / slot * ZEB_FRAME_SAMPLES;
    /* A frame's header and predictor states come before its slices of 20
     * samples, eight bytes per channel each. */
    const guint64 before_slices = 8 + 16 * (guint64)channels;
    if (rest > before_slices)
        samples += MIN((rest - before_slices) / (8 * channels) * 20, ZEB_FRAME_SAMPLES);
    return samples;
}

static GstStaticCaps zeb_caps = GST_STATIC_CAPS("audio/x-zeb");

/* The library's probe decides; a stream of more channels than the library
 * decodes is still named, so the decoder can say why it refuses it. */
static void zeb_type_find(GstTypeFind* find, gpointer user_data)
{
    (void)user_data;
    const guint8* bytes = gst_type_find_peek(find, 0, ZEB_PROBE_BYTES);
    if (!bytes)
        return;
    zeb_info info;
    const zeb_status status = zeb_probe(bytes, ZEB_PROBE_BYTES, &info);
    if (status != ZEB_OK && status != ZEB_ERROR_CHANNELS)
        return;
    GstCaps* caps = gst_caps_new_simple("audio/x-zeb", "channels", G_TYPE_INT, (gint)info.channels,
                                        "rate", G_TYPE_INT, (gint)info.sample_rate, NULL);
    gst_type_find_suggest(find, GST_TYPE_FIND_MAXIMUM, caps);
    gst_caps_unref(caps);
}

static gboolean plugin_init(GstPlugin* plugin)
{
    /* Primary: a file that starts with our magic and a valid first frame
     * header is ours, and decodebin should not look further. */
    gboolean ok = gst_type_find_register(plugin, "audio/x-zeb", GST_RANK_PRIMARY, zeb_type_find,
                                         "zeb", gst_static_caps_get(&zeb_caps), NULL, NULL);
    ok &= GST_ELEMENT_REGISTER(zebparse, plugin);
    ok &= GST_ELEMENT_REGISTER(zebdec, plugin);
    ok &= GST_ELEMENT_REGISTER(zebenc, plugin);
    return ok;
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zeb,
                  "Reads and writes ZEB audio streams with libzeb", plugin_init, GST_ZEB_VERSION,
                  GST_ZEB_LICENSE, GST_ZEB_PACKAGE, GST_ZEB_ORIGIN)
