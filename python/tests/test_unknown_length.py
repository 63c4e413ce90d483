"""A stream whose header announces no length (ZEB_LENGTH_UNKNOWN, as a
writer to a pipe makes it): from a file its length is what the file's
size gives; from a pipe it is None, never 4294967295."""

import io
import subprocess
import warnings

import numpy as np
import pytest

import zeb


@pytest.fixture(scope="module")
def unknown(demo, tmp_path_factory):
    made = bytearray(demo.read_bytes())
    made[4:8] = b"\xff\xff\xff\xff"  # the header's count
    path = tmp_path_factory.mktemp("unknown") / "unknown.zeb"
    path.write_bytes(bytes(made))
    return path


@pytest.fixture(scope="module")
def straight(demo):
    return zeb.read(demo)[0]


def _pipe(path):
    return subprocess.Popen(["cat", str(path)], stdout=subprocess.PIPE)


def test_from_a_pipe_the_length_is_none(unknown, straight):
    cat = _pipe(unknown)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # no short pass to speak of
            with zeb.ZebFile(cat.stdout) as f:
                assert f.frames is None and f.duration is None
                assert "frames=None" in repr(f)
                with pytest.raises(TypeError, match="length is unknown"):
                    len(f)
                with pytest.raises(ValueError, match="^whence: SEEK_END"):
                    f.seek(-100, io.SEEK_END)
                assert f.seek(1000) == 1000
                np.testing.assert_array_equal(f.read(), straight[1000:])
    finally:
        cat.stdout.close()
        cat.wait()


@pytest.mark.parametrize("kwargs", [{"start": -100}, {"stop": -100}])
def test_from_a_pipe_parts_from_the_end_are_refused(unknown, kwargs):
    cat = _pipe(unknown)
    try:
        with pytest.raises(ValueError, match="length is unknown"):
            zeb.read(cat.stdout, **kwargs)
    finally:
        cat.stdout.close()
        cat.wait()


def test_from_a_pipe_info_and_a_whole_read(unknown, straight):
    for call in ("info", "read"):
        cat = _pipe(unknown)
        try:
            if call == "info":
                shown = zeb.info(cat.stdout)
                assert shown.frames is None and shown.duration is None
                assert repr(shown).splitlines()[-2:] == ["frames: unknown", "duration: unknown"]
            else:
                np.testing.assert_array_equal(zeb.read(cat.stdout)[0], straight)
        finally:
            cat.stdout.close()
            cat.wait()


def test_from_a_file_the_length_is_what_it_holds(unknown, straight):
    # The library settles the length at open from the file's size and its
    # last frame: every figure and every part from the end follows it.
    for file in (unknown, io.BytesIO(unknown.read_bytes())):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with zeb.ZebFile(file) as f:
                assert len(f) == f.frames == 705600 and f.duration == 16.0
                assert f.seek(-100, io.SEEK_END) == 705500
                np.testing.assert_array_equal(f.read(), straight[-100:])
            if isinstance(file, io.BytesIO):
                file.seek(0)
            assert zeb.info(file).frames == 705600
            part, _ = zeb.read(file, start=-100)
            np.testing.assert_array_equal(part, straight[-100:])
