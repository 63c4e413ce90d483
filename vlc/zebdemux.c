/* The VLC module: a demuxer that reads a ZEB stream through the library's
 * own stream and hands VLC decoded 16-bit samples, as VLC's WAV demuxer
 * hands it PCM.
 *
 * Why the demuxer decodes: VLC keeps or drops whole blocks around a seek's
 * target, so a block of one compressed frame would start a precise seek
 * at its frame's first sample. The library's stream starts a pass at any sample
 * frame, ends it where every other client ends it (a missing, short or
 * undecodable frame) and settles the length, so VLC plays, seeks and times
 * a stream exactly as zebtool and rurivaz do, with nothing of the format's
 * layout known here. */

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Before every other header of VLC's. */
#include <vlc_common.h>

#include <vlc_aout.h>
#include <vlc_demux.h>
#include <vlc_dialog.h>
#include <vlc_plugin.h>

#include <zeb/zeb.h>

/* The rates VLC's audio output opens at, its own bounds (its headers do not
 * name them). A stream at another rate is shown with its length, as
 * rurivaz shows it, but not played: every block would fail to find an
 * output. */
#define VLC_LOWEST_RATE 4000
#define VLC_HIGHEST_RATE 384000

/* What media information shows as the codec, with the stream's own name. */
#define ZEB_FOURCC VLC_FOURCC('z', 'e', 'b', ' ')

struct demux_sys_t {
    zeb_stream* stream;
    zeb_info info;
    es_out_id_t* es;
    /* The first frame, decoded at open to know the stream plays at all;
     * handed out by the first Demux unless a seek comes first. */
    block_t* first;
    /* Set by a seek: the next block starts a new pass. */
    bool discontinuity;
    /* The pass has ended and said so. */
    bool ended;
    uint8_t reorder[AOUT_CHAN_MAX];
    bool needs_reorder;
};

/* ---- The source: VLC's stream as the library's callbacks */

static int64_t read_source(void* user, void* buffer, size_t size)
{
    const ssize_t got = vlc_stream_Read((stream_t*)user, buffer, size);
    return got < 0 ? -1 : (int64_t)got;
}

static int seek_source(void* user, uint64_t offset)
{
    return vlc_stream_Seek((stream_t*)user, offset) == VLC_SUCCESS ? 0 : -1;
}

static int64_t size_source(void* user)
{
    uint64_t size;
    if (vlc_stream_GetSize((stream_t*)user, &size) != VLC_SUCCESS || size > INT64_MAX)
        return -1;
    return (int64_t)size;
}

static zeb_status open_source(stream_t* source, zeb_stream** stream)
{
    bool can_seek = false;
    vlc_stream_Control(source, STREAM_CAN_SEEK, &can_seek);
    const zeb_callbacks callbacks = {
        .struct_size = sizeof callbacks,
        .read = read_source,
        .seek = can_seek ? seek_source : NULL,
        .size = size_source,
    };
    return zeb_stream_open_callbacks(&callbacks, source, NULL, stream);
}

/* ---- Time: sample frames and VLC's microseconds */

static mtime_t sample_time(uint64_t sample_frame, uint32_t rate)
{
    return (mtime_t)(sample_frame / rate * CLOCK_FREQ + sample_frame % rate * CLOCK_FREQ / rate);
}

/* The sample frame that plays at `time`: round(time x rate). */
static uint64_t time_sample(mtime_t time, uint32_t rate)
{
    if (time <= 0)
        return 0;
    /* No stream is longer; beyond it the product below could overflow. */
    const mtime_t longest = (mtime_t)(UINT32_MAX / rate + 1) * CLOCK_FREQ;
    if (time > longest)
        time = longest;
    const uint64_t seconds = (uint64_t)(time / CLOCK_FREQ);
    const uint64_t rest = (uint64_t)(time % CLOCK_FREQ);
    return seconds * rate + (rest * rate + CLOCK_FREQ / 2) / CLOCK_FREQ;
}

static bool length_known(const zeb_info* info)
{
    return info->samples_per_channel != ZEB_LENGTH_UNKNOWN;
}

/* ---- Channels */

