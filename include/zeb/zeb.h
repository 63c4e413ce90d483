/* zeb.h: reading and writing ZEB audio streams (libzeb).
 *
 * A ZEB stream is an 8-byte file header and frames of ZEB_FRAME_SAMPLES
 * samples per channel (the last one shorter), each decodable on its own.
 * Samples are interleaved signed 16-bit values: sample i of channel c sits
 * at index i * channels + c.
 *
 * Memory: the library allocates only in the zeb_*_open functions (one block
 * per stream, unless the caller gives one: the handle, one encoded and one
 * decoded frame; an encoder's
 * batch of frames, at most 16 MiB of samples), in zeb_stream_decode_all
 * (its threads and their blocks), for the threads an encoder starts as its
 * first batches fill, and for an encoder that keeps its stream in memory,
 * as that grows. Threads start only as the work has frames for them. Everything else, in
 * particular zeb_stream_read, zeb_stream_next_frame and zeb_stream_seek,
 * allocates nothing and waits on nothing but the source's callbacks, so it
 * may run on an audio thread. Buffers passed in remain the caller's; a
 * handle is released by its _close function.
 *
 * Threads: a handle is used by one thread at a time (the caller locks if
 * several share it); different handles are independent. The frame-level
 * functions keep no state and may run on any number of threads at once.
 *
 * Arguments: a null handle or a null pointer where an object is expected
 * gives ZEB_ERROR_ARGUMENT; a getter given a null handle returns the zero
 * value its comment states, and a function returning nothing does nothing.
 * A value out of range gives ZEB_ERROR_ARGUMENT wherever it is passed: a
 * level other than the zeb_level values, a thread count above
 * ZEB_MAX_THREADS, 0 or more than ZEB_MAX_CHANNELS channels, a rate of 0 or
 * above ZEB_MAX_SAMPLE_RATE, a struct_size below the struct's first layout.
 * ZEB_ERROR_CHANNELS and ZEB_ERROR_LIMIT speak of streams, never of values
 * passed in: a stream read with too many channels, a length the format
 * cannot hold.
 *
 * Compatibility: within one major version, a program built against an
 * older header runs with a newer library. The values of zeb_status and
 * zeb_level, the constants, the members of zeb_info, zeb_predictor and
 * zeb_frame_header and the functions' signatures stay as they are. The structs the caller fills
 * and hands in (zeb_callbacks, zeb_output, zeb_open_options and
 * zeb_encoder_options) begin with their struct_size,
 * which the caller sets to sizeof of the struct as it was built; members
 * are only ever added at their end, and the library reads only the members
 * that size covers (absent ones count as null). New status values may be
 * added at the end of zeb_status: treat any unknown one as an error.
 */
