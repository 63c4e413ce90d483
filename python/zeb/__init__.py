"""Read and write ZEB audio streams as numpy arrays.

The calls are those of the usual numpy audio packages::

    import zeb
    data, samplerate = zeb.read("song.zeb")           # int16, (frames, channels)
    zeb.write("out.zeb", data, samplerate, level="best")
    print(zeb.info("out.zeb"))
    with zeb.ZebFile("song.zeb") as f:
        f.seek(44100)
        second = f.read(44100, dtype="float32")

A ``file`` is a path (``str``, ``bytes`` or ``os.PathLike``) or a binary file
object: ``io.BytesIO``, an open file, or a pipe, which is read once, front to
back. A stream held inside a larger file object starts where the object
stands when it is given.

What is read is one playback pass, as the player plays it: a damaged stream
gives the samples that play before the damage. ``int16`` samples are the
decoded ones exactly; ``float32`` and ``float64`` are those divided by 32768.
Floats written are multiplied by 32768, rounded (halves away from zero) and
saturated to 16 bits, as ``zebtool encode`` does, and the bytes written are
exactly ``zebtool encode``'s for the same samples and level.

Decoding and encoding run with the GIL released, so several Python threads
read or write side by side; reading a whole stream decodes on every core.

Errors: a stream the library cannot read raises :class:`ZebError` (a
``RuntimeError``) with the library's reason and the file's name; a file that
cannot be opened raises the usual ``OSError`` (``FileNotFoundError``, ...);
bad arguments raise ``ValueError`` or ``TypeError`` naming the argument.
"""

from __future__ import annotations

import io
import numbers
import os
import stat
from typing import IO, Any, Iterator, Optional, Tuple, Union

import numpy as np

from . import _zeb

__all__ = [
    "LEVELS",
    "ZebError",
    "ZebFile",
    "ZebInfo",
    "blocks",
    "info",
    "read",
    "write",
]

__version__: str = _zeb.version()
"""The version of the library built into this package."""

#: The encoder's levels, from the quickest to the closest search.
LEVELS: Tuple[str, ...] = ("fast", "default", "best")

_LEVEL_CODES = {"fast": _zeb.LEVEL_FAST, "default": _zeb.LEVEL_DEFAULT, "best": _zeb.LEVEL_BEST}
_KINDS = {np.dtype(np.int16): 0, np.dtype(np.float32): 1, np.dtype(np.float64): 2}
_DTYPES = "'int16', 'float32' or 'float64'"
_MAX_FRAMES = 2**32 - 1

FileLike = Union[str, bytes, "os.PathLike[Any]", IO[bytes]]
DTypeLike = Union[str, type, np.dtype]


class ZebError(RuntimeError):
    """A stream that cannot be read or written.

    ``str(error)`` is ``"NAME: REASON"``; ``reason`` is the library's own
    one-line reason, ``name`` the file's name (for a file object without
    one, its type in angle brackets: ``<BytesIO>``) and ``status`` the
    library's status code.
    """

    def __init__(self, reason: str, name: Optional[str] = None, status: int = 0) -> None:
        super().__init__(f"{name}: {reason}" if name else reason)
        self.reason = reason
        self.name = name
        self.status = status


def _is_path(file: Any) -> bool:
    return isinstance(file, (str, bytes, os.PathLike))


def _name_of(file: Any) -> Optional[str]:
    if _is_path(file):
        return os.fsdecode(file)
    name = getattr(file, "name", None)
    if isinstance(name, (str, bytes)):
        return os.fsdecode(name)
    # Messages still say which object it was.
    return f"<{type(file).__name__}>"


def _fail(status: int, error: int, file: Any, name: Optional[str]) -> Exception:
    """The exception a library status stands for."""
    if status == _zeb.ERROR_MEMORY:
        return MemoryError("not enough memory for the samples")
    # A path that the system refuses: its own reason, in its own class.
    system = status == _zeb.ERROR_OPEN or (
        status in (_zeb.ERROR_READ, _zeb.ERROR_WRITE) and _is_path(file)
    )
    if system and error:
        return OSError(error, os.strerror(error), name)
    return ZebError(_zeb.status_text(status), name, status)


def _kind(dtype: Any) -> Tuple[np.dtype, int]:
    try:
        resolved = np.dtype(dtype) if dtype is not None else None
    except TypeError:
        resolved = None
    if resolved not in _KINDS:
        raise ValueError(f"dtype: {dtype!r} is not {_DTYPES}")
    return resolved, _KINDS[resolved]


def _whole(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what}: an integer, not {value!r}")
    return int(value)


def _seekable(file: Any) -> bool:
    return bool(file.seekable()) if hasattr(file, "seekable") else False


