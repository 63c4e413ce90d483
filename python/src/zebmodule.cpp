// zeb._zeb: the thin layer between Python and zeb.h.
//
// It owns streams and runs the library with the GIL released; the choices a
// Python caller sees (argument checks, dtypes, shapes, exceptions) are made
// in zeb/__init__.py. Written against the Python C API directly, so no C++
// exception is ever thrown: every failure is a status or a Python error set
// on the way out, as the interpreter expects.
//
// Sample kinds, as the Python layer passes them: 0 int16, 1 float32,
// 2 float64. Floats are sample / 32768 on the way out, and on the way in
// scaled by 32768, rounded (halves away from zero) and saturated, as
// zebtool encode does with what it reads.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include <zeb/zeb.h>

namespace
{

enum Kind { KIND_INT16 = 0, KIND_FLOAT32 = 1, KIND_FLOAT64 = 2 };

size_t kind_bytes(int kind)
{
    return kind == KIND_INT16     ? sizeof(int16_t)
           : kind == KIND_FLOAT32 ? sizeof(float)
                                  : sizeof(double);
}

// Writes `values` samples to `out` (of the kind given) at element `at`.
void store(const int16_t* samples, size_t values, int kind, void* out, size_t at)
{
    switch (kind) {
    case KIND_INT16:
        std::memcpy(static_cast<int16_t*>(out) + at, samples, values * sizeof(int16_t));
        break;
    case KIND_FLOAT32: {
        float* to = static_cast<float*>(out) + at;
        for (size_t i = 0; i < values; ++i)
            to[i] = static_cast<float>(samples[i]) / 32768.0f;
        break;
    }
    default: {
        double* to = static_cast<double*>(out) + at;
        for (size_t i = 0; i < values; ++i)
            to[i] = static_cast<double>(samples[i]) / 32768.0;
        break;
    }
    }
}

// ---- A Python error raised inside a callback, kept until the library
// returns: the callback can only answer -1.

struct Pending {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};

// With the GIL held.
void pending_take(Pending* pending)
{
    if (pending->type) {
        PyErr_Clear(); // the first failure is the one that stopped the library
        return;
    }
    PyErr_Fetch(&pending->type, &pending->value, &pending->traceback);
}

// With the GIL held: true (and the error set again) when one is pending.
bool pending_raise(Pending* pending)
{
    if (!pending->type)
        return false;
    PyErr_Restore(pending->type, pending->value, pending->traceback);
    *pending = Pending{};
    return true;
}

void pending_clear(Pending* pending)
{
    Py_CLEAR(pending->type);
    Py_CLEAR(pending->value);
    Py_CLEAR(pending->traceback);
}

// ---- Samples: memory the library decoded into, lent to numpy through the
// buffer protocol, so the array is the decode's own memory.

struct Samples {
    PyObject_HEAD void* data;
    Py_ssize_t bytes;
};

// Both types are heap types (made by PyType_FromSpec, as current Python
// prefers); an instance holds a reference to its type.
void samples_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    std::free(reinterpret_cast<Samples*>(self)->data);
    type->tp_free(self);
    Py_DECREF(type);
}

int samples_getbuffer(PyObject* self, Py_buffer* view, int flags)
{
    Samples* samples = reinterpret_cast<Samples*>(self);
    return PyBuffer_FillInfo(view, self, samples->data, samples->bytes, 0, flags);
}

#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
constexpr unsigned long TYPE_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned long TYPE_FLAGS = Py_TPFLAGS_DEFAULT;
#endif

PyType_Slot samples_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(samples_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(samples_getbuffer)},
    {Py_tp_doc, const_cast<char*>("Decoded samples, shared with the array made over them.")},
    {0, nullptr},
};
PyType_Spec samples_type_def = {"zeb._zeb.Samples", sizeof(Samples), 0, TYPE_FLAGS, samples_slots};
PyTypeObject* SamplesType = nullptr;

// ---- Stream

struct Stream {
    PyObject_HEAD zeb_stream* stream;
    // A file object the callbacks read, or null for a path.
    PyObject* file;
    PyObject* readinto; // its bound readinto, or null to use read
    long long base;     // where the stream starts in the file object
    long long size;     // the file object's bytes from base, -1 when unknown
    uint32_t channels;  // of the stream, kept for after it is closed
    int seekable;
    Pending pending;
    std::mutex* lock; // one call at a time, whichever thread makes it
};

