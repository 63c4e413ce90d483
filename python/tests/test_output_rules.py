"""zeb.write and ZebFile(path, 'w') write their files as zebtool does: the
old contents or the complete new ones, links followed, devices and pipes
written straight, mode and owner kept."""

import errno
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zeb
from conftest import FRAME, music


@pytest.fixture(scope="module")
def samples():
    return music(3 * FRAME + 10, 2)


@pytest.fixture(scope="module")
def expected(samples):
    out = io.BytesIO()
    zeb.write(out, samples, 44100, "fast")
    return out.getvalue()


def _write(how, path, samples):
    if how == "zeb.write":
        zeb.write(path, samples, 44100, "fast")
    else:
        with zeb.ZebFile(path, "w", samplerate=44100, channels=2, level="fast") as f:
            f.write(samples[:1000])
            f.write(samples[1000:])


WAYS = ["zeb.write", "ZebFile"]


@pytest.mark.parametrize("how", WAYS)
def test_links_are_followed_and_stay(tmp_path, samples, expected, how):
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "song.zeb").write_bytes(b"old")
    os.symlink("real/song.zeb", tmp_path / "hop.zeb")
    os.symlink("hop.zeb", tmp_path / "link.zeb")  # a chain, relative
    os.symlink("real/new.zeb", tmp_path / "dangling.zeb")  # names a file to create
    for name, lands in (("link.zeb", "real/song.zeb"), ("dangling.zeb", "real/new.zeb")):
        _write(how, tmp_path / name, samples)
        assert (tmp_path / lands).read_bytes() == expected, name
        assert os.path.islink(tmp_path / name)
    assert sorted(os.listdir(tmp_path / "real")) == ["new.zeb", "song.zeb"]


@pytest.mark.parametrize("how", WAYS)
def test_a_hard_linked_file_keeps_its_inode(tmp_path, samples, expected, how):
    target = tmp_path / "a.zeb"
    target.write_bytes(b"x" * 100000)  # longer than the new stream: the tail goes
    os.link(target, tmp_path / "b.zeb")
    inode = target.stat().st_ino
    _write(how, target, samples)
    assert target.stat().st_ino == inode and target.stat().st_nlink == 2
    assert (tmp_path / "b.zeb").read_bytes() == expected
    assert sorted(os.listdir(tmp_path)) == ["a.zeb", "b.zeb"]


@pytest.mark.parametrize("how", WAYS)
def test_mode_and_owner_are_kept(tmp_path, samples, how):
    target = tmp_path / "kept.zeb"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    owner = (target.stat().st_uid, target.stat().st_gid)
    if os.geteuid() == 0:
        owner = (1234, 2345)
        os.chown(target, *owner)
    _write(how, target, samples)
    st = target.stat()
    assert stat.S_IMODE(st.st_mode) == 0o640
    assert (st.st_uid, st.st_gid) == owner
    # A file made anew has the mode the umask gives.
    mask = os.umask(0o022)
    os.umask(mask)
    _write(how, tmp_path / "new.zeb", samples)
    assert stat.S_IMODE((tmp_path / "new.zeb").stat().st_mode) == 0o666 & ~mask


def test_devices_pipes_and_standard_output_are_written_straight(tmp_path, samples, expected):
    fifo = tmp_path / "pipe.zeb"
    os.mkfifo(fifo)
    with open(tmp_path / "from-pipe", "wb") as out:
        cat = subprocess.Popen(["cat", str(fifo)], stdout=out)
        zeb.write(fifo, samples, 44100, "fast")
        assert cat.wait(timeout=60) == 0
    assert (tmp_path / "from-pipe").read_bytes() == expected
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    if os.geteuid() == 0:
        null = tmp_path / "null"
        os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        zeb.write(null, samples, 44100, "fast")
        assert stat.S_ISCHR(os.stat(null).st_mode)
    code = "import sys, numpy as np, zeb; zeb.write('-', np.load(sys.argv[1]), 44100, 'fast')"
    np.save(tmp_path / "samples.npy", samples)
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path / "samples.npy")],
                         capture_output=True, check=True)
    assert run.stdout == expected


def _write_blocks(path, samples, format):
    with zeb.ZebFile(path, "w", 44100, 2, "fast", format=format) as f:
        f.write(samples)


NAMES = [
    # name, format, refused
    ("out.wav", None, True),
    ("out.ZEB", None, False),
    ("no-extension", None, False),
    (".hidden", None, False),
    ("out.wav", "zeb", False),
    ("out.wav", "ZEB", False),
]


