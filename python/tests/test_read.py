"""zeb.read and ZebFile against the C library's decode of the same bytes."""

import io
import subprocess
import warnings

import numpy as np
import pytest

import zeb
from conftest import FRAME, music

HEADER = 8  # bytes of the file header
SLOT = lambda channels: 8 + 2064 * channels  # noqa: E731  bytes of a frame's slot


@pytest.fixture(scope="module")
def streams(tmp_path_factory):
    """A stream of every channel count, a frame and a bit long and more."""
    folder = tmp_path_factory.mktemp("channels")
    made = {}
    for channels in range(1, 9):
        path = folder / f"{channels}.zeb"
        zeb.write(path, music(2 * FRAME + 777, channels, seed=channels), 22050, level="fast")
        made[channels] = path
    return made


def test_demo_equals_c_decode(demo, c_decode):
    data, rate = zeb.read(demo)
    expected = c_decode(demo, 2)
    assert rate == 44100
    assert data.dtype == np.int16 and data.shape == expected.shape
    np.testing.assert_array_equal(data, expected)


@pytest.mark.parametrize("channels", range(1, 9))
def test_every_channel_count_equals_c_decode(streams, c_decode, channels):
    data, rate = zeb.read(streams[channels], always_2d=True)
    assert rate == 22050
    assert data.shape == (2 * FRAME + 777, channels)
    np.testing.assert_array_equal(data, c_decode(streams[channels], channels))
    with zeb.ZebFile(streams[channels]) as f:  # floats widened in the caller's array
        f.read(3)
        floats = f.read(3 * FRAME, dtype="float64", always_2d=True, fill_value=9)
    np.testing.assert_array_equal(floats[: len(data) - 3], data[3:] / 32768)
    assert (floats[len(data) - 3 :] == 9).all()


def _damage(bytes_, how):
    b = bytearray(bytes_)
    kind, where = how
    if kind == "cut":
        return bytes(b[:where])
    b[where] ^= 0xFF
    return bytes(b)


# Each row damages the demo (stereo) one way; the pass is what the C
# library plays of it.
DAMAGE = [
    ("cut", HEADER + 8),  # a frame header and nothing more
    ("cut", HEADER + SLOT(2)),  # exactly one frame
    ("cut", HEADER + SLOT(2) + 1),  # a frame and one byte
    ("cut", HEADER + 5 * SLOT(2) - 1),  # the fifth frame one byte short
    ("cut", HEADER + 40 * SLOT(2) + 1000),  # inside a later frame
    ("flip", HEADER),  # the first frame's header: channels
    ("flip", HEADER + 3 * SLOT(2) + 4),  # the fourth frame's header
    ("flip", HEADER + 7 * SLOT(2) + 500),  # inside the eighth frame's body
    ("flip", HEADER + 60 * SLOT(2) + 3),
]


