// The stream layer behind callbacks that lie, as the input tells them to:
// reads that return more than asked, INT64_MAX, INT64_MIN or other
// negative counts, or stop early; sizes that are too large, negative or
// wrong; seeks that fail. Whatever they say, no buffer may be overrun and
// no size trusted into an allocation (ASan), a count that cannot be true
// ends the pass with ZEB_ERROR_READ, the samples before it are the honest
// pass's, and no seek goes beyond the size the source gave or the bytes it
// has shown.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "zeb/zeb.h"

namespace
{

enum Lie : uint8_t {
    HONEST,
    MORE_THAN_ASKED, // the bytes given, plus the argument
    INT64_MAX_COUNT,
    INT64_MIN_COUNT,
    NEGATIVE,  // minus the argument, minus 2
    MINUS_ONE, // the one failure a read may report
    NOTHING,   // 0: the source ends early
    FEWER,     // an honest short read of argument + 1 bytes
    LIE_KINDS
};

struct Script {
    uint8_t at[LIE_READS]; // read call at which each lie comes
    Lie lie[LIE_READS];
    uint8_t argument[LIE_READS];
};

struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    size_t shown = 0; // the furthest byte handed out
    int64_t told = -1;
    Script script{};
    uint32_t reads = 0;
    uint8_t failing_seek = 0; // 1 + the seek call that fails, or 0
    uint32_t seeks = 0;
    bool lied = false; // a count the library must not believe was returned
    bool cut = false;  // an early end: the pass may stop short
};

int64_t lying_read(void* user, void* buffer, size_t size)
{
    Source* s = static_cast<Source*>(user);
    const uint32_t call = s->reads++;
    Lie lie = HONEST;
    uint8_t argument = 0;
    for (size_t i = 0; i < LIE_READS; ++i)
        if (s->script.at[i] == call && s->script.lie[i] != HONEST) {
            lie = s->script.lie[i];
            argument = s->script.argument[i];
        }
    size_t take = std::min(size, s->size - s->pos);
    if (lie == FEWER)
        take = std::min<size_t>(take, size_t{argument} + 1);
    if (lie == NOTHING && take > 0) {
        take = 0;
        s->cut = true;
    }
    // The bytes themselves always stay within the buffer: only the count lies.
    std::memcpy(buffer, s->data + s->pos, take);
    s->pos += take;
    s->shown = std::max(s->shown, s->pos);
    switch (lie) {
    case HONEST:
    case NOTHING:
    case FEWER: return static_cast<int64_t>(take);
    case MORE_THAN_ASKED: s->lied = true; return static_cast<int64_t>(size) + 1 + argument;
    case INT64_MAX_COUNT: s->lied = true; return INT64_MAX;
    case INT64_MIN_COUNT: s->lied = true; return INT64_MIN;
    case NEGATIVE: s->lied = true; return -2 - static_cast<int64_t>(argument);
    case MINUS_ONE: s->lied = true; return -1;
    case LIE_KINDS: break;
    }
    return 0;
}

int lying_seek(void* user, uint64_t offset)
{
    Source* s = static_cast<Source*>(user);
    // The library's word: never past the size given, unless the source
    // has shown bytes there since.
    if (s->told >= 0 && offset > static_cast<uint64_t>(s->told) && offset > s->shown)
        std::abort();
    if (++s->seeks == s->failing_seek) {
        s->lied = true;
        return -1;
    }
    s->pos = static_cast<size_t>(std::min<uint64_t>(offset, s->size));
    return 0;
}

int64_t told_size(void* user)
{
    return static_cast<Source*>(user)->told;
}

int collect(void* user, const int16_t* samples, size_t sample_frames)
{
    auto* out = static_cast<std::pair<std::vector<int16_t>, uint32_t>*>(user);
    out->first.insert(out->first.end(), samples, samples + sample_frames * out->second);
    return 0;
}