/* The positions of a stream's channels, in its order: the default layout
 * for the count, the same that the GStreamer elements give (mono; stereo;
 * 2.1; quad; 5.0; 5.1; 6.1; 7.1 with the side pair last), written in
 * VLC's names. */
static const uint32_t* stream_positions(uint32_t channels)
{
    static const uint32_t layouts[ZEB_MAX_CHANNELS][ZEB_MAX_CHANNELS + 1] = {
        {AOUT_CHAN_CENTER, 0},
        {AOUT_CHAN_LEFT, AOUT_CHAN_RIGHT, 0},
        {AOUT_CHAN_LEFT, AOUT_CHAN_RIGHT, AOUT_CHAN_LFE, 0},
        {AOUT_CHAN_LEFT, AOUT_CHAN_RIGHT, AOUT_CHAN_REARLEFT, AOUT_CHAN_REARRIGHT, 0},
        {AOUT_CHAN_LEFT, AOUT_CHAN_RIGHT, AOUT_CHAN_CENTER, AOUT_CHAN_REARLEFT, AOUT_CHAN_REARRIGHT,
         0},
        {AOUT_CHAN_LEFT, AOUT_CHAN_RIGHT, AOUT_CHAN_CENTER, AOUT_CHAN_LFE, AOUT_CHAN_REARLEFT,
         AOUT_CHAN_REARRIGHT, 0},
        {AOUT_CHAN_LEFT, AOUT_CHAN_RIGHT, AOUT_CHAN_CENTER, AOUT_CHAN_LFE, AOUT_CHAN_REARLEFT,
         AOUT_CHAN_REARRIGHT, AOUT_CHAN_REARCENTER, 0},
        {AOUT_CHAN_LEFT, AOUT_CHAN_RIGHT, AOUT_CHAN_CENTER, AOUT_CHAN_LFE, AOUT_CHAN_REARLEFT,
         AOUT_CHAN_REARRIGHT, AOUT_CHAN_MIDDLELEFT, AOUT_CHAN_MIDDLERIGHT, 0},
    };
    return layouts[channels - 1];
}

static uint32_t positions_mask(const uint32_t* positions)
{
    uint32_t mask = 0;
    for (; *positions; ++positions)
        mask |= *positions;
    return mask;
}

/* ---- Refusals */

/* A ZEB stream VLC cannot play: said in the log, and to the user in a
 * dialog unless VLC is only looking the file over. */
static void refuse(demux_t* demux, const char* reason)
{
    msg_Err(demux, "%s", reason);
    if (!demux->b_preparsing)
        vlc_dialog_display_error(demux, "ZEB stream", "%s", reason);
}

/* ---- Blocks */

/* The next frame of the pass as a block of samples in VLC's order, or null
 * where the pass has ended. */
static block_t* next_block(demux_t* demux)
{
    demux_sys_t* sys = demux->p_sys;
    const uint32_t channels = sys->info.channels;
    block_t* block = block_Alloc((size_t)ZEB_FRAME_SAMPLES * channels * sizeof(int16_t));
    if (!block)
        return NULL;
    const uint64_t first = zeb_stream_position(sys->stream);
    uint32_t samples = 0;
    const zeb_status status =
        zeb_stream_next_frame(sys->stream, (int16_t*)block->p_buffer, &samples);
    if (status != ZEB_OK || samples == 0) {
        if (status == ZEB_ERROR_READ)
            msg_Err(demux, "%s", zeb_status_text(status));
        block_Release(block);
        return NULL;
    }
    block->i_buffer = (size_t)samples * channels * sizeof(int16_t);
    if (sys->needs_reorder)
        aout_ChannelReorder(block->p_buffer, block->i_buffer, (uint8_t)channels, sys->reorder,
                            VLC_CODEC_S16N);
    const uint32_t rate = sys->info.sample_rate;
    block->i_nb_samples = samples;
    block->i_pts = block->i_dts = VLC_TS_0 + sample_time(first, rate);
    block->i_length = sample_time(first + samples, rate) - sample_time(first, rate);
    return block;
}