#ifndef ZEB_ZEB_H
#define ZEB_ZEB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* On Windows the DLL exports the functions and its users import them;
 * a program linking the static library defines ZEB_STATIC (the CMake
 * package and zeb.pc's static flags do). Elsewhere only the functions of
 * this header leave the shared library. */
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(ZEB_STATIC)
#define ZEB_API
#elif defined(ZEB_BUILDING)
#define ZEB_API __declspec(dllexport)
#else
#define ZEB_API __declspec(dllimport)
#endif
#elif defined(ZEB_BUILDING) && defined(__GNUC__)
#define ZEB_API __attribute__((visibility("default")))
#else
#define ZEB_API
#endif

/* The header's version; zeb_version() gives the loaded library's, which
 * may be newer within the same major version. */
#define ZEB_VERSION_MAJOR 0
#define ZEB_VERSION_MINOR 2
#define ZEB_VERSION_PATCH 0
#define ZEB_VERSION_STRING "0.2.0"
/* Moves on whenever a change breaks programs built against the previous
 * header (a signature, a struct's first layout, a constant's value); the
 * shared library's SONAME carries it (libzeb.so.1). */
#define ZEB_ABI_VERSION 1

/* MAJOR << 16 | MINOR << 8 | PATCH of the library that is running. */
ZEB_API uint32_t zeb_version(void);
/* The same as "MAJOR.MINOR.PATCH"; never null. */
ZEB_API const char* zeb_version_string(void);

#define ZEB_FRAME_SAMPLES 5120 /* samples per channel in a full frame */
#define ZEB_MAX_CHANNELS 8
#define ZEB_MAX_SAMPLE_RATE 16777215
#define ZEB_PROBE_BYTES 16 /* what zeb_probe examines */
#define ZEB_HEADER_BYTES 8 /* the file header, before the first frame */
/* The header's count of a stream written where its length could not be
 * filled in afterwards (an output that cannot seek). A stream opened on a
 * source that can seek and has a size gets its length from that size and
 * its last frame instead (zeb_stream_info); through a pipe it stays
 * unknown, and such a stream plays as its frames go, as every stream does.
 * Programs show it as unknown, never as this number. */
#define ZEB_LENGTH_UNKNOWN 0xFFFFFFFFu
/* Bytes of a full frame; no frame of a stream is longer (see the layout
 * under Frames). */
#define ZEB_MAX_FRAME_BYTES(channels) ZEB_FRAME_BYTES(channels, ZEB_FRAME_SAMPLES)
/* The most threads a call takes; 0 asks for one per core. */
#define ZEB_MAX_THREADS 1024
/* The threads a count stands for in the calls that take one: `threads`
 * itself, or for 0 one per core this process may run on (its CPU affinity
 * where the system tells, at most ZEB_MAX_THREADS); 0 for a count above
 * ZEB_MAX_THREADS. A library built without threads runs every call on its
 * caller's thread and says 1. */
ZEB_API uint32_t zeb_thread_count(uint32_t threads);
/* The most sample frames one call of zeb_stream_decode_all's callback gets. */
#define ZEB_DECODE_BLOCK_FRAMES 614400

/* In C++ too the enums below hold any int, as they do in C: a value the
 * library does not know (a status from a newer one) is no fault of its own. */
#ifdef __cplusplus
#define ZEB_ENUM_INT : int
#else
#define ZEB_ENUM_INT
#endif

typedef enum zeb_status ZEB_ENUM_INT {
    ZEB_OK = 0,
    ZEB_END,            /* the pass has ended: no further samples (not an error) */
    ZEB_ERROR_ARGUMENT, /* a null pointer or a value out of range */
    ZEB_ERROR_MEMORY,
    ZEB_ERROR_OPEN,     /* the path cannot be opened; errno says why */
    ZEB_ERROR_READ,     /* the source cannot be read; for a path errno says why */
    ZEB_ERROR_WRITE,    /* the output callback failed */
    ZEB_ERROR_SEEK,     /* the source or the output cannot seek */
    ZEB_ERROR_NOT_ZEB,  /* the bytes do not start a ZEB stream */
    ZEB_ERROR_CHANNELS, /* the stream has more than ZEB_MAX_CHANNELS channels */
    ZEB_ERROR_FRAME,    /* a frame does not fit its stream */
    ZEB_ERROR_LIMIT,    /* a length the format cannot hold */
    ZEB_ERROR_LENGTH,   /* no samples, or not the number announced */
    ZEB_ERROR_STATE     /* the encoder has finished or failed */
} zeb_status;

/* A one-line reason, without a trailing period; never null, also for a
 * value that is not a zeb_status. */
ZEB_API const char* zeb_status_text(zeb_status status);

typedef struct zeb_info {
    uint32_t channels;
    uint32_t sample_rate;         /* samples per second per channel */
    uint32_t samples_per_channel; /* the header's count (zeb_probe), or the stream's
                                     length (zeb_stream_info) */
} zeb_info;

/* ---- Streams: one playback pass, frame k at byte 8 + k * ZEB_MAX_FRAME_BYTES,
 * ending at the first frame that yields no samples. */

typedef struct zeb_stream zeb_stream;

/* A source of bytes. read returns the bytes read into `buffer` (at most
 * `size`; 0 at the end) or -1 on an error. seek moves to `offset` bytes from
 * the start and returns 0, or -1; a null seek is a source that cannot seek,
 * such as a pipe: it is read once, in order. size, when not null, gives the
 * source's length in bytes or -1 when unknown; it is asked once, at open.
 *
 * The library checks what the callbacks say: a read that returns more than
 * `size` is ZEB_ERROR_READ, as -1 and every other negative value are, and
 * so is a size below -1 or beyond the longest stream the format holds
 * (open fails). It never asks to seek beyond the length size gave, unless
 * reads have since gone further (the source grew): a pass that gets there
 * has ended. Without a size it may seek past the end, where seek should
 * succeed and read return 0. The callbacks run on the thread that called
 * the library. */
typedef struct zeb_callbacks {
    size_t struct_size; /* sizeof(zeb_callbacks) as the caller was built */
    int64_t (*read)(void* user, void* buffer, size_t size);
    int (*seek)(void* user, uint64_t offset);
    int64_t (*size)(void* user);
} zeb_callbacks;

/* How a stream is opened. Passed as null: no flags, a block of the
 * library's own. With ZEB_OPEN_SEEKABLE a source that cannot seek is
 * refused with ZEB_ERROR_SEEK before a byte is read (a path or descriptor
 * that is no regular file read from its start: a FIFO whose writer is
 * silent would otherwise hold the probe; callbacks without seek). With
 * ZEB_OPEN_FIXED_SIZE the stream stops where its source ended at open:
 * bytes added later are not read (a source of unknown length is not
 * changed). Other flags are ZEB_ERROR_ARGUMENT.
 *
 * `block`, when not null, is the caller's memory for the stream: at least
 * zeb_stream_block_bytes(channels) bytes (`block_bytes`; fewer than the
 * stream needs is ZEB_ERROR_MEMORY), aligned for any type. It is the
 * stream's from the open to zeb_stream_close, which frees nothing of it;
 * after a failed open it is the caller's again. A program that keeps its record beside the stream so has
 * one allocation for both.
 *
 * `probed`, when not null, gets the header's figures once the probe has
 * read them, also when the open then refuses the stream (ZEB_ERROR_CHANNELS
 * names no count; the bytes of a pipe cannot be read again). */
#define ZEB_OPEN_SEEKABLE 1u
#define ZEB_OPEN_FIXED_SIZE 2u
typedef struct zeb_open_options {
    size_t struct_size; /* sizeof(zeb_open_options) as the caller was built */
    unsigned flags;     /* ZEB_OPEN_* */
    void* block;        /* optional: the caller's memory for the stream */
    size_t block_bytes; /* its size */
    zeb_info* probed;   /* optional: set by the probe */
} zeb_open_options;

/* Bytes of a block any stream of `channels` channels fits in (0: any
 * stream), a multiple of the alignment of any type; 0 for more than
 * ZEB_MAX_CHANNELS. */
ZEB_API size_t zeb_stream_block_bytes(uint32_t channels);

/* Each open reads and checks the first ZEB_PROBE_BYTES and refuses streams
 * of more than ZEB_MAX_CHANNELS channels; a stream whose header announces
 * ZEB_LENGTH_UNKNOWN on a source that can seek and has a size has its last
 * frame read too, to settle its length (a source that fails there is
 * ZEB_ERROR_READ). On failure *stream is null. A
 * path is opened without waiting for a writer (a FIFO does not block).
 * Only a regular file read from its start can seek: a descriptor handed
 * over partly read (a shell's standard input after another program took
 * its part) is read front to back from where it stands, like a pipe. A
 * descriptor stays the caller's: it is read and moved but never closed,
 * and on ZEB_ERROR_READ or ZEB_ERROR_OPEN errno says why (also for a path;
 * a folder is ZEB_ERROR_READ with EISDIR). Memory must outlive the stream.
 * The callbacks and options structs are copied: they need not outlive the
 * call. Statuses: ZEB_ERROR_ARGUMENT (a null pointer where one is needed,
 * a negative descriptor, options refused above), ZEB_ERROR_OPEN (a path
 * that cannot be opened), ZEB_ERROR_READ (the source fails, or a caller's
 * size no stream can have), ZEB_ERROR_SEEK (ZEB_OPEN_SEEKABLE),
 * ZEB_ERROR_NOT_ZEB, ZEB_ERROR_CHANNELS, ZEB_ERROR_MEMORY (no block, or the
 * caller's too small). */
ZEB_API zeb_status zeb_stream_open_path(const char* path, const zeb_open_options* options,
                                        zeb_stream** stream);
ZEB_API zeb_status zeb_stream_open_fd(int fd, const zeb_open_options* options, zeb_stream** stream);
ZEB_API zeb_status zeb_stream_open_memory(const void* bytes, size_t size,
                                          const zeb_open_options* options, zeb_stream** stream);
ZEB_API zeb_status zeb_stream_open_callbacks(const zeb_callbacks* callbacks, void* user,
                                             const zeb_open_options* options, zeb_stream** stream);
ZEB_API void zeb_stream_close(zeb_stream* stream);

/* Given a null stream the getters below return zeros, except
 * zeb_stream_size: -1. */
/* The stream's figures. Its length, samples_per_channel, is settled once,
 * at open: the header's count, or for a header announcing
 * ZEB_LENGTH_UNKNOWN on a source that can seek and has a size, where the
 * frame in the last slot ends (frames before it count full; a last frame
 * that yields nothing, being cut or not of the stream, adds nothing).
 * Through a source without both it stays ZEB_LENGTH_UNKNOWN. A pass may
 * end before the length, at a frame that does not decode. */
ZEB_API zeb_info zeb_stream_info(const zeb_stream* stream);
/* 1 when the source can seek (zeb_stream_seek works), else 0. */
ZEB_API int zeb_stream_can_seek(const zeb_stream* stream);
/* The source's length at open in bytes, -1 when unknown. */
ZEB_API int64_t zeb_stream_size(const zeb_stream* stream);
/* Frame slots that length holds (the last may be short); 0 when unknown. */
ZEB_API uint64_t zeb_stream_frame_slots(const zeb_stream* stream);
/* The next sample frame of the pass that zeb_stream_read would hand out,
 * counted from the start of the stream: sample frame s lies in frame
 * s / ZEB_FRAME_SAMPLES, as in every stream whose frames are all full but
 * the last. Once the pass has ended, where it ended. */
ZEB_API uint64_t zeb_stream_position(const zeb_stream* stream);

/* The length of one pass from the start, from the frame headers alone,
 * without decoding: the samples per channel it plays, for a program that
 * must know them before it writes a sample (a WAV header on a pipe) or
 * before it reads (a pass that will end short). Moves neither the pass
 * nor, as the next read sees it, the source. ZEB_ERROR_SEEK for a source
 * that cannot seek or has no size, ZEB_ERROR_READ when it fails. */
ZEB_API zeb_status zeb_stream_pass_length(zeb_stream* stream, uint64_t* samples_per_channel);

/* Where the source ends, in bytes from the start: for a source of known
 * size, that size (within a fixed one); otherwise the rest is read now and
 * counted, which ends the pass. ZEB_ERROR_READ when the source fails. */
ZEB_API zeb_status zeb_stream_source_end(zeb_stream* stream, uint64_t* end);

/* Decodes the next frame of the pass into `samples` (room for
 * ZEB_FRAME_SAMPLES * channels) and sets *frame_samples (per channel).
 * ZEB_OK; ZEB_END once the pass has ended (a frame that is missing, short or
 * does not decode); ZEB_ERROR_READ when the source fails, which also ends
 * it. Samples left by zeb_stream_read in the current frame are skipped. */
ZEB_API zeb_status zeb_stream_next_frame(zeb_stream* stream, int16_t* samples,
                                         uint32_t* frame_samples);
/* The next `count` sample frames of the pass. *got < count only where the
 * pass ends, and the status says why: ZEB_END or ZEB_ERROR_READ. */
ZEB_API zeb_status zeb_stream_read(zeb_stream* stream, int16_t* samples, uint32_t count,
                                   uint32_t* got);
/* Moves to the start of frame `frame` and starts a new pass there; a frame
 * beyond the source ends it at once. ZEB_ERROR_SEEK for a source that
 * cannot seek. The source itself is moved by the next read. */
ZEB_API zeb_status zeb_stream_seek(zeb_stream* stream, uint32_t frame);
/* Starts a new pass at sample frame `sample_frame` (see
 * zeb_stream_position): the samples read next are exactly those a straight
 * decode gives from there, within a frame too, and zeb_stream_next_frame
 * hands out the rest of that frame first. At or past the end of the stream
 * the pass ends there: the next read gives ZEB_END. On a source of known
 * size zeb_stream_position says at once where the pass ends, the end of
 * the frame in the last slot (for a cut stream: of the last whole frame
 * before the cut), which takes one read of that frame, once;
 * for a source of unknown size it says where the last frame ended once a
 * read has found it, or, if the frames end before the frame asked for,
 * the sample frame asked for. ZEB_ERROR_SEEK for a source that cannot
 * seek, ZEB_ERROR_READ when that frame cannot be read. Otherwise, like
 * zeb_stream_seek, it only moves the source at the next read. */
ZEB_API zeb_status zeb_stream_seek_sample(zeb_stream* stream, uint64_t sample_frame);

/* Receives decoded samples in order; returns 0, or non-zero to stop. */
typedef int (*zeb_samples_fn)(void* user, const int16_t* samples, size_t sample_frames);
/* Decodes the rest of the pass on `threads` threads (0: one per core, at
 * most ZEB_MAX_THREADS) and hands it to `write` in order; the samples do
 * not depend on the count. `write` and the source's callbacks run on the
 * calling thread, `write` with at most ZEB_DECODE_BLOCK_FRAMES sample
 * frames at a time. ZEB_OK at the end of the pass, ZEB_ERROR_READ,
 * ZEB_ERROR_WRITE (write returned non-zero) or ZEB_ERROR_MEMORY. */
ZEB_API zeb_status zeb_stream_decode_all(zeb_stream* stream, uint32_t threads, zeb_samples_fn write,
                                         void* user);

/* ---- Encoding */

/* How hard the encoder searches; the output depends only on the samples
 * and the level, never on the processor or the thread count. Against the
 * plain search (every scale factor of every slice, the nearest code for
 * each sample), measured by bench/codec_bench on twelve real recordings
 * (music, speech, sound effects and a six-channel mix from Debian's freely
 * licensed packages, assembled by bench/real-material):
 *   FAST     exactly the plain search's bytes, 5 to 8 times quicker than
 *            trying everything, about 300x real time for stereo 44.1 kHz;
 *            each frame continues from the previous one.
 *   DEFAULT  about 2.4 dB closer on average (1.6 dB at the least), about
 *            11x real time per core for stereo 44.1 kHz; each frame is
 *            coded on its own, so frames run side by side on every core.
 *   BEST     about 2.5 dB closer on average (1.6 dB at the least), about
 *            8x real time per core; each frame is coded on its own.
 * The gains depend on the material: on codec_bench's synthetic signals
 * DEFAULT gains 2.1 dB on music, 5.2 on speech, 2.0 at full scale, 1.7
 * clipped and 1.1 on a noisy mix (BEST 0.1 dB more on each). */
typedef enum zeb_level ZEB_ENUM_INT {
    ZEB_LEVEL_FAST = 0,
    ZEB_LEVEL_DEFAULT = 1,
    ZEB_LEVEL_BEST = 2
} zeb_level;

typedef struct zeb_encoder zeb_encoder;

/* An output of bytes. write returns 0, or -1 on an error. seek moves to
 * `offset` from the start and returns 0, or -1; it may be null. Both run on
 * the thread that called the encoder. */
typedef struct zeb_output {
    size_t struct_size; /* sizeof(zeb_output) as the caller was built */
    int (*write)(void* user, const void* bytes, size_t size);
    int (*seek)(void* user, uint64_t offset);
} zeb_output;

/* How an encoder is opened; zeb_encoder_options_init gives the defaults.
 * Like the structs the caller hands in above, it begins with its
 * struct_size and only grows at its end. */
typedef struct zeb_encoder_options {
    size_t struct_size; /* sizeof(zeb_encoder_options) as the caller was built */
    zeb_level level;
    uint32_t threads;             /* 0: one per core, at most ZEB_MAX_THREADS */
    uint32_t samples_per_channel; /* the length when known up front; 0: counted, and written by
                                     zeb_encoder_finish seeking back (ZEB_ERROR_SEEK if the output
                                     cannot); ZEB_LENGTH_UNKNOWN: the header announces none, no
                                     seek needed */
    uint32_t max_pending_frames;  /* the most frames held before bytes leave; 0: the library's
                                     bound, ZEB_DEFAULT_PENDING_FRAMES (a few frames, not per
                                     core) */
} zeb_encoder_options;
/* The frames an encoder holds at most before their bytes leave, unless
 * asked otherwise: about half a second at 44.1 kHz, whatever the cores. */
#define ZEB_DEFAULT_PENDING_FRAMES 4

/* struct_size, ZEB_LEVEL_DEFAULT, threads 0, length 0 (counted), pending
 * 0 (the library's bound). Does nothing with a null pointer. */
ZEB_API void zeb_encoder_options_init(zeb_encoder_options* options);
/* Opens an encoder for 1 to ZEB_MAX_CHANNELS channels at 1 to
 * ZEB_MAX_SAMPLE_RATE Hz; `options` may be null for the defaults, and is
 * copied. `threads` encode frames side by side; the bytes depend on
 * neither the thread count nor max_pending_frames. With a length of 0 the
 * header announces ZEB_LENGTH_UNKNOWN until zeb_encoder_finish seeks back
 * to write the count, so a stream cut short still plays as far as it got.
 * With a null `output` the stream is kept in memory (zeb_encoder_bytes);
 * the output struct is copied. ZEB_ERROR_SEEK for a length of 0 and an
 * output without seek; ZEB_ERROR_WRITE when the header cannot be written;
 * ZEB_ERROR_MEMORY. */
ZEB_API zeb_status zeb_encoder_open(uint32_t channels, uint32_t sample_rate,
                                    const zeb_encoder_options* options, const zeb_output* output,
                                    void* user, zeb_encoder** encoder);
/* Takes `sample_frames` interleaved sample frames, any number at a time.
 * Frames are coded and written a batch at a time, as soon as the batch is
 * complete: one frame at ZEB_LEVEL_FAST (which chains frames), else
 * max_pending_frames frames (fewer when the announced length or the 16 MiB
 * bound is reached first), coded on up to that many threads. More than
 * announced is ZEB_ERROR_LENGTH, more than a stream holds (UINT32_MAX per
 * channel) ZEB_ERROR_LIMIT; ZEB_ERROR_WRITE when the output fails,
 * ZEB_ERROR_STATE once the encoder has finished or failed; a failed call
 * leaves the encoder failed. */
ZEB_API zeb_status zeb_encoder_push(zeb_encoder* encoder, const int16_t* samples,
                                    size_t sample_frames);
/* Writes the last frame and, for a counted length, the header's count.
 * ZEB_ERROR_LENGTH when no samples came, or not as many as announced;
 * ZEB_ERROR_WRITE or ZEB_ERROR_SEEK when the output fails; ZEB_ERROR_STATE
 * when called again or after a failure. */
ZEB_API zeb_status zeb_encoder_finish(zeb_encoder* encoder);
/* The stream kept in memory so far; valid until the next call on the
 * encoder. Null and a *size of 0 for an encoder with an output, or null. */
ZEB_API const uint8_t* zeb_encoder_bytes(const zeb_encoder* encoder, size_t* size);
ZEB_API void zeb_encoder_close(zeb_encoder* encoder);

/* ---- Frames, for callers that manage the bytes themselves */

/* Layout. A stream is the file header (ZEB_HEADER_BYTES: the magic, then
 * the count as a big-endian u32), then frame k at ZEB_FRAME_OFFSET: every
 * frame but the last fills a slot of ZEB_MAX_FRAME_BYTES, so frame k
 * starts at sample frame k * ZEB_FRAME_SAMPLES. A frame is its header
 * (ZEB_FRAME_HEADER_BYTES), one predictor state per channel, then slices
 * from ZEB_SLICES_OFFSET on: each of ZEB_SLICE_SAMPLES samples per
 * channel, ZEB_SLICE_BYTES per channel, at most ZEB_FRAME_SLICES. All
 * fields are big-endian. ZEB_FRAME_OFFSET is a uint64_t: a stream's
 * bytes can go beyond 32 bits. */
#define ZEB_FRAME_HEADER_BYTES 8 /* channels u8, rate u24, samples u16, bytes u16 */
#define ZEB_PREDICTOR_BYTES 16   /* one channel's predictor state in a frame */
#define ZEB_SLICE_SAMPLES 20
#define ZEB_SLICE_BYTES 8
#define ZEB_FRAME_SLICES 256 /* per channel in a full frame */
/* Where a frame's slices begin, from the frame's first byte. */
#define ZEB_SLICES_OFFSET(channels) (ZEB_FRAME_HEADER_BYTES + ZEB_PREDICTOR_BYTES * (channels))
/* Bytes of a frame of `samples` (0 to ZEB_FRAME_SAMPLES) per channel. */
#define ZEB_FRAME_BYTES(channels, samples)                                                         \
    (ZEB_SLICES_OFFSET(channels) +                                                                 \
     ZEB_SLICE_BYTES * (channels) * (((samples) + ZEB_SLICE_SAMPLES - 1) / ZEB_SLICE_SAMPLES))
/* The byte offset of frame `frame`'s slot from the start of the stream. */
#define ZEB_FRAME_OFFSET(channels, frame)                                                          \
    (ZEB_HEADER_BYTES + ((uint64_t)(frame)) * ZEB_MAX_FRAME_BYTES(channels))

/* A frame's header as it stands; zeb_decode_frame judges whether the frame
 * belongs to a stream. */
typedef struct zeb_frame_header {
    uint32_t channels;
    uint32_t sample_rate;
    uint32_t samples; /* per channel */
    uint32_t bytes;   /* the frame's own statement of its size */
} zeb_frame_header;
/* Reads the ZEB_FRAME_HEADER_BYTES at `bytes`. ZEB_ERROR_FRAME for fewer
 * (*header zeroed). */
ZEB_API zeb_status zeb_read_frame_header(const uint8_t* bytes, size_t size,
                                         zeb_frame_header* header);
/* Frame slots the first `bytes` bytes of a stream of `channels` channels
 * reach into, the last possibly short: a byte offset within slot k gives
 * k + 1, one at its start k. 0 for at most ZEB_HEADER_BYTES bytes, and for
 * channels outside 1 to ZEB_MAX_CHANNELS. */
ZEB_API uint64_t zeb_frame_slots_in_bytes(uint32_t channels, uint64_t bytes);
/* The most samples per channel the first `bytes` bytes of such a stream
 * hold: ZEB_FRAME_SAMPLES per whole slot, and whole slices of a last, cut
 * or shorter slot. With a and b at slot starts, bytes a to b hold
 * zeb_samples_in_bytes(b) - zeb_samples_in_bytes(a). 0 for channels
 * outside 1 to ZEB_MAX_CHANNELS. */
ZEB_API uint64_t zeb_samples_in_bytes(uint32_t channels, uint64_t bytes);

/* One channel's predictor, as a frame stores it and the encoder carries it
 * from frame to frame. */
typedef struct zeb_predictor {
    int32_t history[4]; /* oldest first */
    int32_t weights[4];
} zeb_predictor;

/* Reads the first ZEB_PROBE_BYTES of a stream into *info. ZEB_ERROR_NOT_ZEB
 * (also for fewer bytes), or ZEB_ERROR_CHANNELS with *info filled in. */
ZEB_API zeb_status zeb_probe(const uint8_t* bytes, size_t size, zeb_info* info);
/* Decodes the frame at `bytes` (at most ZEB_MAX_FRAME_BYTES(channels) of
 * `size` are looked at) into `samples`, room for ZEB_FRAME_SAMPLES *
 * channels. Sets *frame_samples and *frame_bytes (either may be null; both
 * 0 on failure). ZEB_ERROR_FRAME when the frame does not fit `info` or its
 * own size. */
ZEB_API zeb_status zeb_decode_frame(const zeb_info* info, const uint8_t* bytes, size_t size,
                                    int16_t* samples, uint32_t* frame_samples, size_t* frame_bytes);

/* Several frames at once, each decoded exactly as zeb_decode_frame
 * decodes it alone, and side by side in the decoder's vector lanes, which
 * is what makes this faster than a frame at a time. The frames lie back
 * to back from `bytes` (each starts where the one before ends by its own
 * size, as a stream's do), within `size`; their samples go one after
 * another to `samples`, room for max_frames * ZEB_FRAME_SAMPLES * channels.
 * Decodes up to `max_frames` of them, stopping before a frame
 * zeb_decode_frame would refuse, and after one shorter than
 * ZEB_FRAME_SAMPLES (a stream's last). Sets *frames, *sample_frames (per
 * channel, over all frames) and *used_bytes (each may be null; all 0 on
 * failure). ZEB_ERROR_FRAME when the first frame is refused (a later one
 * is left for the next call); ZEB_ERROR_ARGUMENT for max_frames of 0.
 * Takes no memory and no lock: any thread, any number at once. */
ZEB_API zeb_status zeb_decode_frames(const zeb_info* info, const uint8_t* bytes, size_t size,
                                     uint32_t max_frames, int16_t* samples, uint32_t* frames,
                                     size_t* sample_frames, size_t* used_bytes);

/* One sample of full scale -1.0 to 1.0 as 16 bits, the way every float
 * input is taken: times 32768, rounded to nearest with halves away from
 * zero, saturated to -32768..32767; NaN is 0. */
ZEB_API int16_t zeb_sample_from_float(double value);

/* The state every channel of a new stream starts from. Does nothing with a
 * null pointer, as zeb_write_header does. */
ZEB_API void zeb_predictor_init(zeb_predictor* predictor);
/* The file header: ZEB_HEADER_BYTES bytes. */
ZEB_API void zeb_write_header(uint8_t* out, uint32_t samples_per_channel);
/* Encodes 1 to ZEB_FRAME_SAMPLES sample frames (`count`; others are
 * ZEB_ERROR_ARGUMENT) as one frame at `out` (room for
 * ZEB_MAX_FRAME_BYTES(channels)), continuing from and updating one
 * predictor per channel. Sets *frame_bytes (0 on failure). FAST gives the frames
 * zeb_encoder writes; DEFAULT and BEST search from the predictors given
 * rather than from the input before the frame, as zeb_encoder does, so
 * their bytes may differ from its. */
ZEB_API zeb_status zeb_encode_frame(zeb_level level, uint32_t channels, uint32_t sample_rate,
                                    const int16_t* samples, uint32_t count,
                                    zeb_predictor* predictors, uint8_t* out, size_t* frame_bytes);

#ifdef __cplusplus
}
#endif

#endif /* ZEB_ZEB_H */