int64_t file_read(void* user, void* buffer, size_t size)
{
    Stream* self = static_cast<Stream*>(user);
    const PyGILState_STATE gil = PyGILState_Ensure();
    int64_t got = -1;
    if (self->readinto) {
        PyObject* view = PyMemoryView_FromMemory(static_cast<char*>(buffer),
                                                 static_cast<Py_ssize_t>(size), PyBUF_WRITE);
        PyObject* result = view ? PyObject_CallOneArg(self->readinto, view) : nullptr;
        if (result == Py_None) {
            got = 0; // a non-blocking source with nothing now: taken as its end
        } else if (result) {
            const long long n = PyLong_AsLongLong(result);
            if (n >= 0 && static_cast<unsigned long long>(n) <= size)
                got = n;
            else if (!PyErr_Occurred())
                PyErr_Format(PyExc_OSError, "readinto returned %lld for %zu bytes", n, size);
        }
        Py_XDECREF(result);
        // The library's buffer must not outlive the call in Python hands;
        // an error readinto raised comes first, release's only without one.
        if (view) {
            PyObject* type = nullptr;
            PyObject* value = nullptr;
            PyObject* traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            PyObject* released = PyObject_CallMethod(view, "release", nullptr);
            Py_XDECREF(released);
            if (type) {
                PyErr_Clear();
                PyErr_Restore(type, value, traceback);
            } else if (!released) {
                got = -1; // still exported: the error says so
            }
            Py_DECREF(view);
        }
    } else {
        PyObject* result =
            PyObject_CallMethod(self->file, "read", "n", static_cast<Py_ssize_t>(size));
        if (result && PyBytes_Check(result) &&
            static_cast<size_t>(PyBytes_GET_SIZE(result)) <= size) {
            got = PyBytes_GET_SIZE(result);
            std::memcpy(buffer, PyBytes_AS_STRING(result), static_cast<size_t>(got));
        } else if (result == Py_None) {
            got = 0;
        } else if (result && PyBytes_Check(result)) {
            PyErr_Format(PyExc_OSError, "read() returned %zd bytes for %zu",
                         PyBytes_GET_SIZE(result), size);
        } else if (result) {
            PyErr_SetString(PyExc_TypeError, "read() of the file object did not return bytes");
        }
        Py_XDECREF(result);
    }
    if (got < 0)
        pending_take(&self->pending);
    PyGILState_Release(gil);
    return got;
}

int file_seek(void* user, uint64_t offset)
{
    Stream* self = static_cast<Stream*>(user);
    const PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* result = PyObject_CallMethod(self->file, "seek", "K",
                                           static_cast<unsigned long long>(self->base) + offset);
    const int ok = result ? 0 : -1;
    Py_XDECREF(result);
    if (ok != 0)
        pending_take(&self->pending);
    PyGILState_Release(gil);
    return ok;
}

int64_t file_size(void* user)
{
    return static_cast<Stream*>(user)->size;
}

void stream_dealloc(PyObject* object)
{
    Stream* self = reinterpret_cast<Stream*>(object);
    if (self->stream)
        zeb_stream_close(self->stream);
    Py_XDECREF(self->file);
    Py_XDECREF(self->readinto);
    pending_clear(&self->pending);
    delete self->lock;
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

Stream* stream_new();

// The Python error a status stands for, set; or null for ZEB_OK and ZEB_END.
// Errors raised by a file object's own methods come first; the Python
// layer turns the (status, errno) pair into its exceptions.
PyObject* status_result(Stream* self, zeb_status status, int error)
{
    if (self && pending_raise(&self->pending))
        return nullptr;
    return Py_BuildValue("(ii)", static_cast<int>(status), error);
}

// Whether a stream is closed is only looked at under its lock; this is
// what a call on one that was says, as Python's own files do.
PyObject* closed_error()
{
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
    return nullptr;
}

// Moves forward to `target` by reading on, for a source that cannot seek.
zeb_status skip_to(Stream* self, uint64_t target)
{
    const uint32_t channels = self->channels;
    int16_t scratch[1024 * ZEB_MAX_CHANNELS];
    const uint32_t room = sizeof scratch / sizeof scratch[0] / channels;
    for (uint64_t at = zeb_stream_position(self->stream); at < target;) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(room, target - at));
        uint32_t got = 0;
        const zeb_status status = zeb_stream_read(self->stream, scratch, want, &got);
        at += got;
        if (status != ZEB_OK)
            return status;
    }
    return ZEB_OK;
}

