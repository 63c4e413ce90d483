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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// The `decoded` int16 samples at the end of room for `values` samples of
// `kind`, widened into floats from the start of that room, front to back:
// a float written never reaches an int16 not yet read, since those lie
// beyond twice (float32) or four times (float64) the bytes read so far.
// Each run is copied out first, so no write overlaps what it reads.
void widen_in_place(char* room, size_t values, size_t decoded, int kind)
{
    const char* from = room + values * (kind_bytes(kind) - sizeof(int16_t));
    int16_t run[1024];
    for (size_t at = 0; at < decoded; at += sizeof run / sizeof run[0]) {
        const size_t n = std::min(decoded - at, sizeof run / sizeof run[0]);
        std::memcpy(run, from + at * sizeof(int16_t), n * sizeof(int16_t));
        store(run, n, kind, room, at);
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

// ---- A gate: one call at a time on an object, whichever thread makes it.
// Its lock is only ever waited for without the GIL, since the holder may
// need the GIL in a callback. A call from inside one of the object's own
// callbacks (a file object's read() that calls tell()) comes on the thread
// that holds the lock: it is refused, where waiting would never end.

struct Gate {
    std::mutex mutex;
    std::atomic<unsigned long> owner{0}; // the thread inside, or 0
};

// With the GIL held: true, and a RuntimeError set, when this thread is
// inside a call on the gate already.
bool gate_reentered(const Gate* gate)
{
    if (gate->owner.load(std::memory_order_relaxed) != PyThread_get_thread_ident())
        return false;
    PyErr_SetString(PyExc_RuntimeError,
                    "reentrant call: a file object's method called back into the zeb "
                    "object that is calling it");
    return true;
}

// Without the GIL.
void gate_take(Gate* gate, unsigned long me)
{
    gate->mutex.lock();
    gate->owner.store(me, std::memory_order_relaxed);
}

void gate_give(Gate* gate)
{
    gate->owner.store(0, std::memory_order_relaxed);
    gate->mutex.unlock();
}

// ---- Ctrl+C in a long call. Python runs its signal handlers in the main
// thread only, with the GIL; a call made there takes the GIL for a moment
// after each batch of work (a run of frames read, a block decoded, a frame
// pushed to the encoder) once INTERRUPT_CHECK has passed since the last
// look, so a handler's exception (KeyboardInterrupt) stops the work within
// one batch of it. Other threads never see a handler run, and never pay.

constexpr auto INTERRUPT_CHECK = std::chrono::milliseconds(20);
unsigned long main_thread = 0;

struct Interrupts {
    bool watched;
    std::chrono::steady_clock::time_point next;
    Pending* pending; // where a handler's exception is kept
};

// With the GIL held, before the work.
Interrupts interrupts_watch(Pending* pending)
{
    return {PyThread_get_thread_ident() == main_thread,
            std::chrono::steady_clock::now() + INTERRUPT_CHECK, pending};
}

// Without the GIL: true, with the exception kept, when a signal handler
// raised one.
bool interrupted(Interrupts* watch)
{
    if (!watch->watched)
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < watch->next)
        return false;
    watch->next = now + INTERRUPT_CHECK;
    const PyGILState_STATE gil = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() < 0;
    if (raised)
        pending_take(watch->pending);
    PyGILState_Release(gil);
    return raised;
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
    PyObject* bounce;   // the bytearray readinto fills (see bounce_for)
    long long base;     // where the stream starts in the file object
    long long size;     // the file object's bytes from base, -1 when unknown
    uint32_t channels;  // of the stream, kept for after it is closed
    int seekable;
    Pending pending;
    Gate* gate;
};

// A bytearray of `size` bytes for readinto to fill. The caller's code
// only ever holds memory of its own: the library's buffer is filled from
// this one by a copy, so a view readinto keeps of what it was given
// (np.frombuffer(buffer)) never points into the stream. One kept by such
// a view is left to it, and the next read takes a new one.
PyObject* bounce_for(Stream* self, size_t size)
{
    const Py_ssize_t want = static_cast<Py_ssize_t>(size);
    if (self->bounce && Py_REFCNT(self->bounce) == 1) {
        if (PyByteArray_GET_SIZE(self->bounce) == want ||
            PyByteArray_Resize(self->bounce, want) == 0)
            return self->bounce;
        PyErr_Clear();
    }
    Py_CLEAR(self->bounce);
    self->bounce = PyByteArray_FromStringAndSize(nullptr, want);
    return self->bounce;
}

int64_t read_through_readinto(Stream* self, void* buffer, size_t size)
{
    PyObject* bounce = bounce_for(self, size);
    PyObject* result = bounce ? PyObject_CallOneArg(self->readinto, bounce) : nullptr;
    int64_t got = -1;
    if (result == Py_None) {
        got = 0; // a non-blocking source with nothing now: taken as its end
    } else if (result) {
        const long long n = PyLong_AsLongLong(result);
        if (n >= 0 && static_cast<unsigned long long>(n) <= size &&
            PyByteArray_GET_SIZE(bounce) >= n) {
            std::memcpy(buffer, PyByteArray_AS_STRING(bounce), static_cast<size_t>(n));
            got = n;
        } else if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_OSError, "readinto returned %lld for %zu bytes", n, size);
        }
    }
    Py_XDECREF(result);
    return got;
}