def _open(file: Any) -> Tuple[Any, Optional[str]]:
    name = _name_of(file)
    if _is_path(file):
        stream, status, error = _zeb.open_path(os.fsencode(file))
    elif hasattr(file, "read"):
        if isinstance(file, io.TextIOBase):
            raise TypeError("file: a text file; open it in binary mode ('rb')")
        seekable = _seekable(file)
        base, size = 0, -1
        if seekable:
            base = file.tell()
            size = file.seek(0, io.SEEK_END) - base
            file.seek(base)
        stream, status, error = _zeb.open_file(file, seekable, base, size)
    else:
        raise TypeError(f"file: a path or a binary file object, not {type(file).__name__}")
    if stream is None:
        raise _fail(status, error, file, name)
    return stream, name


class ZebInfo:
    """A stream's figures, as its header gives them (see :func:`info`)."""

    __slots__ = ("name", "channels", "samplerate", "frames")

    def __init__(self, name: Optional[str], channels: int, samplerate: int, frames: int) -> None:
        self.name = name
        #: Channels, 1 to 8.
        self.channels = channels
        #: Sample frames per second.
        self.samplerate = samplerate
        #: Sample frames the header announces (a damaged stream plays fewer).
        self.frames = frames

    @property
    def duration(self) -> float:
        """Seconds: frames / samplerate."""
        return self.frames / self.samplerate if self.samplerate else 0.0

    def __repr__(self) -> str:
        return (
            f"{self.name}\n"
            f"samplerate: {self.samplerate} Hz\n"
            f"channels: {self.channels}\n"
            f"frames: {self.frames}\n"
            f"duration: {self.duration:.3f} s"
        )

    __str__ = __repr__