// The rest of the pass as `reader` takes it; the status it ends with.
zeb_status take_pass(zeb_stream* stream, uint8_t reader, const uint8_t* data, size_t size,
                     std::vector<int16_t>* out)
{
    const uint32_t channels = zeb_stream_info(stream).channels;
    if (reader == 2) {
        std::pair<std::vector<int16_t>, uint32_t> all{{}, channels};
        const zeb_status status = zeb_stream_decode_all(stream, 1 + data[0] % 4, collect, &all);
        *out = std::move(all.first);
        return status == ZEB_OK ? ZEB_END : status;
    }
    std::vector<int16_t> pcm(size_t{3 * ZEB_FRAME_SAMPLES} * channels);
    for (size_t i = 0;; ++i) {
        uint32_t got = 0;
        zeb_status status;
        if (reader == 1) {
            status = zeb_stream_next_frame(stream, pcm.data(), &got);
        } else {
            const uint32_t want = 1 + (data[i % size] * 67u) % (3 * ZEB_FRAME_SAMPLES);
            status = zeb_stream_read(stream, pcm.data(), want, &got);
            if (got > want || (status == ZEB_OK) != (got == want))
                std::abort();
        }
        out->insert(out->end(), pcm.begin(), pcm.begin() + size_t{got} * channels);
        if (status != ZEB_OK)
            return status;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < LIE_PREFIX_BYTES + 1)
        return 0;
    const uint8_t mode = data[0];
    const uint8_t reader = mode % 3;
    const bool seekable = mode & 4;
    const bool seek_first = seekable && (mode & 8);
    const uint8_t size_lie = data[1] % 8;
    const uint64_t target = get_be(data + 2, 3) * 7;
    Source source{data + LIE_PREFIX_BYTES, size - LIE_PREFIX_BYTES};
    for (size_t i = 0; i < LIE_READS; ++i) {
        const uint8_t* lie = data + 5 + 3 * i;
        source.script.at[i] = lie[0] % 32;
        source.script.lie[i] = static_cast<Lie>(lie[1] % LIE_KINDS);
        source.script.argument[i] = lie[2];
    }
    source.failing_seek = seekable ? data[5 + 3 * LIE_READS] % 8 : 0;

    // A size that is not a length: open must refuse it before reading.
    const int64_t real = static_cast<int64_t>(source.size);
    const int64_t sizes[] = {real,
                             -1,
                             real + 1 + data[1],
                             INT64_MAX,
                             -2,
                             int64_t{1} << 40,
                             INT64_MIN,
                             real > 0 ? real - 1 : 0};
    source.told = sizes[size_lie];
    const bool impossible = source.told < -1 || source.told >= int64_t{1} << 40;
    const zeb_callbacks io = {sizeof(zeb_callbacks), lying_read, seekable ? lying_seek : nullptr,
                              size_lie == 1 ? nullptr : told_size};
    if (size_lie == 1)
        source.told = -1;
    zeb_stream* stream = nullptr;
    const zeb_status opened = zeb_stream_open_callbacks(&io, &source, nullptr, &stream);
    if ((opened == ZEB_OK) != (stream != nullptr))
        std::abort();
    if (impossible && size_lie != 1 && opened != ZEB_ERROR_READ)
        std::abort();
    if (!stream) {
        if (source.lied && opened != ZEB_ERROR_READ)
            std::abort();
        return 0;
    }

    // The honest pass over the same bytes, from the same place.
    zeb_stream* honest = nullptr;
    if (zeb_stream_open_memory(source.data, source.size, nullptr, &honest) != ZEB_OK)
        std::abort();
    if (seek_first) {
        // A seek into the last slot reads its frame: a lie there fails it.
        const zeb_status sought = zeb_stream_seek_sample(stream, target);
        if (sought == ZEB_ERROR_READ && source.lied) {
            zeb_stream_close(honest);
            zeb_stream_close(stream);
            return 0;
        }
        if (sought != ZEB_OK || zeb_stream_seek_sample(honest, target) != ZEB_OK)
            std::abort();
    }
    std::vector<int16_t> want;
    if (take_pass(honest, 0, data, size, &want) != ZEB_END)
        std::abort();

    std::vector<int16_t> got;
    const zeb_status end = take_pass(stream, reader, data, size, &got);
    // The first count that cannot be true ends the pass as a failure;
    // without one the pass ends cleanly, whole unless the source stopped.
    if (end != (source.lied ? ZEB_ERROR_READ : ZEB_END))
        std::abort();
    if (got.size() > want.size() || !std::equal(got.begin(), got.end(), want.begin()))
        std::abort();
    if (!source.lied && !source.cut && got != want)
        std::abort();
    zeb_stream_close(honest);
    zeb_stream_close(stream);
    return 0;
}
