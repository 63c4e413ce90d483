"""ZebFile(file, 'w', ...): a stream written a block at a time is the
stream zeb.write and zebtool encode make of the whole."""

import io
import subprocess
import sys
import warnings

import numpy as np
import pytest

import zeb
from conftest import FRAME, music, write_wav, zebtool_encode

CASES = [
    # level, channels, block sizes (the rest of the samples goes last)
    ("fast", 2, [1, FRAME - 1, FRAME, 0, 3 * FRAME + 7]),
    ("default", 1, [4096] * 9),
    ("default", 6, [FRAME * 2 + 5]),
    ("best", 2, [100, 10000]),
]


@pytest.mark.parametrize("level, channels, sizes", CASES)
def test_blocks_make_the_bytes_of_the_whole(zebtool, tmp_path, level, channels, sizes):
    samples = music(5 * FRAME + 123, channels, 32000, seed=channels)
    write_wav(tmp_path / "in.wav", samples, 32000)
    expected = zebtool_encode(zebtool, tmp_path / "in.wav", tmp_path / "tool.zeb", level)
    whole = io.BytesIO()
    zeb.write(whole, samples, 32000, level)
    assert whole.getvalue() == expected

    def blocks():
        at = 0
        for size in sizes:
            yield samples[at : at + size]
            at += size
        yield samples[at:]

    into_memory = io.BytesIO()
    into_memory.write(b"prefix")
    for file in (tmp_path / "blocks.zeb", into_memory):
        with zeb.ZebFile(file, "w", samplerate=32000, channels=channels, level=level) as f:
            assert f.writable() and not f.readable() and not f.seekable()
            for block in blocks():
                f.write(block if channels > 1 else block[:, 0])
            assert f.tell() == f.frames == len(samples)
    assert (tmp_path / "blocks.zeb").read_bytes() == expected
    # A file object is written from where it stood, and left at the end.
    assert into_memory.getvalue() == b"prefix" + expected
    assert into_memory.tell() == len(b"prefix") + len(expected)


def test_blocks_of_any_kind_and_byte_order(tmp_path):
    samples = music(2 * FRAME + 9, 2)
    expected = io.BytesIO()
    zeb.write(expected, samples, 44100, "fast")
    path = tmp_path / "kinds.zeb"
    with zeb.ZebFile(path, "w", 44100, 2, "fast") as f:
        f.write(samples[:1000].astype(">i2"))
        f.write(samples[1000:5000].astype(np.float32) / 32768)
        f.write((samples[5000:].astype(np.float64) / 32768).astype(">f8"))
    assert path.read_bytes() == expected.getvalue()


WRITER_ERRORS = [
    # call on a fresh writer, exception, its message's start
    (lambda f: f.read(), io.UnsupportedOperation, "not readable"),
    (lambda f: f.seek(0), io.UnsupportedOperation, "not readable"),
    (lambda f: f.write(np.zeros((10, 3), np.int16)), ValueError, "data: 3 channels"),
    (lambda f: f.write(np.zeros(10, np.int32)), TypeError, "data"),
]


@pytest.mark.parametrize("row", range(len(WRITER_ERRORS)))
def test_writer_refusals(tmp_path, row):
    call, exception, words = WRITER_ERRORS[row]
    with zeb.ZebFile(tmp_path / "w.zeb", "w", samplerate=8000, channels=2) as f:
        f.write(np.zeros((10, 2), np.int16))
        with pytest.raises(exception) as caught:
            call(f)
        assert str(caught.value).startswith(words), str(caught.value)
    # A refused argument spoils nothing: the stream is whole.
    assert zeb.info(tmp_path / "w.zeb").frames == 10


OPEN_ERRORS = [
    (dict(), TypeError, "samplerate, channels"),
    (dict(samplerate=8000), TypeError, "samplerate, channels"),
    (dict(samplerate=0, channels=2), ValueError, "samplerate"),
    (dict(samplerate=8000, channels=9), ValueError, "channels"),
    (dict(samplerate=8000, channels=2.0), TypeError, "channels"),
    (dict(samplerate=8000, channels=2, level="max"), ValueError, "level"),
]


@pytest.mark.parametrize("row", range(len(OPEN_ERRORS)))
def test_open_refusals_create_nothing(tmp_path, row):
    kwargs, exception, words = OPEN_ERRORS[row]
    with pytest.raises(exception) as caught:
        zeb.ZebFile(tmp_path / "w.zeb", "w", **kwargs)
    assert str(caught.value).startswith(words), str(caught.value)
    assert not (tmp_path / "w.zeb").exists()


def test_a_reader_does_not_write(demo):
    with zeb.ZebFile(demo) as f:
        assert f.readable() and not f.writable() and f.seekable()
        with pytest.raises(io.UnsupportedOperation, match="not writable"):
            f.write(np.zeros((10, 2), np.int16))
    with pytest.raises(TypeError, match="^samplerate"):
        zeb.ZebFile(demo, samplerate=44100)


def test_an_empty_stream_is_refused_and_nothing_kept(tmp_path):
    with pytest.raises(zeb.ZebError) as caught:
        with zeb.ZebFile(tmp_path / "empty.zeb", "w", samplerate=8000, channels=1):
            pass
    assert caught.value.status == zeb._zeb.ERROR_LENGTH
    assert not (tmp_path / "empty.zeb").exists()


def test_a_pipe_gets_a_stream_that_announces_no_length(tmp_path):
    # Nothing to seek back in for the count: the header announces none,
    # and the frames are those of the whole.
    samples = music(3 * FRAME + 5, 2)
    whole = io.BytesIO()
    zeb.write(whole, samples, 44100, "fast")
    expected = whole.getvalue()
    unknown = expected[:4] + b"\xff\xff\xff\xff" + expected[8:]
    with open(tmp_path / "piped.zeb", "wb") as out:
        cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=out)
        with zeb.ZebFile(cat.stdin, "w", samplerate=44100, channels=2, level="fast") as f:
            f.write(samples[:1000])
            f.write(samples[1000:])
        cat.stdin.close()
        assert cat.wait() == 0
    assert (tmp_path / "piped.zeb").read_bytes() == unknown
    np.save(tmp_path / "samples.npy", samples)
    code = ("import sys, numpy as np, zeb\n"
            "with zeb.ZebFile('-', 'w', 44100, 2, 'fast') as f:\n"
            "    f.write(np.load(sys.argv[1]))\n")
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path / "samples.npy")],
                         capture_output=True, check=True)
    assert run.stdout == unknown
    # From a file it plays whole, without a word about its length.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(zeb.read(tmp_path / "piped.zeb")[0],
                                      zeb.read(io.BytesIO(expected))[0])