class ZebFile:
    """An open ZEB stream for reading, with a position in its playback pass.

    ``ZebFile(file)`` opens a path or a binary file object; use it as a
    context manager, or call :meth:`close`. ``channels``, ``samplerate`` and
    ``frames`` (the sample frames its header announces) describe the stream;
    :meth:`read`, :meth:`seek`, :meth:`tell` and :meth:`blocks` walk it.
    One thread at a time should use a ZebFile; different ones are
    independent.
    """

    def __init__(self, file: FileLike, mode: str = "r") -> None:
        if mode not in ("r", "rb"):
            raise ValueError(f"mode: {mode!r}; a ZebFile only reads (write with zeb.write)")
        self._stream = None
        self._stream, self.name = _open(file)
        self._file = file
        self.channels: int
        self.samplerate: int
        self.frames: int
        self.channels, self.samplerate, self.frames, seekable = self._stream.info()
        self.seekable: bool = bool(seekable)

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return self._stream is None

    @property
    def duration(self) -> float:
        """Seconds the header announces."""
        return self.frames / self.samplerate

    def _live(self) -> Any:
        if self._stream is None:
            raise ValueError("I/O operation on closed file")
        return self._stream

    def _raise(self, status: int, error: int) -> None:
        raise _fail(status, error, self._file, self.name)

    def read(
        self,
        frames: int = -1,
        dtype: DTypeLike = "int16",
        always_2d: bool = False,
        fill_value: Optional[float] = None,
    ) -> np.ndarray:
        """The next ``frames`` sample frames (all the rest for -1).

        Returns an array of shape ``(n, channels)``, or ``(n,)`` for a mono
        stream unless ``always_2d``; ``n`` is less than ``frames`` only where
        the pass ends, unless ``fill_value`` is given, which pads the array
        to ``frames``. Reading all the rest decodes on every core.
        """
        stream = self._live()
        frames = _whole(frames, "frames")
        dtype, kind = _kind(dtype)
        if frames < 0:
            samples, got, status, error = stream.read_all(kind)
            if status not in (_zeb.OK, _zeb.END):
                self._raise(status, error)
            data = (
                np.frombuffer(samples, dtype).reshape(got, self.channels)
                if got
                else np.empty((0, self.channels), dtype)
            )
        else:
            data = np.empty((frames, self.channels), dtype)
            got, status, error = stream.read_into(data, kind, frames)
            if status not in (_zeb.OK, _zeb.END):
                self._raise(status, error)
            if got < frames:
                if fill_value is not None:
                    data[got:] = fill_value
                else:
                    data = data[:got]
        if self.channels == 1 and not always_2d:
            data = data.reshape(-1)
        return data

    def seek(self, frames: int, whence: int = io.SEEK_SET) -> int:
        """Moves to a sample frame and returns the new position.

        Exact: what is read after ``seek(n)`` equals the straight decode
        from sample frame ``n``. ``whence`` is ``SEEK_SET``, ``SEEK_CUR`` or
        ``SEEK_END`` (from ``frames``). A stream read from a pipe moves
        forward only.
        """
        stream = self._live()
        frames = _whole(frames, "frames")
        if whence == io.SEEK_SET:
            target = frames
        elif whence == io.SEEK_CUR:
            target = stream.position() + frames
        elif whence == io.SEEK_END:
            target = self.frames + frames
        else:
            raise ValueError(f"whence: {whence!r} is not SEEK_SET, SEEK_CUR or SEEK_END")
        if not 0 <= target <= self.frames:
            raise ValueError(f"frames: {target} is outside the stream's 0 to {self.frames}")
        status, error = stream.seek(target)
        if status != _zeb.OK:
            self._raise(status, error)
        # Past where a damaged stream's pass ends, the pass ends there.
        return stream.position()

    def tell(self) -> int:
        """The next sample frame :meth:`read` hands out."""
        return self._live().position()

    def blocks(
        self,
        blocksize: int,
        overlap: int = 0,
        frames: int = -1,
        dtype: DTypeLike = "int16",
        always_2d: bool = False,
        fill_value: Optional[float] = None,
    ) -> Iterator[np.ndarray]:
        """Yields the rest of the pass (or ``frames`` of it) in blocks.

        Each block holds ``blocksize`` sample frames, of which the first
        ``overlap`` repeat the end of the block before; the last may be
        shorter, unless ``fill_value`` pads it to ``blocksize``.
        """
        blocksize = _whole(blocksize, "blocksize")
        overlap = _whole(overlap, "overlap")
        frames = _whole(frames, "frames")
        if blocksize <= 0:
            raise ValueError(f"blocksize: {blocksize}; at least 1")
        if not 0 <= overlap < blocksize:
            raise ValueError(f"overlap: {overlap}; 0 to blocksize - 1")
        _kind(dtype)
        self._live()
        return self._blocks(blocksize, overlap, frames, dtype, always_2d, fill_value)

    def _blocks(self, blocksize, overlap, frames, dtype, always_2d, fill_value):
        left = frames  # -1: to the end of the pass
        tail = None
        while left != 0:
            fresh = blocksize if tail is None else blocksize - overlap
            if left > 0:
                fresh = min(fresh, left)
                new = self.read(fresh, dtype, always_2d=True)
                left -= len(new)
            else:
                new = self.read(fresh, dtype, always_2d=True)
            if len(new) == 0:
                return
            block = new if tail is None or overlap == 0 else np.concatenate((tail, new))
            tail = block[len(block) - overlap :] if overlap else block[:0]
            last = len(new) < fresh or left == 0
            if fill_value is not None and len(block) < blocksize:
                padded = np.full((blocksize, self.channels), fill_value, block.dtype)
                padded[: len(block)] = block
                block = padded
            yield block if always_2d or self.channels > 1 else block.reshape(-1)
            if last:
                return

    def close(self) -> None:
        """Releases the stream; a second call does nothing."""
        if self._stream is not None:
            self._stream.close()
            self._stream = None

    def __enter__(self) -> "ZebFile":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __len__(self) -> int:
        return self.frames

    def __repr__(self) -> str:
        state = "closed " if self.closed else ""
        return (
            f"<{state}ZebFile {self.name!r}: channels={self.channels}, "
            f"samplerate={self.samplerate}, frames={self.frames}>"
        )


def info(file: FileLike) -> ZebInfo:
    """The figures of a stream's header: channels, samplerate, frames, duration.

    A file object that can seek is left where it stood, ready to be read.
    """
    back = file.tell() if not _is_path(file) and _seekable(file) else None
    try:
        with ZebFile(file) as f:
            return ZebInfo(f.name, f.channels, f.samplerate, f.frames)
    finally:
        if back is not None:
            file.seek(back)


def _span(start: int, stop: Optional[int], frames: int, length: int) -> Tuple[int, int]:
    start = _whole(start, "start")
    frames = _whole(frames, "frames")
    if stop is not None:
        if frames >= 0:
            raise TypeError("frames, stop: give only one of them")
        stop = _whole(stop, "stop")
        if stop < 0:
            stop += length
    if start < 0:
        start = max(0, start + length)
    start = min(start, length)
    if stop is not None:
        frames = max(0, stop - start)
    return start, frames


