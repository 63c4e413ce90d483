"""A file object's methods run inside the library's calls: what they may
do there, and what they are given."""

import io
import threading

import numpy as np
import pytest

import zeb
from conftest import FRAME, music


class _Calling(io.BytesIO):
    """A stream in memory whose reads call `during` on the ZebFile."""

    def __init__(self, data, during):
        super().__init__(data)
        self.during = during
        self.zebfile = None
        self.raised = []

    def readinto(self, buffer):
        if self.zebfile is not None and self.tell() > 100:
            try:
                self.during(self.zebfile)
            except RuntimeError as error:
                self.raised.append(str(error))
                raise
        return super().readinto(buffer)


@pytest.mark.parametrize("during", [lambda f: f.tell(), lambda f: f.close(),
                                    lambda f: f.read(10), lambda f: f.seek(0)],
                         ids=["tell", "close", "read", "seek"])
def test_a_callback_into_the_same_zebfile_is_refused_not_a_deadlock(demo, during):
    source = _Calling(demo.read_bytes(), during)
    outcome = []

    def run():
        with zeb.ZebFile(source) as f:
            source.zebfile = f
            try:
                f.read(3 * FRAME)
            except RuntimeError as error:
                outcome.append(str(error))

    reader = threading.Thread(target=run, daemon=True)
    reader.start()
    reader.join(timeout=60)
    assert not reader.is_alive(), "deadlocked"
    assert outcome and outcome[0].startswith("reentrant call"), outcome
    assert source.raised == outcome


def test_a_callback_into_the_same_writer_is_refused(tmp_path):
    class Calling(io.BytesIO):
        zebfile = None

        def write(self, b):
            if self.zebfile is not None:
                self.zebfile.write(np.zeros((10, 2), np.int16))
            return super().write(b)

    out = Calling()
    with pytest.raises(RuntimeError, match="^reentrant call"):
        with zeb.ZebFile(out, "w", samplerate=8000, channels=2) as f:
            out.zebfile = f
            f.write(music(3 * FRAME, 2))


def test_what_readinto_keeps_is_its_own_memory(demo):
    # A readinto that keeps views of the buffers it is given: after the
    # read they still hold the bytes it put there, in memory of their own,
    # never the stream's block (which the library reuses and frees).
    data = demo.read_bytes()

    class Keeping(io.BytesIO):
        def __init__(self, b):
            super().__init__(b)
            self.kept = []

        def readinto(self, buffer):
            at = self.tell()
            n = super().readinto(buffer)
            self.kept.append((at, np.frombuffer(buffer, np.uint8)[:n]))
            return n

    source = Keeping(data)
    with zeb.ZebFile(source) as f:
        whole = f.read()
        f.seek(7 * FRAME)
        f.read(FRAME)
    np.testing.assert_array_equal(whole, zeb.read(demo)[0])
    del f
    assert len(source.kept) > 2  # the probe, the pass, the part after the seek
    for at, view in source.kept:
        assert view.tobytes() == data[at : at + len(view)]