// open_path(path: bytes) -> (Stream | None, status, errno)
PyObject* open_path(PyObject*, PyObject* args)
{
    const char* path = nullptr;
    if (!PyArg_ParseTuple(args, "y", &path))
        return nullptr;
    zeb_stream* stream = nullptr;
    zeb_status status;
    int error;
    Py_BEGIN_ALLOW_THREADS;
    errno = 0;
    status = zeb_stream_open_path(path, nullptr, &stream);
    error = errno;
    Py_END_ALLOW_THREADS;
    if (status != ZEB_OK)
        return Py_BuildValue("(Oii)", Py_None, static_cast<int>(status), error);
    Stream* self = stream_new();
    if (!self) {
        zeb_stream_close(stream);
        return nullptr;
    }
    self->stream = stream;
    self->seekable = zeb_stream_can_seek(stream);
    self->channels = zeb_stream_info(stream).channels;
    return Py_BuildValue("(Nii)", reinterpret_cast<PyObject*>(self), 0, 0);
}

// open_file(file, seekable: bool, base: int, size: int) -> (Stream | None, status, 0)
PyObject* open_file(PyObject*, PyObject* args)
{
    PyObject* file = nullptr;
    int seekable = 0;
    long long base = 0;
    long long size = -1;
    if (!PyArg_ParseTuple(args, "OpLL", &file, &seekable, &base, &size))
        return nullptr;
    Stream* self = stream_new();
    if (!self)
        return nullptr;
    Py_INCREF(file);
    self->file = file;
    self->seekable = seekable;
    self->base = base;
    self->size = size;
    self->readinto = PyObject_GetAttrString(file, "readinto");
    if (!self->readinto)
        PyErr_Clear();
    zeb_callbacks callbacks{};
    callbacks.struct_size = sizeof callbacks;
    callbacks.read = file_read;
    callbacks.seek = seekable ? file_seek : nullptr;
    callbacks.size = file_size;
    zeb_status status;
    Py_BEGIN_ALLOW_THREADS;
    status = zeb_stream_open_callbacks(&callbacks, self, nullptr, &self->stream);
    Py_END_ALLOW_THREADS;
    if (pending_raise(&self->pending)) {
        Py_DECREF(self);
        return nullptr;
    }
    if (status != ZEB_OK) {
        Py_DECREF(self);
        return Py_BuildValue("(Oii)", Py_None, static_cast<int>(status), 0);
    }
    self->channels = zeb_stream_info(self->stream).channels;
    return Py_BuildValue("(Nii)", reinterpret_cast<PyObject*>(self), 0, 0);
}

// info() -> (channels, samplerate, frames, seekable)
PyObject* stream_info(PyObject* object, PyObject*)
{
    Stream* self = reinterpret_cast<Stream*>(object);
    zeb_info info{};
    bool closed = false;
    // Under the lock, which is only ever taken without the GIL: a thread
    // holding it may wait for the GIL in a callback.
    Py_BEGIN_ALLOW_THREADS;
    {
        std::lock_guard<std::mutex> hold(*self->lock);
        closed = !self->stream;
        if (!closed)
            info = zeb_stream_info(self->stream);
    }
    Py_END_ALLOW_THREADS;
    if (closed)
        return closed_error();
    return Py_BuildValue("(IIIi)", info.channels, info.sample_rate, info.samples_per_channel,
                         self->seekable);
}