int64_t read_through_read(Stream* self, void* buffer, size_t size)
{
    PyObject* result = PyObject_CallMethod(self->file, "read", "n", static_cast<Py_ssize_t>(size));
    int64_t got = -1;
    if (result && PyBytes_Check(result) && static_cast<size_t>(PyBytes_GET_SIZE(result)) <= size) {
        got = PyBytes_GET_SIZE(result);
        std::memcpy(buffer, PyBytes_AS_STRING(result), static_cast<size_t>(got));
    } else if (result == Py_None) {
        got = 0;
    } else if (result && PyBytes_Check(result)) {
        PyErr_Format(PyExc_OSError, "read() returned %zd bytes for %zu", PyBytes_GET_SIZE(result),
                     size);
    } else if (result) {
        PyErr_SetString(PyExc_TypeError, "read() of the file object did not return bytes");
    }
    Py_XDECREF(result);
    return got;
}

int64_t file_read(void* user, void* buffer, size_t size)
{
    Stream* self = static_cast<Stream*>(user);
    const PyGILState_STATE gil = PyGILState_Ensure();
    const int64_t got = self->readinto ? read_through_readinto(self, buffer, size)
                                       : read_through_read(self, buffer, size);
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
    Py_XDECREF(self->bounce);
    pending_clear(&self->pending);
    delete self->gate;
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

Stream* stream_new();

// The Python error a status stands for, set; or null for ZEB_OK and ZEB_END.
// Errors raised by a file object's own methods come first; the Python
// layer turns the (status, errno) pair into its exceptions.
PyObject* status_result(Pending* pending, zeb_status status, int error)
{
    if (pending && pending_raise(pending))
        return nullptr;
    return Py_BuildValue("(ii)", static_cast<int>(status), error);
}

// Whether a stream is closed is only looked at under its gate; this is
// what a call on one that was says, as Python's own files do.
PyObject* closed_error()
{
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
    return nullptr;
}

// Sample frames one zeb_stream_read call is asked for: a batch of work
// between two looks for Ctrl+C.
constexpr uint32_t READ_BATCH_FRAMES = 16 * ZEB_FRAME_SAMPLES;

// Moves forward to `target` by reading on, for a source that cannot seek.
zeb_status skip_to(Stream* self, uint64_t target, Interrupts* watch)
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
        if (interrupted(watch))
            return ZEB_ERROR_READ; // the handler's exception is what is raised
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

// info() -> (channels, samplerate, frames, seekable); frames is
// ZEB_LENGTH_UNKNOWN when the stream's length is not known.
PyObject* stream_info(PyObject* object, PyObject*)
{
    Stream* self = reinterpret_cast<Stream*>(object);
    if (gate_reentered(self->gate))
        return nullptr;
    const unsigned long me = PyThread_get_thread_ident();
    zeb_info info{};
    bool closed = false;
    Py_BEGIN_ALLOW_THREADS;
    gate_take(self->gate, me);
    closed = !self->stream;
    if (!closed)
        info = zeb_stream_info(self->stream);
    gate_give(self->gate);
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
    if (gate_reentered(self->gate)) {
        PyBuffer_Release(&view);
        return nullptr;
    }
    const unsigned long me = PyThread_get_thread_ident();
    Interrupts watch = interrupts_watch(&self->pending);
    uint64_t got = 0;
    zeb_status status = ZEB_OK;
    int error = 0;
    bool closed = false;
    Py_BEGIN_ALLOW_THREADS;
    gate_take(self->gate, me);
    // Every kind is decoded straight into the caller's buffer, a batch at
    // a time: int16 where it belongs, floats as int16 in the end of the
    // batch's room, then widened in place (see widen_in_place).
    errno = 0;
    closed = !self->stream;
    char* const out = static_cast<char*>(view.buf);
    const size_t frame_bytes = size_t{channels} * kind_bytes(kind);
    while (!closed && got < count && status == ZEB_OK) {
        const uint32_t want =
            static_cast<uint32_t>(std::min<uint64_t>(count - got, READ_BATCH_FRAMES));
        char* room = out + got * frame_bytes;
        const size_t values = size_t{want} * channels;
        int16_t* to = reinterpret_cast<int16_t*>(room + values * (kind_bytes(kind) - 2));
        uint32_t now = 0;
        status = zeb_stream_read(self->stream, to, want, &now);
        if (kind != KIND_INT16)
            widen_in_place(room, values, size_t{now} * channels, kind);
        got += now;
        if (interrupted(&watch))
            break;
    }
    error = errno;
    gate_give(self->gate);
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
    Interrupts* watch;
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

// Runs on the calling thread (zeb.h promises it), between blocks: the
// place to look for Ctrl+C.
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
    return interrupted(gather->watch) ? 1 : 0;
}

// Room for the rest of the pass: what the header announces, or what the
// source can hold where that is less (a cut stream, a header that lies):
// the memory is taken once for a whole stream and grows only past that.
uint64_t gather_guess(const zeb_stream* stream)
{
    uint64_t guess = zeb_stream_info(stream).samples_per_channel;
    const uint64_t slots = zeb_stream_frame_slots(stream);
    if (slots > 0)
        guess = std::min<uint64_t>(guess, slots * ZEB_FRAME_SAMPLES);
    else
        guess = std::min<uint64_t>(guess, uint64_t{1} << 20);
    const uint64_t position = zeb_stream_position(stream);
    return std::max<uint64_t>(guess > position ? guess - position : 0, 1);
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
    if (gate_reentered(self->gate))
        return nullptr;
    const unsigned long me = PyThread_get_thread_ident();
    const uint32_t channels = self->channels;
    Interrupts watch = interrupts_watch(&self->pending);
    Gather gather{kind, channels, nullptr, 0, 0, &watch};
    zeb_status status = ZEB_OK;
    int error = 0;
    bool closed = false;
    Py_BEGIN_ALLOW_THREADS;
    gate_take(self->gate, me);
    closed = !self->stream;
    if (!closed) {
        gather.capacity = gather_guess(self->stream);
        gather.data = std::malloc(gather.capacity * channels * kind_bytes(kind));
    }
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
            void* fitted = std::realloc(gather.data, gather.frames * channels * kind_bytes(kind));
            if (fitted)
                gather.data = fitted;
        }
    }
    gate_give(self->gate);
    Py_END_ALLOW_THREADS;
    if (status == ZEB_ERROR_WRITE)
        status = ZEB_ERROR_MEMORY; // the only way gather_samples refuses but Ctrl+C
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
    if (gate_reentered(self->gate))
        return nullptr;
    const unsigned long me = PyThread_get_thread_ident();
    Interrupts watch = interrupts_watch(&self->pending);
    zeb_status status = ZEB_OK;
    int error = 0;
    bool closed = false;
    Py_BEGIN_ALLOW_THREADS;
    gate_take(self->gate, me);
    errno = 0;
    closed = !self->stream;
    if (closed)
        status = ZEB_OK;
    else if (self->seekable)
        status = zeb_stream_seek_sample(self->stream, target);
    else if (target >= zeb_stream_position(self->stream))
        status = skip_to(self, target, &watch);
    else
        status = ZEB_ERROR_SEEK;
    // Past the end of the pass: there, reads give nothing.
    if (status == ZEB_END)
        status = ZEB_OK;
    error = errno;
    gate_give(self->gate);
    Py_END_ALLOW_THREADS;
    if (closed)
        return closed_error();
    return status_result(&self->pending, status, error);
}