@pytest.mark.parametrize("how", DAMAGE, ids=[f"{k}{w}" for k, w in DAMAGE])
def test_damaged_demo_equals_c_decode(demo, c_decode, tmp_path, how):
    damaged = tmp_path / "damaged.zeb"
    damaged.write_bytes(_damage(demo.read_bytes(), how))
    try:
        expected = c_decode(damaged, 2)
    except subprocess.CalledProcessError:
        # The C library refuses it too: so must we, as a ZebError.
        with pytest.raises(zeb.ZebError):
            zeb.read(damaged, allow_short=True)
        return
    if len(expected) == 705600:
        # Damage the decoder cannot see: the pass is whole.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            np.testing.assert_array_equal(zeb.read(damaged)[0], expected)
        return
    if len(expected) == 0:
        # Nothing plays: refused, with zebtool's reason, never an empty array.
        for file in (damaged, io.BytesIO(damaged.read_bytes())):
            with pytest.raises(zeb.ZebError) as caught:
                zeb.read(file, allow_short=True)
            assert not isinstance(caught.value, zeb.ZebShortError)
            assert caught.value.reason == "the first frame does not decode; nothing to play"
            assert caught.value.status == zeb._zeb.ERROR_FRAME
        return
    # A short pass is an error unless asked for, naming where it ends.
    with pytest.raises(zeb.ZebShortError) as caught:
        zeb.read(damaged)
    assert caught.value.frame == -(-len(expected) // FRAME)
    assert caught.value.frames == len(expected) and caught.value.announced == 705600
    assert caught.value.status == zeb._zeb.ERROR_LENGTH
    assert f"the pass ends at frame {caught.value.frame}: {len(expected)} of the 705600" in str(
        caught.value)
    with pytest.warns(zeb.ZebWarning, match=f"frame {caught.value.frame}:"):
        data, _ = zeb.read(damaged, always_2d=True, allow_short=True)
    np.testing.assert_array_equal(data, expected)
    # The same bytes through a file object and through frame-sized reads,
    # which warn once.
    with pytest.warns(zeb.ZebWarning):
        from_memory, _ = zeb.read(io.BytesIO(damaged.read_bytes()), always_2d=True,
                                  allow_short=True)
    np.testing.assert_array_equal(from_memory, expected)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with zeb.ZebFile(damaged) as f:
            pieces = list(f.blocks(3000, always_2d=True))
            f.read(10)
    assert [w.category for w in seen] == [zeb.ZebWarning], seen
    np.testing.assert_array_equal(np.concatenate(pieces), expected)


def test_damage_shortens_the_pass(demo, tmp_path):
    # Guards the table above: its cuts really end the pass early.
    damaged = tmp_path / "cut.zeb"
    damaged.write_bytes(demo.read_bytes()[: HEADER + 5 * SLOT(2) - 1])
    with pytest.warns(zeb.ZebWarning):
        data, _ = zeb.read(damaged, allow_short=True)
    assert len(data) == 4 * FRAME
    assert zeb.info(damaged).frames == 705600  # the header still says it all
    # A part that plays whole is no short pass.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(zeb.read(damaged, frames=4 * FRAME)[0]) == 4 * FRAME


@pytest.mark.parametrize("dtype", ["float32", "float64", np.float32, np.dtype("float64"), ">f4",
                                   "<f8", ">f8"])
def test_floats_are_the_samples_over_32768(demo, dtype):
    ints, _ = zeb.read(demo)
    floats, _ = zeb.read(demo, dtype=dtype)
    assert floats.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(floats, ints.astype(np.float64) / 32768)
    # The same through counted reads, which take another path: within a
    # frame, and across many batches to past the end.
    with zeb.ZebFile(demo) as f:
        np.testing.assert_array_equal(f.read(FRAME + 5, dtype=dtype), floats[: FRAME + 5])
        np.testing.assert_array_equal(f.read(len(ints), dtype=dtype), floats[FRAME + 5 :])


@pytest.mark.parametrize(
    "channels, always_2d, shape",
    [(1, False, (FRAME + 10,)), (1, True, (FRAME + 10, 1)), (2, False, (FRAME + 10, 2)),
     (2, True, (FRAME + 10, 2))],
)
def test_shapes(tmp_path, channels, always_2d, shape):
    path = tmp_path / "s.zeb"
    zeb.write(path, music(FRAME + 10, channels), 8000, level="fast")
    whole, _ = zeb.read(path, always_2d=always_2d)
    part, _ = zeb.read(path, frames=100, always_2d=always_2d)
    assert whole.shape == shape
    assert part.shape == (100,) + shape[1:]
    assert whole.flags.c_contiguous and whole.flags.writeable


def test_file_objects(demo, c_decode, tmp_path):
    expected = c_decode(demo, 2)
    with open(demo, "rb") as f:
        np.testing.assert_array_equal(zeb.read(f)[0], expected)
    # A stream inside a larger file starts where the object stands.
    inside = io.BytesIO(b"x" * 1000 + demo.read_bytes() + b"trailing")
    inside.seek(1000)
    np.testing.assert_array_equal(zeb.read(inside)[0], expected)
    # A pipe is read once, front to back.
    cat = subprocess.Popen(["cat", str(demo)], stdout=subprocess.PIPE)
    try:
        assert not cat.stdout.seekable()
        np.testing.assert_array_equal(zeb.read(cat.stdout)[0], expected)
    finally:
        cat.stdout.close()
        cat.wait()


def test_pipe_start_reads_forward(demo, c_decode):
    expected = c_decode(demo, 2)
    cat = subprocess.Popen(["cat", str(demo)], stdout=subprocess.PIPE)
    try:
        with zeb.ZebFile(cat.stdout) as f:
            assert f.seek(FRAME + 3) == FRAME + 3
            np.testing.assert_array_equal(f.read(10), expected[FRAME + 3 : FRAME + 13])
            with pytest.raises(zeb.ZebError, match="cannot seek"):
                f.seek(0)
    finally:
        cat.stdout.close()
        cat.wait()


@pytest.mark.parametrize(
    "kwargs, first, count",
    [
        ({"start": 100, "frames": 50}, 100, 50),
        ({"start": 100, "stop": 7000}, 100, 6900),
        ({"start": -10}, 705590, 10),
        ({"start": 705600}, 705600, 0),
        ({"start": 2 * FRAME}, 2 * FRAME, 705600 - 2 * FRAME),
        ({"stop": -705590}, 0, 10),
    ],
)
def test_parts(demo, c_decode, kwargs, first, count):
    expected = c_decode(demo, 2)
    data, _ = zeb.read(demo, **kwargs)
    np.testing.assert_array_equal(data, expected[first : first + count])


def test_fill_value_pads_a_short_pass(demo):
    data, _ = zeb.read(demo, start=705600 - 3, frames=5, fill_value=7)
    assert data.shape == (5, 2)
    assert (data[3:] == 7).all()


def test_info_leaves_a_file_object_ready(demo, c_decode):
    b = io.BytesIO(b"head" + demo.read_bytes())
    b.seek(4)
    assert zeb.info(b).channels == 2
    assert b.tell() == 4
    np.testing.assert_array_equal(zeb.read(b)[0], c_decode(demo, 2))


@pytest.mark.parametrize("dtype", ["int16", "float64"])
def test_a_whole_read_is_the_decodes_own_memory(demo, dtype):
    # No copy after the decode: the array is a view of the memory the
    # library's samples were gathered in.
    data, _ = zeb.read(demo, dtype=dtype)
    owner = data
    while isinstance(owner, np.ndarray) and owner.base is not None:
        owner = owner.base
    assert type(owner).__name__ == "Samples", type(owner)
    assert memoryview(owner).nbytes == data.nbytes


@pytest.mark.parametrize("dtype", [">i2", "<i2", "=i2"])
def test_int16_in_any_byte_order(demo, dtype):
    ints, _ = zeb.read(demo)
    got, _ = zeb.read(demo, dtype=dtype)
    assert got.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(got, ints)
    with zeb.ZebFile(demo) as f:
        part = f.read(FRAME + 5, dtype=dtype)
    assert part.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(part, ints[: FRAME + 5])
    # And written from that order: the same stream.
    a, b = io.BytesIO(), io.BytesIO()
    zeb.write(a, ints[:3000], 44100, "fast")
    zeb.write(b, got[:3000], 44100, "fast")
    assert a.getvalue() == b.getvalue()


def test_a_seek_past_where_the_pass_ends(demo, tmp_path):
    cut = tmp_path / "cut.zeb"
    cut.write_bytes(demo.read_bytes()[: HEADER + 120 * SLOT(2) + 100])  # plays 120 frames
    for file in (cut, io.BytesIO(cut.read_bytes())):
        with zeb.ZebFile(file) as f:
            with pytest.warns(zeb.ZebWarning, match="frame 120: 614400 of the 705600"):
                assert f.seek(700000) == 614400  # where the pass ended
            assert f.tell() == 614400 and len(f.read()) == 0
    with pytest.raises(zeb.ZebShortError, match="frame 120: 614400 of the 705600"):
        zeb.read(cut, start=700000)
    # A part inside what plays is whole.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(zeb.read(cut, start=600000, frames=14400)[0]) == 14400