// read_into(buffer, kind, count) -> (got, status, errno): up to `count`
// sample frames into the writable, contiguous buffer (room for count *
// channels samples of the kind).
PyObject* stream_read_into(PyObject* object, PyObject* args)
{
    Stream* self = reinterpret_cast<Stream*>(object);
    Py_buffer view;
    int kind = 0;
    unsigned long long count = 0;
    if (!PyArg_ParseTuple(args, "w*iK", &view, &kind, &count))
        return nullptr;
    const uint32_t channels = self->channels;
    if (kind < KIND_INT16 || kind > KIND_FLOAT64 ||
        static_cast<unsigned long long>(view.len) < count * channels * kind_bytes(kind)) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "buffer too small for the sample frames asked");
        return nullptr;
    }
    uint64_t got = 0;
    zeb_status status = ZEB_OK;
    int error = 0;
    bool closed = false;
    Py_BEGIN_ALLOW_THREADS;
    {
        std::lock_guard<std::mutex> hold(*self->lock);
        // int16 goes straight into the caller's buffer; floats through one
        // frame of int16 at a time.
        int16_t frame[ZEB_FRAME_SAMPLES * ZEB_MAX_CHANNELS];
        errno = 0;
        closed = !self->stream;
        while (!closed && got < count && status == ZEB_OK) {
            const uint32_t want = static_cast<uint32_t>(
                std::min<uint64_t>(count - got, kind == KIND_INT16 ? UINT32_MAX / ZEB_MAX_CHANNELS
                                                                   : ZEB_FRAME_SAMPLES));
            uint32_t now = 0;
            int16_t* to =
                kind == KIND_INT16 ? static_cast<int16_t*>(view.buf) + got * channels : frame;
            status = zeb_stream_read(self->stream, to, want, &now);
            if (kind != KIND_INT16)
                store(frame, size_t{now} * channels, kind, view.buf, got * channels);
            got += now;
        }
        error = errno;
    }
    Py_END_ALLOW_THREADS;
    PyBuffer_Release(&view);
    if (pending_raise(&self->pending))
        return nullptr;
    if (closed)
        return closed_error();
    return Py_BuildValue("(Kii)", static_cast<unsigned long long>(got), static_cast<int>(status),
                         error);
}

// What decode_all hands over, gathered in memory that grows as needed.
struct Gather {
    int kind;
    uint32_t channels;
    void* data;
    size_t capacity; // sample frames
    size_t frames;
};

