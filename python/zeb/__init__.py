"""Read and write ZEB audio streams as numpy arrays.

The calls are those of the usual numpy audio packages::

    import zeb
    data, samplerate = zeb.read("song.zeb")           # int16, (frames, channels)
    zeb.write("out.zeb", data, samplerate, level="best")
    print(zeb.info("out.zeb"))
    with zeb.ZebFile("song.zeb") as f:
        f.seek(44100)
        second = f.read(44100, dtype="float32")
    with zeb.ZebFile("new.zeb", "w", samplerate=44100, channels=2) as out:
        for block in blocks_of_samples:
            out.write(block)

A ``file`` is a path (``str``, ``bytes`` or ``os.PathLike``) or a binary file
object: ``io.BytesIO``, an open file, or a pipe, which is read once, front to
back. A stream held inside a larger file object starts where the object
stands when it is given.

What is read is one playback pass, as the player plays it: a damaged stream
gives the samples that play before the damage. Such a stream is never a
silent success: :func:`read` raises :class:`ZebShortError` when the pass ends
before the length the header announces (``allow_short=True`` takes what
plays, with a :class:`ZebWarning`), and :class:`ZebError` when nothing plays
at all; :class:`ZebFile` reads end early with one :class:`ZebWarning`
naming the frame. A stream whose header announces no length (written to a
pipe) has the length its file's size gives when it is read from a file;
from a pipe its ``frames`` and ``duration`` are ``None``.

``int16`` samples are the decoded ones exactly; ``float32`` and ``float64``
are those divided by 32768, in any byte order (``'>i2'``, ``'<f8'``...).
Floats written are multiplied by 32768, rounded (halves away from zero) and
saturated to 16 bits, as ``zebtool encode`` does, and the bytes written are
exactly ``zebtool encode``'s for the same samples and level.

A path is written as zebtool writes its outputs: a new file beside the old
one takes its place only when complete (its mode and owner kept, symbolic
links followed, a file with other hard links written in place once the new
contents are whole), so an error, a full disk, Ctrl+C or SIGTERM leave the
old file as it was and nothing else behind; devices, pipes and ``-``
(standard output) are written straight.

Decoding and encoding run with the GIL released, so several Python threads
read or write side by side; reading a whole stream decodes on every core.
Ctrl+C is answered within one batch of work, with ``KeyboardInterrupt``:
the library's work is checked for signals every 20 ms, between batches (a
run of frames read, a block decoded, a frame pushed to the encoder, which
codes four frames per core at a time). That is about a tenth of a second
at the default level; the best level searches about four times as long per
frame, and on a busy machine its batch can take a few tenths.

Errors: a stream the library cannot read raises :class:`ZebError` (a
``RuntimeError``) with the library's reason and the file's name; a file that
cannot be opened raises the usual ``OSError`` (``FileNotFoundError``, ...);
bad arguments raise ``ValueError`` or ``TypeError`` naming the argument.
"""

from __future__ import annotations

import contextlib
import io
import numbers
import os
import warnings
from typing import IO, Any, Iterator, Optional, Tuple, Union

import numpy as np

from . import _output, _zeb

