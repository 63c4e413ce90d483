"""One table of edges, run through every client.

Each row is a stream at one of the format's edges (whole, announcing no
length, cut in its header or in a frame, damaged in the middle or at the
start, every channel count, a rate no sound card plays). Each client
(zebtool, rurivaz through SDL's disk driver, the Python package, zeb.mjs in
node, a GStreamer pipeline, VLC) plays it, and all of them must agree with
the row and so with each other: the same length, the same samples, the
same verdict (plays whole, plays short, refused).

The rows are made from one encode by zebtool and edits of its bytes; what
each row must play follows from the edit alone: a pass plays its frames up
to the first that is missing, cut or damaged.
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import wave
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

FRAME = 5120  # sample frames in a full frame
HEADER = 8  # the file header, before the first frame

WHOLE, SHORT, REFUSED = "whole", "short", "refused"
SILENT = "silent"  # a player's verdict on a stream no output plays: shown, not heard


def frame_bytes(channels):
    # Independent of the library: a frame's header, then per channel its
    # predictor and 256 slices of 8 bytes.
    return 8 + 2064 * channels


def env_path(name):
    value = os.environ.get(name, "")
    return Path(value) if value else None


ZEBTOOL = env_path("ZEBTOOL")
RURIVAZ = env_path("RURIVAZ")
SITE = env_path("ZEB_SITE")
GST_PLUGINS = env_path("ZEB_GST_PLUGINS")
VLC_RUNNER = env_path("ZEB_VLC_RUN")
NODE = shutil.which("node")
SCRATCH = Path(tempfile.mkdtemp(prefix="zeb-edges-"))


@dataclass
class Row:
    name: str
    path: Path
    channels: int
    rate: int
    verdict: str
    played: int  # sample frames one pass plays
    length: int | None  # the stream's length as every client must report it; None: refused
    expected: np.ndarray  # (played, channels) int16
    # False for a rate no sound output takes: a player shows the stream
    # and takes its keys, but plays nothing.
    audible: bool = True


@dataclass
class Outcome:
    verdict: str
    samples: np.ndarray | None = None  # (frames, channels) int16
    length: int | None = None  # the length the client reports, when it reports one
    note: str = ""


# ---- Making the rows


def write_wav(path, samples, rate):
    with wave.open(str(path), "wb") as out:
        out.setnchannels(samples.shape[1])
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(samples.astype("<i2").tobytes())


def read_wav(path, channels):
    with wave.open(str(path), "rb") as wav:
        assert wav.getnchannels() == channels
        data = wav.readframes(wav.getnframes())
    return np.frombuffer(data, dtype="<i2").reshape(-1, channels)


def signal(frames, channels, seed):
    t = np.arange(frames)[:, None]
    rng = np.random.default_rng(seed)
    tone = 9000 * np.sin(2 * np.pi * t * (0.01 + 0.003 * np.arange(channels)))
    return (tone + rng.normal(0, 1500, (frames, channels))).clip(-32768, 32767).astype(np.int16)


def zebtool(*args, check=True):
    result = subprocess.run([str(ZEBTOOL), *map(str, args)], capture_output=True, text=True,
                            timeout=120)
    if check and result.returncode != 0:
        raise AssertionError(f"zebtool {' '.join(map(str, args))}: {result.stderr}")
    return result


def encoded(channels, rate, frames, seed=1):
    """A stream and what it plays whole, as zebtool encodes and decodes it."""
    wav = SCRATCH / f"in-{channels}-{rate}-{frames}.wav"
    zeb = wav.with_suffix(".zeb")
    if not zeb.exists():
        write_wav(wav, signal(frames, channels, seed), rate)
        zebtool("encode", "--fast", wav, zeb)
    out = SCRATCH / f"whole-{channels}-{rate}-{frames}.wav"
    if not out.exists():
        zebtool("decode", zeb, out)
    return zeb.read_bytes(), read_wav(out, channels)


def make_rows():
    rows = []

    def add(name, data, channels, rate, verdict, played, length, whole, audible=True):
        path = SCRATCH / f"{name}.zeb"
        path.write_bytes(bytes(data))
        expected = whole[:played] if whole is not None else np.zeros((0, channels), np.int16)
        rows.append(Row(name, path, channels, rate, verdict, played, length, expected, audible))

    for channels in range(1, 9):
        frames = 2 * FRAME + 1234
        data, whole = encoded(channels, 8000, frames)
        add(f"whole-{channels}ch", data, channels, 8000, WHOLE, frames, frames, whole)

    frames = 4 * FRAME + 700
    data, whole = encoded(2, 8000, frames)
    fb = frame_bytes(2)
    unknown = bytearray(data)
    unknown[4:8] = b"\xff\xff\xff\xff"
    add("unknown-length", unknown, 2, 8000, WHOLE, frames, frames, whole)
    add("cut-in-the-header", data[:6], 2, 8000, REFUSED, 0, None, None)
    add("cut-in-a-frame", data[:HEADER + 2 * fb + 100], 2, 8000, SHORT, 2 * FRAME, frames, whole)
    damaged = bytearray(data)
    damaged[HEADER + 2 * fb] = 9  # frame 2 claims nine channels
    add("damaged-in-the-middle", damaged, 2, 8000, SHORT, 2 * FRAME, frames, whole)
    first = bytearray(data)
    first[HEADER + 6:HEADER + 8] = b"\x00\x01"  # frame 0 is one byte long
    # The player takes a stream its probe accepts and plays silence while
    # no frame decodes (a file still being written starts to play once its
    # first frame is whole): it shows the stream and stays silent.
    add("first-frame-damaged", first, 2, 8000, REFUSED, 0, None, None, audible=False)
    add("not-a-stream", b"RIFF" + bytes(60), 2, 8000, REFUSED, 0, None, None)
    add("empty", b"", 2, 8000, REFUSED, 0, None, None)

    frames = FRAME + 99
    data, whole = encoded(1, 2000, frames)
    add("rate-no-card-plays", data, 1, 2000, WHOLE, frames, frames, whole, audible=False)
    return rows


ROWS = make_rows() if ZEBTOOL else []


# ---- The clients


def play_zebtool(row):
    out = SCRATCH / f"zebtool-{row.name}.wav"
    result = zebtool("decode", "--allow-short", row.path, out, check=False)
    if result.returncode != 0:
        return Outcome(REFUSED, note=result.stderr.strip())
    info = json.loads(zebtool("info", "--json", "--allow-short", row.path).stdout)
    verdict = SHORT if "the pass ends at frame" in result.stderr else WHOLE
    return Outcome(verdict, read_wav(out, row.channels), info.get("samples_per_channel"),
                   result.stderr.strip())


def play_rurivaz(row):
    capture = SCRATCH / f"rurivaz-{row.name}.raw"
    capture.unlink(missing_ok=True)
    env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=str(capture),
               SDL_DISKAUDIODELAY="0")
    child = subprocess.Popen([str(RURIVAZ), str(row.path)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    # Two passes and a little: enough to see where the capture loops. An
    # output that does not open at the stream's rate writes nothing.
    want = (2 * max(row.played, 1) + 4096) * row.channels * 4
    deadline = time.monotonic() + (30 if row.audible else 3)
    while child.poll() is None and time.monotonic() < deadline:
        if capture.exists() and capture.stat().st_size >= want:
            break
        time.sleep(0.02)
    try:
        out, err = child.communicate(b"q", timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        return Outcome("hang", note="rurivaz did not quit on q")
    text = out.decode(errors="replace")
    if child.returncode != 0:
        return Outcome(REFUSED if "Failed to load" in text else "failed",
                       note=(text + err.decode(errors="replace")).strip())
    length = summary_length(text)
    if not capture.exists() or capture.stat().st_size == 0:
        return Outcome(SILENT, length=length)
    played = np.fromfile(capture, dtype=np.float32)
    played = played[: len(played) // row.channels * row.channels].reshape(-1, row.channels)
    as_int = np.round(played * 32768).astype(np.int32)
    if not as_int.any():
        return Outcome(SILENT, length=length)
    # SDL's thread writes silence until the program starts the device; on
    # a loaded machine a block of it can come first. No row starts silent.
    if row.expected.size and row.expected[0].any():
        as_int = as_int[np.flatnonzero(as_int.any(axis=1))[0]:]
    loop = loop_point(as_int)
    if loop is None:
        return Outcome("no loop", note=f"{len(as_int)} sample frames captured")
    verdict = SHORT if length is not None and loop < length else WHOLE
    return Outcome(verdict, as_int[:loop].astype(np.int16), length)


def summary_length(text):
    marker = "samples per channel: "
    at = text.find(marker)
    if at < 0:
        return None
    value = text[at + len(marker):].split(",")[0].strip()
    return int(value) if value.isdigit() else None


def loop_point(capture):
    """The shortest period the capture starts to repeat with: where the
    player went back to its first frame."""
    if len(capture) < 2:
        return None
    first = capture[0]
    for at in range(1, len(capture) // 2 + 1):
        if np.array_equal(capture[at], first) and np.array_equal(capture[at:2 * at], capture[:at]):
            return at
    return None


def play_python(row):
    import zeb

    try:
        samples = zeb.read(str(row.path), dtype="int16", always_2d=True)
        verdict = WHOLE
    except zeb.ZebShortError:
        with pytest.warns(zeb.ZebWarning):
            samples = zeb.read(str(row.path), dtype="int16", always_2d=True, allow_short=True)
        verdict = SHORT
    except zeb.ZebError as error:
        return Outcome(REFUSED, note=str(error))
    if isinstance(samples, tuple):
        samples = samples[0]
    with zeb.ZebFile(str(row.path)) as f:
        length = f.frames
    return Outcome(verdict, np.asarray(samples), length)


NODE_CLIENT = r"""
import { readFileSync, writeFileSync } from 'node:fs';
const [site, input, output] = process.argv.slice(2);
const zeb = await import(site + '/zeb.mjs');
await zeb.init();
let result;
try {
  const bytes = readFileSync(input);
  const decoded = zeb.decode(bytes, { allowShort: true });
  const stream = new zeb.ZebStream(bytes);
  const length = stream.frames;
  stream.close();
  writeFileSync(output, Buffer.from(decoded.samples.buffer, decoded.samples.byteOffset,
                                    decoded.samples.byteLength));
  result = { verdict: decoded.short ? 'short' : 'whole', length };
} catch (error) {
  result = { verdict: 'refused', note: String(error && error.message) };
}
process.stdout.write(JSON.stringify(result));
"""


def play_node(row):
    script = SCRATCH / "client.mjs"
    script.write_text(NODE_CLIENT)
    out = SCRATCH / f"node-{row.name}.raw"
    out.unlink(missing_ok=True)
    result = subprocess.run([NODE, str(script), str(SITE), str(row.path), str(out)],
                            capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        return Outcome("failed", note=result.stderr.strip())
    told = json.loads(result.stdout)
    if told["verdict"] == REFUSED:
        return Outcome(REFUSED, note=told.get("note", ""))
    samples = np.fromfile(out, dtype=np.int16).reshape(-1, row.channels)
    return Outcome(told["verdict"], samples, told.get("length"))


def play_gstreamer(row):
    out = SCRATCH / f"gst-{row.name}.raw"
    out.unlink(missing_ok=True)
    env = dict(os.environ, GST_PLUGIN_PATH=str(GST_PLUGINS),
               GST_REGISTRY=str(SCRATCH / "gst-registry.bin"))
    pipeline = [f"filesrc location={row.path}", "zebparse", "zebdec", "audioconvert",
                "audio/x-raw,format=S16LE", f"filesink location={out}"]
    command = ["gst-launch-1.0", *" ! ".join(pipeline).split()]
    returncode, said = run_pipeline(command, env)
    if returncode != 0 or "ERROR:" in said:
        return Outcome(REFUSED, note=said.strip()[-300:])
    samples = np.fromfile(out, dtype="<i2").reshape(-1, row.channels)
    verdict = SHORT if "WARNING:" in said else WHOLE
    return Outcome(verdict, samples, gst_duration(row, env), said.strip()[-300:])


def run_pipeline(command, env):
    """gst-launch-1.0's status and what it said. After an error it now and
    then hangs while it sets the pipeline to NULL (GStreamer's own elements
    do the same: a race in the tool, not in a plugin), so a run that has
    reported its error is ended a moment later."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, env=env)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(child.stdout), daemon=True)
    reader.start()
    deadline = time.monotonic() + 120
    erred_at = None
    while child.poll() is None and time.monotonic() < deadline:
        if erred_at is None and any(line.startswith("ERROR:") for line in list(lines)):
            erred_at = time.monotonic()
        if erred_at is not None and time.monotonic() > erred_at + 1:
            break
        time.sleep(0.02)
    if child.poll() is None:
        child.kill()
    child.wait()
    reader.join(5)
    return child.returncode if erred_at is None else 1, "".join(lines)