// A whole stream's samples are written once, front to back, into memory
// just taken: where the system has transparent huge pages, asking for them
// spares a page fault every 4 KiB, which otherwise costs about as much as
// the decoding (numpy asks the same for its own large arrays).
void advise_huge_pages(void* data, size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t HUGE = uintptr_t{2} << 20;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + HUGE - 1) & ~(HUGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(HUGE - 1);
    if (end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

int gather_samples(void* user, const int16_t* samples, size_t sample_frames)
{
    Gather* gather = static_cast<Gather*>(user);
    const size_t frame_bytes = gather->channels * kind_bytes(gather->kind);
    if (gather->frames + sample_frames > gather->capacity) {
        const size_t capacity = std::max(gather->capacity * 2, gather->frames + sample_frames);
        void* grown = std::realloc(gather->data, capacity * frame_bytes);
        if (!grown)
            return 1;
        gather->data = grown;
        gather->capacity = capacity;
        advise_huge_pages(grown, capacity * frame_bytes);
    }
    store(samples, sample_frames * gather->channels, gather->kind, gather->data,
          gather->frames * gather->channels);
    gather->frames += sample_frames;
    return 0;
}

// read_all(kind) -> (Samples | None, frames, status, errno): the rest of
// the pass, decoded on every core.
PyObject* stream_read_all(PyObject* object, PyObject* args)
{
    Stream* self = reinterpret_cast<Stream*>(object);
    int kind = 0;
    if (!PyArg_ParseTuple(args, "i", &kind))
        return nullptr;
    if (kind < KIND_INT16 || kind > KIND_FLOAT64) {
        PyErr_SetString(PyExc_ValueError, "unknown sample kind");
        return nullptr;
    }
    const uint32_t channels = self->channels;
    Gather gather{kind, channels, nullptr, 0, 0};
    zeb_status status = ZEB_OK;
    int error = 0;
    bool closed = false;
    Py_BEGIN_ALLOW_THREADS;
    {
        std::lock_guard<std::mutex> hold(*self->lock);
        closed = !self->stream;
        // Room for what the header announces, or for what the source can
        // hold where that is less (a cut stream, a header that lies): the
        // memory is taken once for a whole stream and grows only past that.
        uint64_t guess = closed ? 0 : zeb_stream_info(self->stream).samples_per_channel;
        const uint64_t slots = closed ? 0 : zeb_stream_frame_slots(self->stream);
        if (slots > 0)
            guess = std::min<uint64_t>(guess, slots * ZEB_FRAME_SAMPLES);
        else
            guess = std::min<uint64_t>(guess, uint64_t{1} << 20);
        const uint64_t position = closed ? 0 : zeb_stream_position(self->stream);
        gather.capacity = std::max<uint64_t>(guess > position ? guess - position : 0, 1);
        gather.data = closed ? nullptr : std::malloc(gather.capacity * channels * kind_bytes(kind));
        if (closed) {
        } else if (!gather.data) {
            status = ZEB_ERROR_MEMORY;
        } else {
            advise_huge_pages(gather.data, gather.capacity * channels * kind_bytes(kind));
            errno = 0;
            status = zeb_stream_decode_all(self->stream, 0, gather_samples, &gather);
            error = errno;
            // Memory that came back unused goes back; shrinking in place
            // is the usual case.
            if (gather.frames > 0 && gather.frames < gather.capacity) {
                void* fitted =
                    std::realloc(gather.data, gather.frames * channels * kind_bytes(kind));
                if (fitted)
                    gather.data = fitted;
            }
        }
    }
    Py_END_ALLOW_THREADS;
    if (status == ZEB_ERROR_WRITE)
        status = ZEB_ERROR_MEMORY; // the only way gather_samples refuses
    if (pending_raise(&self->pending) || closed) {
        std::free(gather.data);
        return closed ? closed_error() : nullptr;
    }
    Samples* samples = PyObject_New(Samples, SamplesType);
    if (!samples) {
        std::free(gather.data);
        return nullptr;
    }
    samples->data = gather.data;
    samples->bytes = static_cast<Py_ssize_t>(gather.frames * channels * kind_bytes(kind));
    return Py_BuildValue("(NKii)", reinterpret_cast<PyObject*>(samples),
                         static_cast<unsigned long long>(gather.frames), static_cast<int>(status),
                         error);
}

// seek(frame) -> (status, errno): to any sample frame; a source that cannot
// seek only moves forward, by reading.
PyObject* stream_seek(PyObject* object, PyObject* args)
{
    Stream* self = reinterpret_cast<Stream*>(object);
    unsigned long long target = 0;
    if (!PyArg_ParseTuple(args, "K", &target))
        return nullptr;
    zeb_status status = ZEB_OK;
    int error = 0;
    bool closed = false;
    Py_BEGIN_ALLOW_THREADS;
    {
        std::lock_guard<std::mutex> hold(*self->lock);
        errno = 0;
        closed = !self->stream;
        if (closed)
            status = ZEB_OK;
        else if (self->seekable)
            status = zeb_stream_seek_sample(self->stream, target);
        else if (target >= zeb_stream_position(self->stream))
            status = skip_to(self, target);
        else
            status = ZEB_ERROR_SEEK;
        // Past the end of the pass: there, reads give nothing.
        if (status == ZEB_END)
            status = ZEB_OK;
        error = errno;
    }
    Py_END_ALLOW_THREADS;
    if (closed)
        return closed_error();
    return status_result(self, status, error);
}

PyObject* stream_position(PyObject* object, PyObject*)
{
    Stream* self = reinterpret_cast<Stream*>(object);
    uint64_t position = 0;
    bool closed = false;
    Py_BEGIN_ALLOW_THREADS;
    {
        std::lock_guard<std::mutex> hold(*self->lock);
        closed = !self->stream;
        if (!closed)
            position = zeb_stream_position(self->stream);
    }
    Py_END_ALLOW_THREADS;
    if (closed)
        return closed_error();
    return PyLong_FromUnsignedLongLong(position);
}

PyObject* stream_close(PyObject* object, PyObject*)
{
    Stream* self = reinterpret_cast<Stream*>(object);
    Py_BEGIN_ALLOW_THREADS;
    {
        std::lock_guard<std::mutex> hold(*self->lock);
        if (self->stream)
            zeb_stream_close(self->stream);
        self->stream = nullptr;
    }
    Py_END_ALLOW_THREADS;
    Py_CLEAR(self->readinto);
    Py_CLEAR(self->file);
    Py_RETURN_NONE;
}

PyMethodDef stream_methods[] = {
    {"info", stream_info, METH_NOARGS, "(channels, samplerate, frames, seekable)"},
    {"read_into", stream_read_into, METH_VARARGS,
     "read_into(buffer, kind, count) -> (got, status, errno)"},
    {"read_all", stream_read_all, METH_VARARGS,
     "read_all(kind) -> (samples, frames, status, errno)"},
    {"seek", stream_seek, METH_VARARGS, "seek(frame) -> (status, errno)"},
    {"position", stream_position, METH_NOARGS, "the next sample frame of the pass"},
    {"close", stream_close, METH_NOARGS, "releases the stream"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_methods, stream_methods},
    {Py_tp_doc, const_cast<char*>("An open ZEB stream (made by open_path or open_file).")},
    {0, nullptr},
};
PyType_Spec stream_type_def = {"zeb._zeb.Stream", sizeof(Stream), 0, TYPE_FLAGS, stream_slots};
PyTypeObject* StreamType = nullptr;

Stream* stream_new()
{
    std::mutex* lock = new (std::nothrow) std::mutex;
    if (!lock) {
        PyErr_NoMemory();
        return nullptr;
    }
    Stream* self = PyObject_New(Stream, StreamType);
    if (!self) {
        delete lock;
        return nullptr;
    }
    self->stream = nullptr;
    self->file = nullptr;
    self->readinto = nullptr;
    self->base = 0;
    self->size = -1;
    self->channels = 0;
    self->seekable = 0;
    new (&self->pending) Pending{};
    self->lock = lock;
    return self;
}

// ---- Encoding

struct Sink {
    int fd;         // a file opened by the Python layer, or -1
    PyObject* file; // else a file object's write method
    Pending pending;
    int error; // errno of a failed write to fd
};

int sink_write(void* user, const void* bytes, size_t size)
{
    Sink* sink = static_cast<Sink*>(user);
    const char* at = static_cast<const char*>(bytes);
    if (sink->fd >= 0) {
        while (size > 0) {
            const ssize_t put = write(sink->fd, at, size);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                sink->error = put < 0 ? errno : EIO;
                return -1;
            }
            at += put;
            size -= static_cast<size_t>(put);
        }
        return 0;
    }
    const PyGILState_STATE gil = PyGILState_Ensure();
    int ok = 0;
    // A raw file may take part of what it is given: the rest follows. The
    // bytes go as a bytes object of their own, not a view of the encoder's
    // memory, which a file object that keeps what it is given (a list of
    // chunks) would see change under it.
    while (size > 0) {
        PyObject* chunk = PyBytes_FromStringAndSize(at, static_cast<Py_ssize_t>(size));
        PyObject* result = chunk ? PyObject_CallOneArg(sink->file, chunk) : nullptr;
        Py_XDECREF(chunk);
        if (!result) {
            ok = -1;
            break;
        }
        // A write() that returns None (some file-like objects do): all taken.
        long long put =
            result == Py_None ? static_cast<long long>(size) : PyLong_AsLongLong(result);
        Py_DECREF(result);
        if (put <= 0 || static_cast<unsigned long long>(put) > size) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_OSError, "write() of the file object took no bytes");
            ok = -1;
            break;
        }
        at += put;
        size -= static_cast<size_t>(put);
    }
    if (ok != 0)
        pending_take(&sink->pending);
    PyGILState_Release(gil);
    return ok;
}