PyObject* stream_position(PyObject* object, PyObject*)
{
    Stream* self = reinterpret_cast<Stream*>(object);
    if (gate_reentered(self->gate))
        return nullptr;
    const unsigned long me = PyThread_get_thread_ident();
    uint64_t position = 0;
    bool closed = false;
    Py_BEGIN_ALLOW_THREADS;
    gate_take(self->gate, me);
    closed = !self->stream;
    if (!closed)
        position = zeb_stream_position(self->stream);
    gate_give(self->gate);
    Py_END_ALLOW_THREADS;
    if (closed)
        return closed_error();
    return PyLong_FromUnsignedLongLong(position);
}

PyObject* stream_close(PyObject* object, PyObject*)
{
    Stream* self = reinterpret_cast<Stream*>(object);
    if (gate_reentered(self->gate))
        return nullptr;
    const unsigned long me = PyThread_get_thread_ident();
    Py_BEGIN_ALLOW_THREADS;
    gate_take(self->gate, me);
    if (self->stream)
        zeb_stream_close(self->stream);
    self->stream = nullptr;
    gate_give(self->gate);
    Py_END_ALLOW_THREADS;
    Py_CLEAR(self->readinto);
    Py_CLEAR(self->file);
    Py_CLEAR(self->bounce);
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
    Gate* gate = new (std::nothrow) Gate;
    if (!gate) {
        PyErr_NoMemory();
        return nullptr;
    }
    Stream* self = PyObject_New(Stream, StreamType);
    if (!self) {
        delete gate;
        return nullptr;
    }
    self->stream = nullptr;
    self->file = nullptr;
    self->readinto = nullptr;
    self->bounce = nullptr;
    self->base = 0;
    self->size = -1;
    self->channels = 0;
    self->seekable = 0;
    new (&self->pending) Pending{};
    self->gate = gate;
    return self;
}