def read(
    file: FileLike,
    frames: int = -1,
    start: int = 0,
    stop: Optional[int] = None,
    dtype: DTypeLike = "int16",
    always_2d: bool = False,
    fill_value: Optional[float] = None,
) -> Tuple[np.ndarray, int]:
    """Reads a stream's playback pass: ``(data, samplerate)``.

    ``data`` has shape ``(frames, channels)``, or ``(frames,)`` for mono
    unless ``always_2d``. ``start`` (negative: from the end) and ``frames``
    or ``stop`` choose a part; by default the whole pass is read, decoded
    on every core. ``dtype`` is ``'int16'`` (the decoded samples exactly),
    ``'float32'`` or ``'float64'`` (sample / 32768). ``fill_value`` pads a
    pass shorter than ``frames``.
    """
    _kind(dtype)
    with ZebFile(file) as f:
        first, count = _span(start, stop, frames, f.frames)
        if first:
            f.seek(first)
        return f.read(count, dtype, always_2d, fill_value), f.samplerate


def blocks(
    file: FileLike,
    blocksize: int,
    overlap: int = 0,
    frames: int = -1,
    start: int = 0,
    stop: Optional[int] = None,
    dtype: DTypeLike = "int16",
    always_2d: bool = False,
    fill_value: Optional[float] = None,
) -> Iterator[np.ndarray]:
    """Yields a stream's pass in blocks, as :meth:`ZebFile.blocks` does."""
    _kind(dtype)
    with ZebFile(file) as f:
        first, count = _span(start, stop, frames, f.frames)
        if first:
            f.seek(first)
        yield from f.blocks(blocksize, overlap, count, dtype, always_2d, fill_value)


def _samples(data: Any) -> Tuple[np.ndarray, int]:
    array = np.asarray(data)
    if array.dtype.kind == "f" and array.dtype not in _KINDS:
        array = array.astype(np.float64)
    if array.dtype not in _KINDS:
        raise TypeError(f"data: int16 or float samples, not {array.dtype}")
    if array.ndim == 1:
        array = array.reshape(-1, 1)
    elif array.ndim != 2:
        raise ValueError(f"data: shape {array.shape}; (frames, channels) or (frames,)")
    if not 1 <= array.shape[1] <= _zeb.MAX_CHANNELS:
        raise ValueError(f"data: {array.shape[1]} channels; a stream holds 1 to {_zeb.MAX_CHANNELS}")
    if array.shape[0] == 0:
        raise ValueError("data: no sample frames; a stream holds at least one")
    if array.shape[0] > _MAX_FRAMES:
        raise ValueError(f"data: {array.shape[0]} sample frames; a stream holds {_MAX_FRAMES}")
    return np.ascontiguousarray(array), _KINDS[array.dtype]


def write(file: FileLike, data: Any, samplerate: int, level: str = "default") -> None:
    """Writes samples as a ZEB stream.

    ``data`` is int16, or floats scaled by 32768 (rounded, halves away from
    zero, and saturated), of shape ``(frames, channels)`` or ``(frames,)``
    for mono; 1 to 8 channels. ``samplerate`` is 1 to 16777215 Hz; ``level``
    is ``'fast'``, ``'default'`` or ``'best'`` (see ``zebtool encode --help``).
    The bytes are exactly ``zebtool encode``'s for the same samples and level.
    A path is created or replaced; a file object is written from where it
    stands.
    """
    array, kind = _samples(data)
    samplerate = _whole(samplerate, "samplerate")
    if not 1 <= samplerate <= _zeb.MAX_SAMPLE_RATE:
        raise ValueError(f"samplerate: {samplerate} Hz; 1 to {_zeb.MAX_SAMPLE_RATE}")
    if not isinstance(level, str) or level not in _LEVEL_CODES:
        raise ValueError(f"level: {level!r} is not 'fast', 'default' or 'best'")
    name = _name_of(file)
    if _is_path(file):
        # Unbuffered, so the library writes to its descriptor directly,
        # without the GIL. A regular file a failure leaves half written is
        # removed; a device or a pipe written through stays.
        status, error = None, 0
        with open(file, "wb", buffering=0) as out:
            regular = stat.S_ISREG(os.fstat(out.fileno()).st_mode)
            try:
                status, error = _zeb.encode(
                    array, kind, array.shape[1], samplerate, _LEVEL_CODES[level], out.fileno(), None
                )
            finally:
                if status != _zeb.OK and regular:
                    out.close()
                    os.unlink(file)
    elif hasattr(file, "write"):
        if isinstance(file, io.TextIOBase):
            raise TypeError("file: a text file; open it in binary mode ('wb')")
        status, error = _zeb.encode(
            array, kind, array.shape[1], samplerate, _LEVEL_CODES[level], -1, file.write
        )
    else:
        raise TypeError(f"file: a path or a binary file object, not {type(file).__name__}")
    if status != _zeb.OK:
        raise _fail(status, error, file, name)