// encode(data, kind, channels, samplerate, level, fd, write) -> (status, errno)
// `data` holds frames * channels interleaved samples of the kind, C-contiguous;
// `write` is a file object's write method, used when fd is -1.
PyObject* encode(PyObject*, PyObject* args)
{
    Py_buffer view;
    int kind = 0;
    unsigned channels = 0;
    unsigned rate = 0;
    int level = 0;
    int fd = -1;
    PyObject* write_method = nullptr;
    if (!PyArg_ParseTuple(args, "y*iIIiiO", &view, &kind, &channels, &rate, &level, &fd,
                          &write_method))
        return nullptr;
    const size_t sample_bytes = kind_bytes(kind);
    if (kind < KIND_INT16 || kind > KIND_FLOAT64 || channels == 0 ||
        view.len % (sample_bytes * channels) != 0) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "samples do not fill whole sample frames");
        return nullptr;
    }
    const uint64_t frames = static_cast<uint64_t>(view.len) / (sample_bytes * channels);
    if (frames > UINT32_MAX) {
        PyBuffer_Release(&view);
        return Py_BuildValue("(ii)", static_cast<int>(ZEB_ERROR_LIMIT), 0);
    }
    Sink sink{fd, fd >= 0 ? nullptr : write_method, Pending{}, 0};
    zeb_output output{};
    output.struct_size = sizeof output;
    output.write = sink_write;
    output.seek = nullptr; // the count is known up front: nothing is rewritten
    zeb_status status;
    Py_BEGIN_ALLOW_THREADS;
    zeb_encoder* encoder = nullptr;
    // Frames side by side on every core, a few each at a time; the bytes
    // are the same for any count.
    zeb_encoder_options options;
    zeb_encoder_options_init(&options);
    options.level = static_cast<zeb_level>(level);
    options.samples_per_channel = static_cast<uint32_t>(frames);
    options.max_pending_frames = ZEB_DEFAULT_PENDING_FRAMES * zeb_thread_count(0);
    status = zeb_encoder_open(channels, rate, &options, &output, &sink, &encoder);
    if (status == ZEB_OK && kind == KIND_INT16) {
        status = zeb_encoder_push(encoder, static_cast<const int16_t*>(view.buf), frames);
    } else if (status == ZEB_OK) {
        // Floats go in a frame at a time, rounded as zebtool rounds them.
        int16_t frame[ZEB_FRAME_SAMPLES * ZEB_MAX_CHANNELS];
        for (uint64_t done = 0; done < frames && status == ZEB_OK;) {
            const size_t now =
                static_cast<size_t>(std::min<uint64_t>(frames - done, ZEB_FRAME_SAMPLES));
            const size_t first = done * channels;
            for (size_t i = 0; i < now * channels; ++i)
                frame[i] = zeb_sample_from_float(
                    kind == KIND_FLOAT32 ? static_cast<const float*>(view.buf)[first + i]
                                         : static_cast<const double*>(view.buf)[first + i]);
            status = zeb_encoder_push(encoder, frame, now);
            done += now;
        }
    }
    if (status == ZEB_OK)
        status = zeb_encoder_finish(encoder);
    zeb_encoder_close(encoder);
    Py_END_ALLOW_THREADS;
    PyBuffer_Release(&view);
    if (pending_raise(&sink.pending))
        return nullptr;
    return Py_BuildValue("(ii)", static_cast<int>(status), sink.error);
}

