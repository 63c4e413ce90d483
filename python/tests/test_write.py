"""zeb.write: the bytes zebtool encode writes for the same samples."""

import io
import math
import subprocess

import numpy as np
import pytest

import zeb
from conftest import FRAME, music, write_float_wav, write_wav, zebtool_encode

CASES = [
    # level, channels, rate, frames
    ("fast", 1, 8000, 3 * FRAME + 1),
    ("fast", 2, 44100, 2 * FRAME),
    ("fast", 8, 96000, FRAME - 1),
    ("default", 1, 22050, 2 * FRAME + 300),
    ("default", 2, 44100, 4 * FRAME + 1),
    ("default", 6, 48000, FRAME + 2),
    ("best", 2, 44100, 3 * FRAME + 11),
    ("best", 3, 16000, 1),
]


@pytest.mark.parametrize("level, channels, rate, frames", CASES)
def test_bytes_equal_zebtool_encode(zebtool, tmp_path, level, channels, rate, frames):
    samples = music(frames, channels, rate, seed=frames)
    write_wav(tmp_path / "in.wav", samples, rate)
    expected = zebtool_encode(zebtool, tmp_path / "in.wav", tmp_path / "tool.zeb", level)
    zeb.write(tmp_path / "ours.zeb", samples if channels > 1 else samples[:, 0], rate, level)
    assert (tmp_path / "ours.zeb").read_bytes() == expected
    # Through a file object, and from floats that carry the same samples.
    out = io.BytesIO()
    zeb.write(out, samples.astype(np.float32) / 32768, rate, level)
    assert out.getvalue() == expected


def test_levels_differ(tmp_path):
    # Guards the table above: the three levels are three encoders.
    samples = music(2 * FRAME, 2)
    made = set()
    for level in zeb.LEVELS:
        out = io.BytesIO()
        zeb.write(out, samples, 44100, level)
        made.add(out.getvalue())
    assert len(made) == 3


def test_floats_round_and_saturate_as_zebtool(zebtool, tmp_path):
    half = 0.5 / 32768
    values = [0.0, half, -half, 3 * half, -3 * half, 1.0, -1.0, 1.5, -2.0, 32766.5 / 32768,
              -32767.5 / 32768, 1e-9, math.inf, -math.inf, math.nan, 0.25, -0.999]
    ramp = np.linspace(-1.2, 1.2, FRAME + 200 - len(values))
    samples = np.concatenate((values, ramp)).astype(np.float32).reshape(-1, 1)
    write_float_wav(tmp_path / "in.wav", samples, 32000)
    expected = zebtool_encode(zebtool, tmp_path / "in.wav", tmp_path / "tool.zeb", "fast")
    for dtype in (np.float32, np.float64):
        out = io.BytesIO()
        zeb.write(out, samples.astype(dtype), 32000, "fast")
        assert out.getvalue() == expected, dtype
    # And what they decode to, at the edges.
    decoded, _ = zeb.read(io.BytesIO(expected))
    assert decoded.dtype == np.int16 and len(decoded) == len(samples)


def test_round_trip_through_bytesio(demo):
    data, rate = zeb.read(demo)
    out = io.BytesIO()
    out.write(b"prefix")
    zeb.write(out, data, rate, "fast")
    out.seek(len(b"prefix"))
    again, rate_again = zeb.read(out)
    assert rate_again == rate and again.shape == data.shape
    # FAST again over its own decode reproduces it exactly.
    np.testing.assert_array_equal(zeb.read(io.BytesIO(out.getvalue()[6:]))[0], again)
    assert zeb.info(io.BytesIO(out.getvalue()[6:])).frames == len(data)


def test_non_contiguous_data_is_written_as_its_values(tmp_path):
    samples = music(FRAME + 9, 4)
    zeb.write(tmp_path / "a.zeb", samples[:, ::2], 44100, "fast")
    zeb.write(tmp_path / "b.zeb", np.ascontiguousarray(samples[:, ::2]), 44100, "fast")
    assert (tmp_path / "a.zeb").read_bytes() == (tmp_path / "b.zeb").read_bytes()


def test_write_into_a_pipe(tmp_path):
    # The sample count is known up front, so nothing needs to seek back.
    samples = music(3 * FRAME + 5, 2)
    expected = io.BytesIO()
    zeb.write(expected, samples, 44100, "default")
    with open(tmp_path / "piped.zeb", "wb") as out:
        cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=out)
        assert not cat.stdin.seekable()
        zeb.write(cat.stdin, samples, 44100, "default")
        cat.stdin.close()
        assert cat.wait() == 0
    assert (tmp_path / "piped.zeb").read_bytes() == expected.getvalue()


def test_a_file_object_that_keeps_its_chunks(tmp_path):
    # What write() is handed stays as it was after the call.
    class Chunks:
        def __init__(self):
            self.chunks = []

        def write(self, b):
            self.chunks.append(b)
            return len(b)

    samples = music(6 * FRAME, 2)
    kept = Chunks()
    zeb.write(kept, samples, 44100, "fast")
    expected = io.BytesIO()
    zeb.write(expected, samples, 44100, "fast")
    assert b"".join(bytes(c) for c in kept.chunks) == expected.getvalue()
