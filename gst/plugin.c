/* The zeb plugin: a typefinder for audio/x-zeb and the parser, decoder and
 * encoder elements, registered together. */
#include "gstzeb.h"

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