PyObject* status_text(PyObject*, PyObject* args)
{
    int status = 0;
    if (!PyArg_ParseTuple(args, "i", &status))
        return nullptr;
    return PyUnicode_FromString(zeb_status_text(static_cast<zeb_status>(status)));
}

PyObject* library_version(PyObject*, PyObject*)
{
    return PyUnicode_FromString(zeb_version_string());
}

PyMethodDef module_methods[] = {
    {"open_path", open_path, METH_VARARGS, "open_path(path) -> (stream, status, errno)"},
    {"open_file", open_file, METH_VARARGS,
     "open_file(file, seekable, base, size) -> (stream, status, errno)"},
    {"encode", encode, METH_VARARGS,
     "encode(data, kind, channels, samplerate, level, fd, write) -> (status, errno)"},
    {"status_text", status_text, METH_VARARGS, "the library's reason for a status"},
    {"version", library_version, METH_NOARGS, "the loaded library's version"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_zeb",
    "The compiled layer over zeb.h; use the zeb package.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit__zeb(void)
{
    SamplesType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&samples_type_def));
    StreamType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&stream_type_def));
    if (!SamplesType || !StreamType)
        return nullptr;
    PyObject* module = PyModule_Create(&module_def);
    if (!module)
        return nullptr;
    static const struct {
        const char* name;
        int value;
    } constants[] = {
        {"OK", ZEB_OK},
        {"END", ZEB_END},
        {"ERROR_OPEN", ZEB_ERROR_OPEN},
        {"ERROR_READ", ZEB_ERROR_READ},
        {"ERROR_WRITE", ZEB_ERROR_WRITE},
        {"ERROR_SEEK", ZEB_ERROR_SEEK},
        {"ERROR_MEMORY", ZEB_ERROR_MEMORY},
        {"FRAME_SAMPLES", ZEB_FRAME_SAMPLES},
        {"MAX_CHANNELS", ZEB_MAX_CHANNELS},
        {"MAX_SAMPLE_RATE", ZEB_MAX_SAMPLE_RATE},
        {"LEVEL_FAST", ZEB_LEVEL_FAST},
        {"LEVEL_DEFAULT", ZEB_LEVEL_DEFAULT},
        {"LEVEL_BEST", ZEB_LEVEL_BEST},
    };
    for (const auto& constant : constants) {
        if (PyModule_AddIntConstant(module, constant.name, constant.value) < 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}