// ---- Encoding

struct Sink {
    int fd;         // a file opened by the Python layer, or -1
    PyObject* file; // else a file object's write method
    PyObject* seek; // and its seek method, or null
    long long base; // where the stream starts in fd or the file object
    Pending pending;
    int error;    // errno of a failed write to fd
    uint64_t at;  // the next byte written, from base
    uint64_t end; // the stream's bytes so far, from base
};

void sink_moved(Sink* sink, uint64_t at)
{
    sink->at = at;
    sink->end = std::max(sink->end, at);
}

int sink_write_fd(Sink* sink, const char* at, size_t size)
{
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

int sink_write(void* user, const void* bytes, size_t size)
{
    Sink* sink = static_cast<Sink*>(user);
    const char* at = static_cast<const char*>(bytes);
    const uint64_t after = sink->at + size;
    if (sink->fd >= 0) {
        const int ok = sink_write_fd(sink, at, size);
        if (ok == 0)
            sink_moved(sink, after);
        return ok;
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
    else
        sink_moved(sink, after);
    PyGILState_Release(gil);
    return ok;
}

int sink_seek(void* user, uint64_t offset)
{
    Sink* sink = static_cast<Sink*>(user);
    const unsigned long long to = static_cast<unsigned long long>(sink->base) + offset;
    if (sink->fd >= 0) {
        if (lseek(sink->fd, static_cast<off_t>(to), SEEK_SET) >= 0) {
            sink_moved(sink, offset);
            return 0;
        }
        sink->error = errno;
        return -1;
    }
    const PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* where = PyLong_FromUnsignedLongLong(to);
    PyObject* result = where ? PyObject_CallOneArg(sink->seek, where) : nullptr;
    Py_XDECREF(where);
    const int ok = result ? 0 : -1;
    Py_XDECREF(result);
    if (ok != 0)
        pending_take(&sink->pending);
    else
        sink_moved(sink, offset);
    PyGILState_Release(gil);
    return ok;
}

struct Encoder {
    PyObject_HEAD zeb_encoder* encoder;
    Sink sink;
    uint32_t channels;
    int failed; // a push was stopped: the stream is not whole, and never will be
    Gate* gate;
};

void encoder_dealloc(PyObject* object)
{
    Encoder* self = reinterpret_cast<Encoder*>(object);
    zeb_encoder_close(self->encoder);
    Py_XDECREF(self->sink.file);
    Py_XDECREF(self->sink.seek);
    pending_clear(&self->sink.pending);
    delete self->gate;
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

PyTypeObject* EncoderType = nullptr;

// open_encoder(channels, samplerate, level, length, fd, write, seek, base)
//   -> (Encoder | None, status, errno)
// `length` is the stream's sample frames when known; 0: counted, and
// written at finish by seeking back (fd, or the file object's `seek`);
// LENGTH_UNKNOWN: the header announces none, for an output that cannot seek.
// `write` and `seek` are a file object's methods, used when fd is -1.
PyObject* open_encoder(PyObject*, PyObject* args)
{
    unsigned channels = 0;
    unsigned rate = 0;
    int level = 0;
    unsigned long long length = 0;
    int fd = -1;
    PyObject* write_method = nullptr;
    PyObject* seek_method = nullptr;
    long long base = 0;
    if (!PyArg_ParseTuple(args, "IIiKiOOL", &channels, &rate, &level, &length, &fd, &write_method,
                          &seek_method, &base))
        return nullptr;
    if (length > UINT32_MAX)
        return Py_BuildValue("(Oii)", Py_None, static_cast<int>(ZEB_ERROR_LIMIT), 0);
    Gate* gate = new (std::nothrow) Gate;
    Encoder* self = gate ? PyObject_New(Encoder, EncoderType) : nullptr;
    if (!self) {
        delete gate;
        return gate ? nullptr : PyErr_NoMemory();
    }
    self->encoder = nullptr;
    self->channels = channels;
    self->failed = 0;
    self->gate = gate;
    const bool seeks = fd >= 0 || seek_method != Py_None;
    self->sink = Sink{fd, nullptr, nullptr, base, Pending{}, 0, 0, 0};
    if (fd < 0) {
        Py_INCREF(write_method);
        self->sink.file = write_method;
    }
    if (fd < 0 && seeks) {
        Py_INCREF(seek_method);
        self->sink.seek = seek_method;
    }
    zeb_output output{};
    output.struct_size = sizeof output;
    output.write = sink_write;
    output.seek = seeks ? sink_seek : nullptr;
    zeb_encoder_options options;
    zeb_encoder_options_init(&options);
    options.level = static_cast<zeb_level>(level);
    options.samples_per_channel = static_cast<uint32_t>(length);
    // Frames side by side on every core, a few per thread held before they
    // leave (the bytes are the same for any count): a batch is a few
    // frames' work whatever the cores, the bound on the wait for Ctrl+C.
    options.max_pending_frames = ZEB_DEFAULT_PENDING_FRAMES * zeb_thread_count(0);
    zeb_status status;
    Py_BEGIN_ALLOW_THREADS;
    status = zeb_encoder_open(channels, rate, &options, &output, &self->sink, &self->encoder);
    Py_END_ALLOW_THREADS;
    if (status != ZEB_OK) {
        const int error = self->sink.error;
        const bool raised = pending_raise(&self->sink.pending);
        Py_DECREF(self);
        return raised ? nullptr : Py_BuildValue("(Oii)", Py_None, static_cast<int>(status), error);
    }
    return Py_BuildValue("(Nii)", reinterpret_cast<PyObject*>(self), 0, 0);
}

// Pushes `frames` sample frames of the kind, a frame at a time: each push
// is a batch of work between two looks for Ctrl+C (a push that completes
// the encoder's batch codes and writes it). Floats are rounded as zebtool
// rounds them. Without the GIL, inside the gate.
zeb_status push_frames(Encoder* self, const void* data, int kind, uint64_t frames,
                       Interrupts* watch)
{
    const uint32_t channels = self->channels;
    int16_t frame[ZEB_FRAME_SAMPLES * ZEB_MAX_CHANNELS];
    zeb_status status = ZEB_OK;
    for (uint64_t done = 0; done < frames && status == ZEB_OK;) {
        const size_t now =
            static_cast<size_t>(std::min<uint64_t>(frames - done, ZEB_FRAME_SAMPLES));
        const size_t first = done * channels;
        const int16_t* samples = static_cast<const int16_t*>(data) + first;
        if (kind != KIND_INT16) {
            for (size_t i = 0; i < now * channels; ++i)
                frame[i] = zeb_sample_from_float(kind == KIND_FLOAT32
                                                     ? static_cast<const float*>(data)[first + i]
                                                     : static_cast<const double*>(data)[first + i]);
            samples = frame;
        }
        status = zeb_encoder_push(self->encoder, samples, now);
        done += now;
        if (status == ZEB_OK && interrupted(watch))
            status = ZEB_ERROR_STATE; // the handler's exception is what is raised
    }
    return status;
}

// push(data, kind) -> (status, errno): `data` holds whole interleaved
// sample frames of the kind, C-contiguous.
PyObject* encoder_push(PyObject* object, PyObject* args)
{
    Encoder* self = reinterpret_cast<Encoder*>(object);
    Py_buffer view;
    int kind = 0;
    if (!PyArg_ParseTuple(args, "y*i", &view, &kind))
        return nullptr;
    const size_t sample_bytes = kind_bytes(kind);
    if (kind < KIND_INT16 || kind > KIND_FLOAT64 ||
        view.len % (sample_bytes * self->channels) != 0) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "samples do not fill whole sample frames");
        return nullptr;
    }
    if (gate_reentered(self->gate)) {
        PyBuffer_Release(&view);
        return nullptr;
    }
    const unsigned long me = PyThread_get_thread_ident();
    const uint64_t frames = static_cast<uint64_t>(view.len) / (sample_bytes * self->channels);
    Interrupts watch = interrupts_watch(&self->sink.pending);
    zeb_status status;
    Py_BEGIN_ALLOW_THREADS;
    gate_take(self->gate, me);
    status = self->failed ? ZEB_ERROR_STATE : push_frames(self, view.buf, kind, frames, &watch);
    if (status != ZEB_OK)
        self->failed = 1;
    gate_give(self->gate);
    Py_END_ALLOW_THREADS;
    PyBuffer_Release(&view);
    return status_result(&self->sink.pending, status, self->sink.error);
}

// finish() -> (status, errno): the last frame and the header's count.
PyObject* encoder_finish(PyObject* object, PyObject*)
{
    Encoder* self = reinterpret_cast<Encoder*>(object);
    if (gate_reentered(self->gate))
        return nullptr;
    const unsigned long me = PyThread_get_thread_ident();
    zeb_status status;
    Py_BEGIN_ALLOW_THREADS;
    gate_take(self->gate, me);
    status = self->failed ? ZEB_ERROR_STATE : zeb_encoder_finish(self->encoder);
    if (status != ZEB_OK)
        self->failed = 1;
    gate_give(self->gate);
    Py_END_ALLOW_THREADS;
    return status_result(&self->sink.pending, status, self->sink.error);
}

// end() -> the stream's bytes written so far (where the output ends once
// finish has sought back to the header).
PyObject* encoder_end(PyObject* object, PyObject*)
{
    return PyLong_FromUnsignedLongLong(reinterpret_cast<Encoder*>(object)->sink.end);
}

PyMethodDef encoder_methods[] = {
    {"end", encoder_end, METH_NOARGS, "the stream's bytes written so far"},
    {"push", encoder_push, METH_VARARGS, "push(data, kind) -> (status, errno)"},
    {"finish", encoder_finish, METH_NOARGS, "finish() -> (status, errno)"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot encoder_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(encoder_dealloc)},
    {Py_tp_methods, encoder_methods},
    {Py_tp_doc, const_cast<char*>("An encoder writing one ZEB stream (made by open_encoder).")},
    {0, nullptr},
};
PyType_Spec encoder_type_def = {"zeb._zeb.Encoder", sizeof(Encoder), 0, TYPE_FLAGS, encoder_slots};

// ---- Committing a file: what must not be cut short by Python's own
// handlers, which run between any two lines of Python.

// Makes room for `size` bytes in `fd`, now `old_size` long, without
// changing a byte of what it holds, so a copy into it cannot run out of
// space halfway (zebtool does the same). Where the system cannot reserve
// without lengthening the file, it grows zero-filled and is cut back to
// `old_size` when the room is not there. 0 or an errno.
int reserve(int fd, off_t old_size, off_t size)
{
#ifdef FALLOC_FL_KEEP_SIZE
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0)
        return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        const int err = errno;
        (void)!ftruncate(fd, old_size);
        return err;
    }
