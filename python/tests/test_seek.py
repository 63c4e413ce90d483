"""ZebFile.seek, tell and blocks: what follows a seek is the straight
decode from there."""

import io

import numpy as np
import pytest

import zeb
from conftest import FRAME

LAST = 705600 - 1  # the demo's last sample frame


@pytest.fixture(scope="module")
def straight(demo):
    return zeb.read(demo)[0]


TARGETS = [0, FRAME, 7 * FRAME, 7 * FRAME + 1, FRAME - 1, 3 * FRAME + 2560, 137 * FRAME - 1,
           LAST, LAST + 1]


@pytest.mark.parametrize("source", ["path", "bytes"])
def test_seek_then_read_is_the_straight_decode(demo, straight, source):
    file = demo if source == "path" else io.BytesIO(demo.read_bytes())
    with zeb.ZebFile(file) as f:
        # Back and forth, so that no seek leans on the one before.
        for target in TARGETS + TARGETS[::-1]:
            assert f.seek(target) == target
            assert f.tell() == target
            got = f.read(FRAME + 100)
            np.testing.assert_array_equal(got, straight[target : target + FRAME + 100])
            assert f.tell() == min(target + FRAME + 100, LAST + 1)


def test_seek_whence_and_the_rest(demo, straight):
    with zeb.ZebFile(demo) as f:
        f.read(1000)
        assert f.seek(500, io.SEEK_CUR) == 1500
        assert f.seek(-3, io.SEEK_END) == LAST - 2
        np.testing.assert_array_equal(f.read(), straight[-3:])
        assert f.tell() == LAST + 1
        assert f.read().shape == (0, 2)
        # The rest after a seek into the middle of a frame, on every core.
        f.seek(5 * FRAME + 17)
        np.testing.assert_array_equal(f.read(), straight[5 * FRAME + 17 :])


@pytest.mark.parametrize(
    "blocksize, overlap, frames, fill_value",
    [(4096, 0, -1, None), (FRAME, 0, -1, None), (1000, 250, -1, None), (777, 0, 5000, None),
     (1000, 100, 2500, 0), (3000, 0, -1, -1)],
)
def test_blocks(demo, straight, blocksize, overlap, frames, fill_value):
    start = 1234
    with zeb.ZebFile(demo) as f:
        f.seek(start)
        got = list(f.blocks(blocksize, overlap, frames, fill_value=fill_value))
    want = straight[start:] if frames < 0 else straight[start : start + frames]
    step = blocksize - overlap
    expected = []
    at = 0
    while at < len(want):
        block = want[at : at + blocksize]
        if len(block) < blocksize and fill_value is not None:
            block = np.concatenate((block, np.full((blocksize - len(block), 2), fill_value)))
        expected.append(block)
        if at + blocksize >= len(want):
            break
        at += step
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)


def test_module_blocks_is_zebfile_blocks(demo, straight):
    blocks = list(zeb.blocks(demo, 50000, start=-120000, dtype="float32"))
    np.testing.assert_array_equal(np.concatenate(blocks), straight[-120000:] / np.float32(32768))
