"""What the VLC module's tests and its runner for the table of edges share:
VLC run as an unprivileged user (VLC refuses root) with folders of its own,
on copies of the module and the streams in a world-readable temporary
folder, each run under a time limit; WAV files; VLC's channel order."""

import math
import os
import random
import shutil
import signal
import struct
import subprocess
import tempfile
import wave

# Every run of VLC is held to this; one that takes longer has hung.
TIME_LIMIT = 60
# Who VLC runs as when the tests run as root.
UNPRIVILEGED = 65534


def run(argv, timeout=TIME_LIMIT, **kwargs):
    """Runs argv in a process group of its own, killed whole at the limit."""
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True, **kwargs)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        raise TimeoutError(f"{' '.join(argv)} did not end within {timeout} s")
    return subprocess.CompletedProcess(argv, child.returncode, out.decode(errors="replace"),
                                       err.decode(errors="replace"))


def checked(argv, **kwargs):
    done = run(argv, **kwargs)
    assert done.returncode == 0, f"{' '.join(argv)}: {done.stderr}"
    return done.stdout


class Sandbox:
    """A world-readable folder holding what the unprivileged user may read
    (the module, the helper, the streams), its home and an output folder
    it may write."""

    def __init__(self, module, media_info=None):
        self.root = tempfile.mkdtemp(prefix="zeb-vlc-")
        os.chmod(self.root, 0o755)
        self.plugins = self.folder("plugins")
        self.streams = self.folder("streams")
        self.out = self.folder("out", 0o777)
        self.home = self.folder("home", 0o700)
        self.as_root = os.geteuid() == 0
        shutil.copy(module, self.plugins)
        self.interfaces = os.path.join(self.home, "data", "vlc", "lua", "intf")
        os.makedirs(self.interfaces)
        for script in ("zeb_media_info.lua", "zeb_seek.lua", "zeb_play.lua"):
            shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), script),
                        self.interfaces)
        self.media_info = shutil.copy(media_info, self.root) if media_info else None
        if self.as_root:
            for folder, _, files in os.walk(self.home):
                for name in [folder] + [os.path.join(folder, f) for f in files]:
                    os.chown(name, UNPRIVILEGED, UNPRIVILEGED)
        self.count = 0

    def folder(self, name, mode=0o755):
        path = os.path.join(self.root, name)
        os.mkdir(path)
        os.chmod(path, mode)
        return path

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def stream_path(self, name):
        return os.path.join(self.streams, name)

    def add(self, name, data):
        path = self.stream_path(name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return path

    def environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VLC_", "XDG_"))}
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                   XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_RUNTIME_DIR=self.home, VLC_PLUGIN_PATH=self.plugins)
        env.pop("DISPLAY", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return env

    def as_user(self, argv, extra_env=None, **kwargs):
        prefix = []
        if self.as_root:
            prefix = ["setpriv", f"--reuid={UNPRIVILEGED}", f"--regid={UNPRIVILEGED}",
                      "--clear-groups"]
        env = self.environment()
        env.update(extra_env or {})
        return run(prefix + argv, env=env, cwd=self.root, **kwargs)

    def cvlc(self, source, *options, stdin=None, interface=("cvlc",), env=None):
        """Plays `source` into a WAV file; returns (its samples or None
        where VLC wrote none, the run)."""
        self.count += 1
        out = os.path.join(self.out, f"{self.count}.wav")
        argv = [*interface, "--no-dbus", "--no-media-library", "--play-and-exit", "--no-loop",
                "--no-repeat", "--aout", "afile", "--audiofile-wav", "--audiofile-format=s16",
                f"--audiofile-file={out}", *options, source]
        done = self.as_user(argv, stdin=stdin, extra_env=env)
        return wav_samples(out) if os.path.exists(out) else None, done

    def shown(self, path):
        """The media information VLC's interfaces show while `path` plays,
        as {(category, name): value}."""
        out = os.path.join(self.out, "shown.wav")
        done = self.as_user(["vlc", "-I", "luaintf", "--lua-intf", "zeb_media_info", "--no-dbus",
                             "--no-media-library", "--start-paused", "--aout", "afile",
                             f"--audiofile-file={out}", path])
        facts = {}
        for line in checked_run(done).splitlines():
            category, name, value = line.split("|", 2)
            facts[(category, name)] = value
        return facts

    def info(self, path):
        facts = {}
        for line in checked_run(self.as_user([self.media_info, path])).splitlines():
            name, _, value = line.partition(" ")
            facts[name] = value
        return facts


def checked_run(done):
    assert done.returncode == 0, f"{' '.join(done.args)}: {done.stderr}"
    return done.stdout


def wav_samples(path):
    """The bytes of a WAV file's data chunk (to the end of the file, for a
    header whose sizes were never filled in)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12:
        return b""
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    at = 12
    while at + 8 <= len(data):
        chunk, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if chunk == b"data":
            return data[at + 8:]
        at += 8 + size + (size & 1)
    return b""


def write_wav(path, channels, rate, seconds, seed=1):
    """A chord that differs in every channel, with a little noise, so that
    a channel in the wrong place or a sample out of step shows."""
    noise = random.Random(seed)
    frames = round(rate * seconds)
    samples = []
    for i in range(frames):
        for c in range(channels):
            tone = math.sin(2 * math.pi * (110 + 97 * c) * i / rate)
            samples.append(int(9000 * tone + 2000 * (c - 3.5) + noise.randint(-300, 300)))
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack(f"<{len(samples)}h", *samples))


def frame_bytes(channels):
    return 2 * channels


# A stream's channels in its order, for each count: the positions the
# GStreamer elements give (GStreamer's default layouts), in VLC's names.
GSTREAMER_POSITIONS = {
    1: ["C"],
    2: ["L", "R"],
    3: ["L", "R", "LFE"],
    4: ["L", "R", "RL", "RR"],
    5: ["L", "R", "C", "RL", "RR"],
    6: ["L", "R", "C", "LFE", "RL", "RR"],
    7: ["L", "R", "C", "LFE", "RL", "RR", "RC"],
    8: ["L", "R", "C", "LFE", "RL", "RR", "ML", "MR"],
}
# The order VLC keeps channels in, which its file output writes as it is.
VLC_ORDER = ["L", "R", "ML", "MR", "RL", "RR", "RC", "C", "LFE"]


def in_vlc_order(samples, channels):
    """16-bit interleaved samples in a stream's channel order, moved into
    VLC's order by their positions."""
    positions = GSTREAMER_POSITIONS[channels]
    order = sorted(range(channels), key=lambda c: VLC_ORDER.index(positions[c]))
    values = struct.unpack(f"<{len(samples) // 2}h", samples)
    moved = [values[i + c] for i in range(0, len(values), channels) for c in order]
    return struct.pack(f"<{len(moved)}h", *moved)


def from_vlc_order(samples, channels):
    """The reverse of in_vlc_order: samples in VLC's order moved back into
    the stream's."""
    positions = GSTREAMER_POSITIONS[channels]
    order = sorted(range(channels), key=lambda c: VLC_ORDER.index(positions[c]))
    values = struct.unpack(f"<{len(samples) // 2}h", samples)
    moved = [0] * len(values)
    for i in range(0, len(values), channels):
        for j, c in enumerate(order):
            moved[i + c] = values[i + j]
    return struct.pack(f"<{len(moved)}h", *moved)