__all__ = [
    "LEVELS",
    "ZebError",
    "ZebFile",
    "ZebInfo",
    "ZebShortError",
    "ZebWarning",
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
_DTYPES = "'int16', 'float32' or 'float64' (in any byte order)"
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


class ZebShortError(ZebError):
    """A pass that ends before the length its header announces.

    ``frame`` is the frame where it ends, ``frames`` the sample frames it
    plays and ``announced`` the header's count; :func:`read` with
    ``allow_short=True`` returns what plays instead.
    """

    def __init__(self, reason: str, name: Optional[str], frame: int, frames: int,
                 announced: int) -> None:
        super().__init__(reason, name, _zeb.ERROR_LENGTH)
        self.frame = frame
        self.frames = frames
        self.announced = announced


class ZebWarning(UserWarning):
    """A stream read to where its pass ends before the announced length:
    the samples read are what plays, and no more will come."""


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
    """The dtype asked for and the library's kind of its native twin."""
    try:
        resolved = np.dtype(dtype) if dtype is not None else None
    except TypeError:
        resolved = None
    native = resolved.newbyteorder("=") if resolved is not None else None
    if native not in _KINDS:
        raise ValueError(f"dtype: {dtype!r} is not {_DTYPES}")
    return resolved, _KINDS[native]


def _as_asked(data: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """Decoded samples (native order) in the byte order asked for."""
    return data if data.dtype == dtype else data.astype(dtype)


def _whole(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what}: an integer, not {value!r}")
    return int(value)


def _seekable(file: Any) -> bool:
    return bool(file.seekable()) if hasattr(file, "seekable") else False


def _length(frames: int) -> Optional[int]:
    return None if frames == _zeb.LENGTH_UNKNOWN else frames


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
    """A stream's figures (see :func:`info`)."""

    __slots__ = ("name", "channels", "samplerate", "frames")

    def __init__(
        self, name: Optional[str], channels: int, samplerate: int, frames: Optional[int]
    ) -> None:
        self.name = name
        #: Channels, 1 to 8.
        self.channels = channels
        #: Sample frames per second.
        self.samplerate = samplerate
        #: The stream's sample frames: the header's count, or for a header
        #: that announces none, what the file's size gives; None where the
        #: length cannot be known (a pipe). A damaged stream plays fewer.
        self.frames = frames

    @property
    def duration(self) -> Optional[float]:
        """Seconds: frames / samplerate (None when the length is unknown)."""
        return None if self.frames is None else self.frames / self.samplerate

    def __repr__(self) -> str:
        unknown = self.frames is None
        return (
            f"{self.name}\n"
            f"samplerate: {self.samplerate} Hz\n"
            f"channels: {self.channels}\n"
            f"frames: {'unknown' if unknown else self.frames}\n"
            f"duration: {'unknown' if unknown else f'{self.duration:.3f} s'}"
        )

    __str__ = __repr__


def _short_reason(frame: int, played: int, announced: int) -> str:
    # zebtool's words for the same pass.
    return (
        f"the pass ends at frame {frame}: {played} of the {announced} samples per channel "
        "the header announces are read"
    )


_NOTHING_TO_PLAY = "the first frame does not decode; nothing to play"


def _check_level(level: Any) -> int:
    if not isinstance(level, str) or level not in _LEVEL_CODES:
        raise ValueError(f"level: {level!r} is not 'fast', 'default' or 'best'")
    return _LEVEL_CODES[level]


def _check_samplerate(samplerate: Any) -> int:
    samplerate = _whole(samplerate, "samplerate")
    if not 1 <= samplerate <= _zeb.MAX_SAMPLE_RATE:
        raise ValueError(f"samplerate: {samplerate} Hz; 1 to {_zeb.MAX_SAMPLE_RATE}")
    return samplerate


def _check_name(file: Any, format: Optional[str]) -> None:
    """A path whose extension names another format would be taken for it;
    a name without one (a device, a pipe, '-') says nothing, and
    format='zeb' keeps any name (zebtool's --type zeb)."""
    if format is not None:
        if not isinstance(format, str) or format.lower() != "zeb":
            raise ValueError(f"format: {format!r}; zeb writes only 'zeb'")
        return
    if not _is_path(file):
        return
    base = os.path.basename(os.fsdecode(file))
    dot = base.rfind(".")
    if dot > 0 and base[dot:].lower() != ".zeb":
        raise ValueError(
            f"file: {os.fsdecode(file)!r}: zeb writes ZEB streams, not what "
            f"'{base[dot:]}' names; name it .zeb, or format='zeb' keeps the name"
        )


class _Writer:
    """One stream being written: the encoder and where its bytes go.

    ``length`` is the sample frames when known up front, else 0: counted
    and written at the end by seeking back, which a temporary file and a
    seekable file object allow. Anything that fails leaves no partial
    stream behind (see :mod:`zeb._output`); a file object that was empty
    from where it stood is cut back to there.
    """

    def __init__(self, file: Any, name: Optional[str], channels: int, samplerate: int,
                 level: int, length: int) -> None:
        self.file = file
        self.name = name
        self.channels = channels
        self._output: Optional[_output.Output] = None
        self._truncate_to: Optional[int] = None
        self._base = 0
        self._encoder = None
        if _is_path(file):
            self._output = _output.open_output(file)
            seeks = self._output.seekable
            fd, write, seek, base = self._output.fd, None, None, 0
        elif hasattr(file, "write"):
            if isinstance(file, io.TextIOBase):
                raise TypeError("file: a text file; open it in binary mode ('wb')")
            seeks = _seekable(file)
            fd, write, seek, base = -1, file.write, None, 0
            if seeks:
                base = self._base = file.tell()
                seek = file.seek
                if file.seek(0, io.SEEK_END) == base:
                    self._truncate_to = base
                file.seek(base)
        else:
            raise TypeError(f"file: a path or a binary file object, not {type(file).__name__}")
        try:
            if length == 0 and not seeks:
                # Nothing to seek back in for the count: the header
                # announces no length, as a stream written to a pipe does.
                length = _zeb.LENGTH_UNKNOWN
            self._encoder, status, error = _zeb.open_encoder(
                channels, samplerate, level, length, fd, write, seek, base
            )
            if self._encoder is None:
                raise _fail(status, error, file, name)
        except BaseException:
            self.abort()
            raise

    def _guarded(self) -> Any:
        if self._output is None:
            return contextlib.nullcontext()
        return self._output.ending_signals_remove_it()

    def push(self, array: np.ndarray, kind: int) -> None:
        with self._guarded():
            try:
                status, error = self._encoder.push(array, kind)
                if status != _zeb.OK:
                    raise _fail(status, error, self.file, self.name)
            except BaseException:
                self.abort()
                raise

    def close(self) -> None:
        """The last frame, the count, and the file in its place."""
        with self._guarded():
            self._close()

    def _close(self) -> None:
        try:
            status, error = self._encoder.finish()
            if status != _zeb.OK:
                raise _fail(status, error, self.file, self.name)
            if self._output is not None:
                self._output.commit()
                self._output = None
            elif _seekable(self.file):
                # The count was written last: the file object stands at
                # the stream's end again.
                self.file.seek(self._base + self._encoder.end())
        except BaseException:
            self.abort()
            raise
        self._encoder = None

    def abort(self) -> None:
        """Nothing of the stream is kept."""
        self._encoder = None
        if self._output is not None:
            self._output.discard()
            self._output = None
        elif self._truncate_to is not None:
            try:
                self.file.seek(self._truncate_to)
                self.file.truncate()
            except (OSError, ValueError, AttributeError):
                pass


class ZebFile:
    """An open ZEB stream: read with a position in its playback pass, or
    written a block at a time.

    ``ZebFile(file)`` opens a path or a binary file object for reading;
    ``channels``, ``samplerate`` and ``frames`` (the stream's sample frames,
    None where the length cannot be known) describe the stream, and
    :meth:`read`, :meth:`seek`, :meth:`tell` and :meth:`blocks` walk it.

    ``ZebFile(file, 'w', samplerate=, channels=, level='default')`` writes
    one: :meth:`write` any number of blocks, then :meth:`close`, which
    writes the last frame and puts the file in its place. The bytes are
    those :func:`write` makes of all the blocks at once. Leaving a ``with``
    block by an exception, or dropping the object unclosed, keeps nothing
    of the new stream: a path keeps its old file.

    Use it as a context manager, or call :meth:`close`. One thread at a
    time should use a ZebFile; different ones are independent. A file
    object's methods may not call back into the ZebFile that is calling
    them (RuntimeError, not a deadlock).
    """

    def __init__(
        self,
        file: FileLike,
        mode: str = "r",
        samplerate: Optional[int] = None,
        channels: Optional[int] = None,
        level: str = "default",
        format: Optional[str] = None,
    ) -> None:
        self._stream = None
        self._writer: Optional[_Writer] = None
        self._short: Optional[ZebShortError] = None
        self._file = file
        self.mode = mode
        if mode in ("w", "wb"):
            self._open_writing(file, samplerate, channels, level, format)
            return
        if mode not in ("r", "rb"):
            raise ValueError(f"mode: {mode!r}; 'r' reads, 'w' writes")
        for value, what in ((samplerate, "samplerate"), (channels, "channels")):
            if value is not None:
                raise TypeError(f"{what}: for writing; a stream read gives its own")
        self._stream, self.name = _open(file)
        self.channels: int
        self.samplerate: int
        self.frames: Optional[int]
        self.channels, self.samplerate, frames, seekable = self._stream.info()
        self.frames = _length(frames)
        self._seekable = bool(seekable)

    def _open_writing(self, file, samplerate, channels, level, format) -> None:
        if samplerate is None or channels is None:
            raise TypeError("samplerate, channels: both are needed to write a stream")
        self.samplerate = _check_samplerate(samplerate)
        channels = _whole(channels, "channels")
        if not 1 <= channels <= _zeb.MAX_CHANNELS:
            raise ValueError(f"channels: {channels}; a stream holds 1 to {_zeb.MAX_CHANNELS}")
        self.channels = channels
        code = _check_level(level)
        _check_name(file, format)
        self.name = _name_of(file)
        #: Sample frames written so far.
        self.frames = 0
        self._seekable = False
        self._writer = _Writer(file, self.name, channels, self.samplerate, code, 0)

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return self._stream is None and self._writer is None

    @property
    def duration(self) -> Optional[float]:
        """Seconds of the stream (None when its length is unknown)."""
        return None if self.frames is None else self.frames / self.samplerate

    def seekable(self) -> bool:
        """Whether :meth:`seek` can go back (a path or a file object that
        seeks; a pipe only moves forward). False for a stream written."""
        return self._seekable

    def readable(self) -> bool:
        return self.mode in ("r", "rb")

    def writable(self) -> bool:
        return not self.readable()

    def _live(self) -> Any:
        if self._stream is None:
            if self._writer is not None:
                raise io.UnsupportedOperation("not readable: the ZebFile writes")
            raise ValueError("I/O operation on closed file")
        return self._stream

    def _raise(self, status: int, error: int) -> None:
        raise _fail(status, error, self._file, self.name)

    def _note_end(self, stream: Any) -> bool:
        """The pass has ended: True when that is before the announced
        length for the first time (the verdict kept in ``_short``)."""
        if self._short is not None:
            return False
        at = stream.position()
        announced = self.frames
        if at == 0:
            reason = _NOTHING_TO_PLAY
        elif announced is not None and at < announced:
            reason = _short_reason(-(-at // _zeb.FRAME_SAMPLES), at, announced)
        else:
            return False
        frame = -(-at // _zeb.FRAME_SAMPLES)
        self._short = ZebShortError(reason, self.name, frame, at, announced or 0)
        return True

    def _warn_short(self, stacklevel: int) -> None:
        warnings.warn(ZebWarning(str(self._short)), stacklevel=stacklevel + 1)

    def _read(self, frames: int, dtype: Any, fill_value: Optional[float]) -> np.ndarray:
        stream = self._live()
        frames = _whole(frames, "frames")
        dtype, kind = _kind(dtype)
        native = dtype.newbyteorder("=")
        if frames < 0:
            samples, got, status, error = stream.read_all(kind)
            if status not in (_zeb.OK, _zeb.END):
                self._raise(status, error)
            data = (
                np.frombuffer(samples, native).reshape(got, self.channels)
                if got
                else np.empty((0, self.channels), native)
            )
            ended = True
        else:
            data = np.empty((frames, self.channels), native)
            got, status, error = stream.read_into(data, kind, frames)
            if status not in (_zeb.OK, _zeb.END):
                self._raise(status, error)
            ended = got < frames
            if got < frames:
                if fill_value is not None:
                    data[got:] = fill_value
                else:
                    data = data[:got]
        if ended:
            self._note_end(stream)
        return _as_asked(data, dtype)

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
        to ``frames``. Reading all the rest decodes on every core. A pass
        that ends before the stream's length warns once, with a
        :class:`ZebWarning` naming the frame where it ends.
        """
        was_short = self._short is not None
        data = self._read(frames, dtype, fill_value)
        if self._short is not None and not was_short:
            self._warn_short(2)
        if self.channels == 1 and not always_2d:
            data = data.reshape(-1)
        return data

    def write(self, data: Any) -> None:
        """Appends sample frames: ``(frames, channels)``, or ``(frames,)``
        for mono; int16, or floats scaled as :func:`write` scales them. A
        failed or interrupted write keeps nothing of the stream, and the
        ZebFile is closed."""
        if self._writer is None:
            if self._stream is not None:
                raise io.UnsupportedOperation("not writable: the ZebFile reads")
            raise ValueError("I/O operation on closed file")
        array, kind = _samples(data, allow_empty=True)
        if array.shape[1] != self.channels:
            raise ValueError(
                f"data: {array.shape[1]} channels; the stream has {self.channels}")
        if self.frames + len(array) > _MAX_FRAMES:
            raise ValueError(f"data: more than the {_MAX_FRAMES} sample frames a stream holds")
        if len(array) == 0:
            return
        try:
            self._writer.push(array, kind)
        except BaseException:
            self._writer = None  # nothing is kept: closed
            raise
        self.frames += len(array)

    def seek(self, frames: int, whence: int = io.SEEK_SET) -> int:
        """Moves to a sample frame and returns the new position.

        Exact: what is read after ``seek(n)`` equals the straight decode
        from sample frame ``n``. ``whence`` is ``SEEK_SET``, ``SEEK_CUR`` or
        ``SEEK_END`` (from ``frames``; not for a stream whose length is
        unknown). A stream read from a pipe moves forward only. Past where a
        damaged stream's pass ends, the position is where it ends, with the
        :class:`ZebWarning` a read there would give.
        """
        was_short = self._short is not None
        at = self._seek(frames, whence)
        if self._short is not None and not was_short:
            self._warn_short(2)
        return at

    def _seek(self, frames: int, whence: int = io.SEEK_SET) -> int:
        stream = self._live()
        frames = _whole(frames, "frames")
        if whence == io.SEEK_SET:
            target = frames
        elif whence == io.SEEK_CUR:
            target = stream.position() + frames
        elif whence == io.SEEK_END:
            if self.frames is None:
                raise ValueError("whence: SEEK_END on a stream whose length is unknown")
            target = self.frames + frames
        else:
            raise ValueError(f"whence: {whence!r} is not SEEK_SET, SEEK_CUR or SEEK_END")
        end = _MAX_FRAMES if self.frames is None else self.frames
        if not 0 <= target <= end:
            shown = "unknown" if self.frames is None else self.frames
            raise ValueError(f"frames: {target} is outside the stream's 0 to {shown}")
        status, error = stream.seek(target)
        if status != _zeb.OK:
            self._raise(status, error)
        if stream.position() < target:
            self._note_end(stream)
        return stream.position()

    def tell(self) -> int:
        """The next sample frame :meth:`read` hands out (for a stream
        written: the sample frames written)."""
        if self._writer is not None:
            return self.frames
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
            was_short = self._short is not None
            new = self._read(fresh, dtype, None)
            if self._short is not None and not was_short:
                self._warn_short(2)
            if left > 0:
                left -= len(new)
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
        """Releases the stream; a second call does nothing. For a stream
        written: the last frame, the count, and the file in its place (an
        error there keeps nothing of it, and is raised)."""
        if self._writer is not None:
            try:
                self._writer.close()
            finally:
                self._writer = None
        if self._stream is not None:
            self._stream.close()
            self._stream = None

    def _abandon(self) -> None:
        if self._writer is not None:
            writer, self._writer = self._writer, None
            writer.abort()

    def __enter__(self) -> "ZebFile":
        return self

    def __exit__(self, kind: Any, *exc: Any) -> None:
        # A stream written is complete only when its block ends normally.
        if kind is not None:
            self._abandon()
        self.close()

    def __del__(self) -> None:
        try:
            self._abandon()
        except Exception:
            pass

    def __len__(self) -> int:
        if self.frames is None:
            raise TypeError("the stream's length is unknown (read from a pipe)")
        return self.frames

    def __repr__(self) -> str:
        state = "closed " if self.closed else ""
        return (
            f"<{state}ZebFile {self.name!r}: channels={self.channels}, "
            f"samplerate={self.samplerate}, frames={self.frames}>"
        )


def info(file: FileLike) -> ZebInfo:
    """A stream's figures: channels, samplerate, frames, duration.

    ``frames`` is the header's count, or for a header that announces none,
    the length the file's size gives; None for a stream of unknown length
    read from a pipe. A file object that can seek is left where it stood,
    ready to be read.
    """
    back = file.tell() if not _is_path(file) and _seekable(file) else None
    try:
        with ZebFile(file) as f:
            return ZebInfo(f.name, f.channels, f.samplerate, f.frames)
    finally:
        if back is not None:
            file.seek(back)


def _span(
    start: int, stop: Optional[int], frames: int, length: Optional[int]
) -> Tuple[int, int]:
    start = _whole(start, "start")
    frames = _whole(frames, "frames")
    if stop is not None:
        if frames >= 0:
            raise TypeError("frames, stop: give only one of them")
        stop = _whole(stop, "stop")
    if length is None:
        for value, what in ((start, "start"), (stop, "stop")):
            if value is not None and value < 0:
                raise ValueError(
                    f"{what}: {value} counts from the end of a stream whose length is unknown")
    else:
        if stop is not None and stop < 0:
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
    allow_short: bool = False,
) -> Tuple[np.ndarray, int]:
    """Reads a stream's playback pass: ``(data, samplerate)``.

    ``data`` has shape ``(frames, channels)``, or ``(frames,)`` for mono
    unless ``always_2d``. ``start`` (negative: from the end) and ``frames``
    or ``stop`` choose a part; by default the whole pass is read, decoded
    on every core. ``dtype`` is ``'int16'`` (the decoded samples exactly),
    ``'float32'`` or ``'float64'`` (sample / 32768), in any byte order.
    ``fill_value`` pads a pass shorter than ``frames``.

    The verdict is zebtool's: a stream that plays nothing raises
    :class:`ZebError`; a pass that ends before the part asked for, short
    of the length the header announces, raises :class:`ZebShortError`,
    unless ``allow_short`` (then the samples that play are returned, with
    a :class:`ZebWarning`).
    """
    _kind(dtype)
    with ZebFile(file) as f:
        first, count = _span(start, stop, frames, f.frames)
        if first:
            f._seek(first)
        data = f._read(count, dtype, fill_value) if f._short is None else None
        short = f._short
        if short is not None:
            if short.reason == _NOTHING_TO_PLAY:
                raise ZebError(short.reason, short.name, _zeb.ERROR_FRAME)
            if not allow_short:
                raise ZebShortError(short.reason + "; allow_short=True accepts such a stream",
                                    short.name, short.frame, short.frames, short.announced)
            f._warn_short(2)
            if data is None:
                data = f._read(count, dtype, fill_value)
        if f.channels == 1 and not always_2d:
            data = data.reshape(-1)
        return data, f.samplerate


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


def _samples(data: Any, allow_empty: bool = False) -> Tuple[np.ndarray, int]:
    array = np.asarray(data)
    if array.dtype.kind == "f" and array.dtype.newbyteorder("=") not in _KINDS:
        array = array.astype(np.float64)
    native = array.dtype.newbyteorder("=")
    if native not in _KINDS:
        raise TypeError(f"data: int16 or float samples, not {array.dtype}")
    if array.ndim == 1:
        array = array.reshape(-1, 1)
    elif array.ndim != 2:
        raise ValueError(f"data: shape {array.shape}; (frames, channels) or (frames,)")
    if not 1 <= array.shape[1] <= _zeb.MAX_CHANNELS:
        raise ValueError(f"data: {array.shape[1]} channels; a stream holds 1 to {_zeb.MAX_CHANNELS}")
    if array.shape[0] == 0 and not allow_empty:
        raise ValueError("data: no sample frames; a stream holds at least one")
    if array.shape[0] > _MAX_FRAMES:
        raise ValueError(f"data: {array.shape[0]} sample frames; a stream holds {_MAX_FRAMES}")
    return np.ascontiguousarray(array, dtype=native), _KINDS[native]


def write(
    file: FileLike,
    data: Any,
    samplerate: int,
    level: str = "default",
    format: Optional[str] = None,
) -> None:
    """Writes samples as a ZEB stream.

    ``data`` is int16, or floats scaled by 32768 (rounded, halves away from
    zero, and saturated), in any byte order, of shape ``(frames, channels)``
    or ``(frames,)`` for mono; 1 to 8 channels. ``samplerate`` is 1 to
    16777215 Hz; ``level`` is ``'fast'``, ``'default'`` or ``'best'`` (see
    ``zebtool encode --help``). The bytes are exactly ``zebtool encode``'s
    for the same samples and level.

    A path is created or replaced as zebtool writes its outputs (see the
    package's documentation: the old file stays until the new one is
    complete); a path whose extension is not ``.zeb`` is refused unless
    ``format='zeb'``. A file object is written from where it stands.
    """
    array, kind = _samples(data)
    samplerate = _check_samplerate(samplerate)
    code = _check_level(level)
    _check_name(file, format)
    writer = _Writer(file, _name_of(file), array.shape[1], samplerate, code, len(array))
    with writer._guarded():
        writer.push(array, kind)
        writer.close()
