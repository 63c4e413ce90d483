"""Several Python threads at once: the GIL is released while the library
works, and each stream keeps its own state."""

import io
import threading
import time

import numpy as np
import pytest

import zeb
from conftest import FRAME, music


def _run_together(jobs):
    results = [None] * len(jobs)
    errors = []
    start = threading.Barrier(len(jobs))

    def run(i):
        try:
            start.wait()
            results[i] = jobs[i]()
        except BaseException as error:  # reported below, in the test's thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return results


def test_two_threads_read_what_one_reads(demo, tmp_path):
    other = tmp_path / "other.zeb"
    zeb.write(other, music(30 * FRAME + 5, 3), 48000, "fast")
    alone = [zeb.read(demo, dtype="float32")[0], zeb.read(other)[0]]
    for _ in range(3):
        together = _run_together(
            [lambda: zeb.read(demo, dtype="float32")[0], lambda: zeb.read(other)[0]]
        )
        for a, b in zip(alone, together):
            np.testing.assert_array_equal(a, b)


def test_threads_on_file_objects_and_writes(demo):
    # File objects call back into Python from inside the library.
    data = demo.read_bytes()
    alone = zeb.read(io.BytesIO(data))[0]
    samples = music(10 * FRAME, 2)
    written = io.BytesIO()
    zeb.write(written, samples, 44100, "default")

    def write():
        out = io.BytesIO()
        zeb.write(out, samples, 44100, "default")
        return out.getvalue()

    reads = lambda: zeb.read(io.BytesIO(data))[0]  # noqa: E731
    got = _run_together([reads, reads, write, write])
    for a in got[:2]:
        np.testing.assert_array_equal(a, alone)
    assert got[2] == got[3] == written.getvalue()


def test_one_zebfile_shared_by_threads_stays_whole(demo):
    # A ZebFile is meant for one thread; shared anyway, each read still
    # gets whole runs of the pass, and together they cover it once.
    straight = zeb.read(demo)[0]
    with zeb.ZebFile(demo) as f:
        pieces = _run_together([lambda: [f.read(1000) for _ in range(100)]] * 4)
    got = {p.tobytes() for run in pieces for p in run}
    assert got == {straight[k : k + 1000].tobytes() for k in range(0, 400000, 1000)}


def test_close_while_another_thread_reads(demo):
    # The reader gets Python's closed-file error, never a freed stream.
    for _ in range(20):
        f = zeb.ZebFile(io.BytesIO(demo.read_bytes()))
        seen = []

        def reader():
            try:
                while True:
                    f.read(2000)
                    f.tell()
            except ValueError as error:
                seen.append(str(error))

        t = threading.Thread(target=reader)
        t.start()
        f.close()
        t.join()
        assert seen == ["I/O operation on closed file"]


def _runs_beside(work):
    """Whether another Python thread runs in the middle of `work`."""
    beats = []
    done = threading.Event()

    def beat():
        while not done.is_set():
            beats.append(time.perf_counter())

    t = threading.Thread(target=beat)
    t.start()
    while not beats:
        time.sleep(0.001)
    began = time.perf_counter()
    work()
    ended = time.perf_counter()
    done.set()
    t.join()
    # Holding the GIL, the library would let the other thread run only at
    # the edges of the call, never inside; a tenth at each end is left out.
    edge = (ended - began) / 10
    return any(began + edge < b < ended - edge for b in beats)


@pytest.fixture(scope="module")
def long_samples():
    return music(60 * 44100, 2, seed=5)


@pytest.mark.parametrize("call", ["read whole", "read counted", "write to a path"])
def test_the_gil_is_released(tmp_path_factory, long_samples, call):
    folder = tmp_path_factory.mktemp("gil")
    path = folder / "long.zeb"
    # Two minutes to read: a call long enough for a loaded machine to give
    # the other thread its turn.
    zeb.write(path, np.tile(long_samples, (2, 1)), 44100, "fast")
    work = {
        "read whole": lambda: zeb.read(path, dtype="float32"),
        "read counted": lambda: zeb.read(path, frames=2 * len(long_samples)),
        "write to a path": lambda: zeb.write(folder / "out.zeb", long_samples, 44100, "fast"),
    }[call]
    assert _runs_beside(work)