static void add_es(demux_t* demux)
{
    demux_sys_t* sys = demux->p_sys;
    const zeb_info* info = &sys->info;
    es_format_t format;
    es_format_Init(&format, AUDIO_ES, VLC_CODEC_S16N);
    format.i_original_fourcc = ZEB_FOURCC;
    format.psz_description = strdup("ZEB audio");
    format.audio.i_rate = info->sample_rate;
    format.audio.i_channels = info->channels;
    format.audio.i_physical_channels = positions_mask(stream_positions(info->channels));
    format.audio.i_bitspersample = 16;
    format.audio.i_blockalign = info->channels * sizeof(int16_t);
    /* The stream's own rate, not the decoded one's: every frame but the
     * last is full, so the bytes per second are fixed by the format. */
    format.i_bitrate = (unsigned)((uint64_t)ZEB_MAX_FRAME_BYTES(info->channels) * 8 *
                                  info->sample_rate / ZEB_FRAME_SAMPLES);
    sys->es = es_out_Add(demux->out, &format);
    es_format_Clean(&format);
}

/* ---- Demuxing */

/* A pass that ends before the stream's length is no silent success: it
 * is said once, as zebtool says it. */
static void end_pass(demux_t* demux)
{
    demux_sys_t* sys = demux->p_sys;
    const uint64_t ended = zeb_stream_position(sys->stream);
    if (!sys->ended && length_known(&sys->info) && ended < sys->info.samples_per_channel)
        msg_Warn(demux,
                 "the pass ends at frame %" PRIu64 ": %" PRIu64
                 " of the %u samples per channel the header announces are played",
                 ended / ZEB_FRAME_SAMPLES, ended, sys->info.samples_per_channel);
    sys->ended = true;
}

static bool playable_rate(uint32_t rate)
{
    return rate >= VLC_LOWEST_RATE && rate <= VLC_HIGHEST_RATE;
}

static int Demux(demux_t* demux)
{
    demux_sys_t* sys = demux->p_sys;
    if (!sys->es) {
        char reason[128];
        snprintf(reason, sizeof reason, "a rate of %u Hz, which VLC cannot play (%d to %d Hz)",
                 sys->info.sample_rate, VLC_LOWEST_RATE, VLC_HIGHEST_RATE);
        refuse(demux, reason);
        return VLC_DEMUXER_EOF;
    }
    block_t* block = sys->first;
    sys->first = NULL;
    if (!block)
        block = next_block(demux);
    if (!block) {
        end_pass(demux);
        return VLC_DEMUXER_EOF;
    }
    if (sys->discontinuity) {
        block->i_flags |= BLOCK_FLAG_DISCONTINUITY;
        sys->discontinuity = false;
    }
    es_out_SetPCR(demux->out, block->i_pts);
    es_out_Send(demux->out, sys->es, block);
    return VLC_DEMUXER_SUCCESS;
}

static int seek_sample(demux_t* demux, uint64_t sample_frame)
{
    demux_sys_t* sys = demux->p_sys;
    if (!zeb_stream_can_seek(sys->stream))
        return VLC_EGENERIC;
    if (zeb_stream_seek_sample(sys->stream, sample_frame) != ZEB_OK)
        return VLC_EGENERIC;
    if (sys->first) {
        block_Release(sys->first);
        sys->first = NULL;
    }
    sys->discontinuity = true;
    sys->ended = false;
    return VLC_SUCCESS;
}