def gst_duration(row, env):
    result = subprocess.run(["gst-discoverer-1.0", str(row.path)], capture_output=True,
                            text=True, env=env, timeout=60)
    for line in result.stdout.splitlines():
        if line.strip().startswith("Duration:"):
            h, m, s = line.split("Duration:")[1].strip().split(":")
            seconds = int(h) * 3600 + int(m) * 60 + float(s)
            return round(seconds * row.rate)
    return None


def play_vlc(row):
    # The VLC module's tests bring a runner that plays a stream as an
    # unprivileged user into a WAV: ZEB_VLC_RUN IN OUT prints the verdict
    # line "whole|short|refused LENGTH".
    out = SCRATCH / f"vlc-{row.name}.wav"
    out.unlink(missing_ok=True)
    result = subprocess.run([str(VLC_RUNNER), str(row.path), str(out)], capture_output=True,
                            text=True, timeout=120)
    if result.returncode != 0:
        return Outcome("failed", note=result.stderr.strip())
    verdict, _, length = result.stdout.strip().partition(" ")
    if verdict == REFUSED:
        return Outcome(REFUSED)
    if verdict == SILENT:
        return Outcome(SILENT, length=int(length) if length.isdigit() else None)
    return Outcome(verdict, read_wav(out, row.channels), int(length) if length.isdigit() else None)


