"""Every way a call can fail, with the exception and the words it carries."""

import io
import os
import stat

import numpy as np
import pytest

import zeb
from conftest import music


@pytest.fixture(scope="module")
def stream_bytes(demo):
    return demo.read_bytes()


def _nine_channels(b):
    b = bytearray(b)
    b[8] = 9  # the first frame's header opens with the channel count
    return bytes(b)


def test_header_cut_at_every_byte(stream_bytes, tmp_path):
    # The library reads 16 bytes before it calls anything a stream.
    for size in range(16):
        path = tmp_path / "cut.zeb"
        path.write_bytes(stream_bytes[:size])
        for file in (path, io.BytesIO(stream_bytes[:size])):
            with pytest.raises(zeb.ZebError) as caught:
                zeb.read(file)
            assert caught.value.reason == "not a ZEB stream", size
            name = str(path) if file is path else "<BytesIO>"
            assert str(caught.value) == f"{name}: not a ZEB stream"


READ_ERRORS = [
    # what is read, the exception, words its message holds
    (lambda d, b: d / "text.zeb", zeb.ZebError, "not a ZEB stream"),
    (lambda d, b: io.BytesIO(_nine_channels(b)), zeb.ZebError, "channels"),
    (lambda d, b: d / "missing.zeb", FileNotFoundError, "missing.zeb"),
    (lambda d, b: d, IsADirectoryError, str),
    (lambda d, b: 42, TypeError, "file"),
    (lambda d, b: open(os.devnull, "r"), TypeError, "binary"),
]


@pytest.mark.parametrize("row", range(len(READ_ERRORS)))
def test_read_errors(stream_bytes, tmp_path, row):
    make, exception, words = READ_ERRORS[row]
    (tmp_path / "text.zeb").write_text("not a stream at all, just words\n" * 3)
    file = make(tmp_path, stream_bytes)
    with pytest.raises(exception) as caught:
        zeb.read(file)
    if words is str:
        words = str(tmp_path)
    assert words in str(caught.value)
    if isinstance(caught.value, zeb.ZebError):
        assert isinstance(caught.value, RuntimeError)


ARGUMENT_ERRORS = [
    # call, exception, the argument its message names
    (lambda p: zeb.read(p, dtype="int32"), ValueError, "dtype"),
    (lambda p: zeb.read(p, dtype="bogus"), ValueError, "dtype"),
    (lambda p: zeb.read(p, dtype=None), ValueError, "dtype"),
    (lambda p: zeb.read(p, frames=1.5), TypeError, "frames"),
    (lambda p: zeb.read(p, frames=10, stop=20), TypeError, "frames, stop"),
    (lambda p: zeb.ZebFile(p).seek(10**9), ValueError, "frames"),
    (lambda p: zeb.ZebFile(p).seek(-1), ValueError, "frames"),
    (lambda p: zeb.ZebFile(p).seek(0, 7), ValueError, "whence"),
    (lambda p: zeb.ZebFile(p, "a"), ValueError, "mode"),
    (lambda p: list(zeb.ZebFile(p).blocks(0)), ValueError, "blocksize"),
    (lambda p: list(zeb.ZebFile(p).blocks(10, overlap=10)), ValueError, "overlap"),
    (lambda p: zeb.write(p, music(10, 9), 44100), ValueError, "data"),
    (lambda p: zeb.write(p, np.zeros((10, 0), np.int16), 44100), ValueError, "data"),
    (lambda p: zeb.write(p, np.zeros((2, 3, 4), np.int16), 44100), ValueError, "data"),
    (lambda p: zeb.write(p, np.zeros(0, np.int16), 44100), ValueError, "data"),
    (lambda p: zeb.write(p, np.zeros(10, np.int32), 44100), TypeError, "data"),
    (lambda p: zeb.write(p, ["a", "b"], 44100), TypeError, "data"),
    (lambda p: zeb.write(p, music(10, 2), 0), ValueError, "samplerate"),
    (lambda p: zeb.write(p, music(10, 2), 16777216), ValueError, "samplerate"),
    (lambda p: zeb.write(p, music(10, 2), 44100.5), TypeError, "samplerate"),
    (lambda p: zeb.write(p, music(10, 2), 44100, level="ultra"), ValueError, "level"),
    (lambda p: zeb.write(p, music(10, 2), 44100, level=1), ValueError, "level"),
    (lambda p: zeb.write(io.StringIO(), music(10, 2), 44100), TypeError, "file"),
    (lambda p: zeb.write(3.0, music(10, 2), 44100), TypeError, "file"),
]


@pytest.mark.parametrize("row", range(len(ARGUMENT_ERRORS)))
def test_argument_errors(demo, tmp_path, row):
    call, exception, argument = ARGUMENT_ERRORS[row]
    target = demo if "write" not in call.__code__.co_names else tmp_path / "out.zeb"
    with pytest.raises(exception) as caught:
        call(target)
    assert str(caught.value).startswith(argument), str(caught.value)
    # A write refused for its arguments leaves nothing behind.
    assert not (tmp_path / "out.zeb").exists()


def test_closed_file(demo):
    f = zeb.ZebFile(demo)
    f.close()
    f.close()
    assert f.closed and "closed" in repr(f)
    for call in (f.read, f.tell, lambda: f.seek(0), lambda: f.blocks(10)):
        with pytest.raises(ValueError, match="closed file"):
            call()


def test_a_failing_file_object_raises_its_own_error(stream_bytes):
    class Failing(io.BytesIO):
        def readinto(self, buffer):
            if self.tell() > 50000:
                raise OSError(5, "the disk went away")
            return super().readinto(buffer)

    with pytest.raises(OSError, match="the disk went away"):
        zeb.read(Failing(stream_bytes))

    class Full(io.RawIOBase):
        def writable(self):
            return True

        def write(self, b):
            raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="No space left"):
        zeb.write(Full(), music(20000, 2), 44100, "fast")


def test_full_device_and_no_folder(tmp_path):
    # A full device of our own, beside the test's files.
    full = tmp_path / "full"
    try:
        os.mknod(full, stat.S_IFCHR | 0o600, os.makedev(1, 7))
    except PermissionError:
        full = None
    if full is not None:
        with pytest.raises(OSError, match="No space left") as caught:
            zeb.write(full, music(20000, 2), 44100, "fast")
        assert caught.value.filename == str(full)
        assert stat.S_ISCHR(os.stat(full).st_mode)  # a device is never removed
    with pytest.raises(FileNotFoundError):
        zeb.write(tmp_path / "no" / "such" / "folder.zeb", music(100, 2), 44100)