static int Control(demux_t* demux, int query, va_list args)
{
    demux_sys_t* sys = demux->p_sys;
    const zeb_info* info = &sys->info;
    const uint64_t position = zeb_stream_position(sys->stream);
    /* The first frame, decoded at open, is still to come. */
    const uint64_t next = sys->first ? 0 : position;
    switch (query) {
    case DEMUX_CAN_SEEK:
        *va_arg(args, bool*) = zeb_stream_can_seek(sys->stream) != 0;
        return VLC_SUCCESS;
    case DEMUX_GET_LENGTH:
        *va_arg(args, int64_t*) =
            length_known(info) ? sample_time(info->samples_per_channel, info->sample_rate) : 0;
        return VLC_SUCCESS;
    case DEMUX_GET_TIME:
        *va_arg(args, int64_t*) = sample_time(next, info->sample_rate);
        return VLC_SUCCESS;
    case DEMUX_GET_POSITION: {
        double* fraction = va_arg(args, double*);
        if (!length_known(info) || info->samples_per_channel == 0)
            return VLC_EGENERIC;
        *fraction = (double)next / info->samples_per_channel;
        return VLC_SUCCESS;
    }
    case DEMUX_SET_TIME: {
        const int64_t time = va_arg(args, int64_t);
        (void)va_arg(args, int); /* precise or not: every seek is exact */
        return seek_sample(demux, time_sample(time, info->sample_rate));
    }
    case DEMUX_SET_POSITION: {
        const double fraction = va_arg(args, double);
        (void)va_arg(args, int);
        if (!length_known(info) || !(fraction >= 0.0))
            return VLC_EGENERIC;
        const double target = fraction * info->samples_per_channel + 0.5;
        return seek_sample(demux, target >= (double)info->samples_per_channel
                                      ? info->samples_per_channel
                                      : (uint64_t)target);
    }
    case DEMUX_CAN_PAUSE:
    case DEMUX_SET_PAUSE_STATE:
    case DEMUX_CAN_CONTROL_PACE:
    case DEMUX_GET_PTS_DELAY: return vlc_stream_vaControl(demux->s, query, args);
    default: return VLC_EGENERIC;
    }
}

/* ---- Opening */

static void release(demux_sys_t* sys)
{
    if (sys->first)
        block_Release(sys->first);
    zeb_stream_close(sys->stream);
    free(sys);
}

static int Open(vlc_object_t* object)
{
    demux_t* demux = (demux_t*)object;
    const uint8_t* peek;
    zeb_info info;
    if (vlc_stream_Peek(demux->s, &peek, ZEB_PROBE_BYTES) < ZEB_PROBE_BYTES)
        return VLC_EGENERIC;
    const zeb_status probed = zeb_probe(peek, ZEB_PROBE_BYTES, &info);
    if (probed == ZEB_ERROR_NOT_ZEB)
        return VLC_EGENERIC;
    if (probed != ZEB_OK) {
        char reason[96];
        snprintf(reason, sizeof reason, "%s (%u channels)", zeb_status_text(probed), info.channels);
        refuse(demux, reason);
        return VLC_EGENERIC;
    }

    demux_sys_t* sys = calloc(1, sizeof *sys);
    if (!sys)
        return VLC_ENOMEM;
    demux->p_sys = sys;
    const zeb_status opened = open_source(demux->s, &sys->stream);
    if (opened != ZEB_OK) {
        refuse(demux, zeb_status_text(opened));
        release(sys);
        return VLC_EGENERIC;
    }
    sys->info = zeb_stream_info(sys->stream);
    const uint32_t* positions = stream_positions(sys->info.channels);
    sys->needs_reorder =
        aout_CheckChannelReorder(positions, NULL, positions_mask(positions), sys->reorder) != 0;
    sys->first = next_block(demux);
    if (!sys->first) {
        refuse(demux, "the first frame does not decode; nothing to play");
        release(sys);
        return VLC_EGENERIC;
    }
    if (playable_rate(sys->info.sample_rate))
        add_es(demux);
    if (playable_rate(sys->info.sample_rate) && !sys->es) {
        release(sys);
        return VLC_EGENERIC;
    }
    demux->pf_demux = Demux;
    demux->pf_control = Control;
    return VLC_SUCCESS;
}

static void Close(vlc_object_t* object)
{
    demux_t* demux = (demux_t*)object;
    release(demux->p_sys);
}

/* Above VLC's elementary stream demuxer (155), which takes a file named
 * ".mp3" on little evidence, so that a ZEB stream is found whatever it is
 * called; the probe takes nothing but a ZEB stream, and the demuxers
 * ranked higher (ASF, AVI, MP4) look for their own magic bytes. */
#define ZEB_DEMUX_PRIORITY 200

/* clang-format off */
vlc_module_begin()
    set_shortname("ZEB")
    set_description("ZEB audio demuxer")
    set_category(CAT_INPUT)
    set_subcategory(SUBCAT_INPUT_DEMUX)
    set_capability("demux", ZEB_DEMUX_PRIORITY)
    set_callbacks(Open, Close)
    add_shortcut("zeb")
vlc_module_end()