@pytest.mark.parametrize("name, format, refused", NAMES)
def test_a_name_for_another_format_is_refused_unless_asked(tmp_path, samples, expected, name,
                                                           format, refused):
    calls = [
        lambda: zeb.write(tmp_path / name, samples, 44100, "fast", format=format),
        lambda: _write_blocks(tmp_path / name, samples, format),
    ]
    for call in calls:
        if refused:
            with pytest.raises(ValueError, match=r"^file: .*'\.wav' names; name it \.zeb"):
                call()
            assert os.listdir(tmp_path) == []
        else:
            call()
    if not refused:
        assert os.listdir(tmp_path) == [name]
    with pytest.raises(ValueError, match="^format"):
        zeb.write(tmp_path / "x.zeb", samples, 44100, format="wav")


def test_a_failed_write_keeps_the_old_file(tmp_path, samples):
    target = tmp_path / "old.zeb"
    target.write_bytes(b"the old contents")
    with pytest.raises(IsADirectoryError):
        zeb.write(tmp_path, samples, 44100)
    with pytest.raises(ZeroDivisionError):
        with zeb.ZebFile(target, "w", samplerate=44100, channels=2) as f:
            f.write(samples)
            1 / 0  # the caller's own error: nothing is kept
    with pytest.raises(ValueError, match="^data"):
        with zeb.ZebFile(target, "w", samplerate=44100, channels=2) as f:
            f.write(samples)
            f.write(samples[:, :1])  # the wrong channel count
    f = zeb.ZebFile(target, "w", samplerate=44100, channels=2)
    f.write(samples)
    del f  # never closed: never complete
    assert target.read_bytes() == b"the old contents"
    assert os.listdir(tmp_path) == ["old.zeb"]


FULL_DISK = textwrap.dedent(
    """
    import io, json, os, sys
    import numpy as np
    import zeb

    disk = sys.argv[1]
    rng = np.random.default_rng(3)
    new = (rng.standard_normal((44100 * 25, 2)) * 3000).astype(np.int16)  # about 900 kB
    verdicts = {}
    for case, old_bytes in (("plain", 600000), ("symlink", 600000), ("hard link", 600000),
                            ("hard link, no room to copy in", 300000)):
        for name in os.listdir(disk):
            os.unlink(os.path.join(disk, name))
        target = os.path.join(disk, "old.zeb")
        old = bytes(rng.integers(0, 256, old_bytes, dtype=np.uint8))
        with open(target, "wb") as f:
            f.write(old)
        given = target
        if case == "symlink":
            given = os.path.join(disk, "link.zeb")
            os.symlink("old.zeb", given)
        if case.startswith("hard link"):
            os.link(target, os.path.join(disk, "other.zeb"))
        before = sorted(os.listdir(disk))
        inode = os.stat(target).st_ino
        try:
            zeb.write(given, new, 44100, "fast")
            raised = None
        except OSError as error:
            raised = [error.errno, error.filename]
        verdicts[case] = {
            "raised": raised,
            "old kept": open(target, "rb").read() == old,
            "same inode": os.stat(target).st_ino == inode,
            "nothing else": sorted(os.listdir(disk)) == before,
            "link kept": os.path.islink(given) if case == "symlink" else True,
            "given": given,
        }
    print(json.dumps(verdicts))
    """
)


def test_a_full_disk_keeps_the_old_file(tmp_path):
    # A small file system of the test's own, in a mount namespace of its
    # own, so nothing of the machine's is touched and it goes with the
    # process.
    unshare = shutil.which("unshare")
    if not unshare or subprocess.run([unshare, "-rm", "true"], capture_output=True).returncode:
        pytest.skip("no user and mount namespaces here for a small file system of our own")
    disk = tmp_path / "disk"
    disk.mkdir()
    run = subprocess.run(
        [unshare, "-rm", "sh", "-c",
         'mount -t tmpfs -o size=1200k zebfull "$1" && exec "$2" -c "$3" "$1"', "sh",
         str(disk), sys.executable, FULL_DISK],
        capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    verdicts = json.loads(run.stdout)
    assert len(verdicts) == 4
    for case, verdict in verdicts.items():
        assert verdict["raised"] == [errno.ENOSPC, verdict["given"]], (case, verdict)
        assert verdict["old kept"] and verdict["same inode"], (case, verdict)
        assert verdict["nothing else"] and verdict["link kept"], (case, verdict)


def test_a_file_object_is_cut_back_where_a_failed_write_began(samples):
    # Written from where it stood with nothing after: a failure leaves it
    # as it was, not with half a stream.
    class FailsLater(io.BytesIO):
        writes = 0

        def write(self, b):
            self.writes += 1
            if self.writes == 3:
                raise OSError(errno.ENOSPC, "No space left on device")
            return super().write(b)

    for how in ("zeb.write", "ZebFile"):
        out = FailsLater()
        out.write(b"before")
        with pytest.raises(OSError, match="No space left"):
            if how == "zeb.write":
                zeb.write(out, np.tile(samples, (4, 1)), 44100, "fast")
            else:
                with zeb.ZebFile(out, "w", samplerate=44100, channels=2, level="fast") as f:
                    f.write(np.tile(samples, (4, 1)))
        assert out.getvalue() == b"before", how