CLIENTS = {
    "zebtool": (play_zebtool, ZEBTOOL),
    "rurivaz": (play_rurivaz, RURIVAZ),
    "python": (play_python, importlib.util.find_spec("zeb") is not None),
    "node": (play_node, NODE and SITE and (SITE / "zeb.mjs").exists()),
    "gstreamer": (play_gstreamer, GST_PLUGINS),
    "vlc": (play_vlc, VLC_RUNNER),
}


# ---- The table

# The clients that play to a sound output rather than decode: a rate no
# output takes leaves them silent.
PLAYERS = ("rurivaz", "vlc")


@pytest.mark.parametrize("client", CLIENTS)
@pytest.mark.parametrize("row", ROWS, ids=lambda row: row.name)
def test_every_client_agrees(row, client):
    play, present = CLIENTS[client]
    if not present:
        pytest.skip(f"{client} is not built here")
    outcome = play(row)
    if not row.audible and client in PLAYERS and (row.verdict != REFUSED or client == "rurivaz"):
        assert outcome.verdict == SILENT, f"{client}: {outcome.verdict}, {outcome.note}"
        if row.length is not None:
            assert outcome.length == row.length
        return
    assert outcome.verdict == row.verdict, f"{client}: {outcome.verdict}, {outcome.note}"
    if row.verdict == REFUSED:
        return
    assert outcome.samples is not None
    assert outcome.samples.shape == row.expected.shape, f"{client}: {outcome.note}"
    diff = np.flatnonzero((outcome.samples != row.expected).any(axis=1))
    assert diff.size == 0, f"{client}: first differing sample frame {diff[:1]}"
    if outcome.length is not None or client in ("zebtool", "rurivaz", "python", "node"):
        assert outcome.length == row.length, f"{client} reports the length {outcome.length}"


def test_the_table_has_every_client():
    # In CI every client is built; a missing one would make the table
    # quietly smaller.
    if os.environ.get("ZEB_EDGES_ALL"):
        missing = [name for name, (_, present) in CLIENTS.items() if not present]
        assert not missing, f"clients not built: {missing}"