#endif
    if (size <= old_size)
        return 0;
    int err = EOPNOTSUPP;
#if defined(_POSIX_ADVISORY_INFO) && _POSIX_ADVISORY_INFO > 0
    err = posix_fallocate(fd, old_size, size - old_size);
#endif
    if (err == EINVAL || err == EOPNOTSUPP) {
        static const char zeros[1 << 16] = {};
        err = 0;
        for (off_t at = old_size; at < size && err == 0;) {
            const size_t chunk = static_cast<size_t>(std::min<off_t>(size - at, sizeof zeros));
            const ssize_t written = pwrite(fd, zeros, chunk, at);
            if (written > 0)
                at += written;
            else if (written == 0)
                err = ENOSPC;
            else if (errno != EINTR)
                err = errno;
        }
    }
    if (err != 0)
        (void)!ftruncate(fd, old_size);
    return err;
}

// Copies all of `from` into the file at `target` in place (it keeps its
// inode, so every hard link to it): the room reserved first, the old tail
// cut off after, synced. 0 or an errno; *touched tells whether a byte of
// the target was written.
int copy_into(int from, const char* target, bool* touched)
{
    *touched = false;
    const int to = open(target, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (to < 0)
        return errno;
    struct stat new_st {
    }, old_st{};
    int err = fstat(from, &new_st) == 0 && fstat(to, &old_st) == 0 ? 0 : errno;
    if (err == 0)
        err = reserve(to, old_st.st_size, new_st.st_size);
    constexpr size_t BUFFER_BYTES = size_t{1} << 20;
    char* buffer = err == 0 ? static_cast<char*>(std::malloc(BUFFER_BYTES)) : nullptr;
    if (err == 0 && !buffer)
        err = ENOMEM;
    for (off_t at = 0; err == 0 && at < new_st.st_size;) {
        const ssize_t got = pread(from, buffer, BUFFER_BYTES, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            err = got < 0 ? errno : EIO;
            break;
        }
        for (ssize_t put = 0; err == 0 && put < got;) {
            const ssize_t wrote =
                pwrite(to, buffer + put, static_cast<size_t>(got - put), at + put);
            if (wrote > 0) {
                *touched = true;
                put += wrote;
            } else if (wrote == 0 || errno != EINTR) {
                err = wrote == 0 ? ENOSPC : errno;
            }
        }
        at += got;
    }
    std::free(buffer);
    if (err == 0 && (ftruncate(to, new_st.st_size) != 0 || fsync(to) != 0))
        err = errno;
    if (err != 0 && !*touched)
        (void)!ftruncate(to, old_st.st_size); // a reservation's zeros go
    if (close(to) != 0 && err == 0)
        err = errno;
    return err;
}

// copy_back(fd, target: bytes) -> (errno, touched). One call, so no
// KeyboardInterrupt can land while the target is half old, half new (the
// main thread runs no Python meanwhile), with the signals that end a
// process held back in this thread too.
PyObject* copy_back(PyObject*, PyObject* args)
{
    int fd = -1;
    const char* target = nullptr;
    if (!PyArg_ParseTuple(args, "iy", &fd, &target))
        return nullptr;
    // Every signal but the faults of the program itself, which a handler
    // (faulthandler's) must still see.
    sigset_t ending, before;
    sigfillset(&ending);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigdelset(&ending, fault);
    bool touched = false;
    int err;
    Py_BEGIN_ALLOW_THREADS;
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    err = copy_into(fd, target, &touched);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    Py_END_ALLOW_THREADS;
    return Py_BuildValue("(iO)", err, touched ? Py_True : Py_False);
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
    {"open_encoder", open_encoder, METH_VARARGS,
     "open_encoder(channels, samplerate, level, length, fd, write, seek, base) -> "
     "(encoder, status, errno)"},
    {"copy_back", copy_back, METH_VARARGS, "copy_back(fd, target) -> (errno, touched)"},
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
    EncoderType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&encoder_type_def));
    if (!SamplesType || !StreamType || !EncoderType)
        return nullptr;
    // Python runs signal handlers in its main thread only.
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
    PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
    main_thread = ident ? PyLong_AsUnsignedLong(ident) : 0;
    Py_XDECREF(ident);
    Py_XDECREF(main);
    Py_XDECREF(threading);
    if (PyErr_Occurred())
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
        {"ERROR_STATE", ZEB_ERROR_STATE},
        {"ERROR_FRAME", ZEB_ERROR_FRAME},
        {"ERROR_LENGTH", ZEB_ERROR_LENGTH},
        {"ERROR_LIMIT", ZEB_ERROR_LIMIT},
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
    PyObject* unknown = PyLong_FromUnsignedLong(ZEB_LENGTH_UNKNOWN);
    if (!unknown || PyModule_AddObject(module, "LENGTH_UNKNOWN", unknown) < 0) {
        Py_XDECREF(unknown);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
