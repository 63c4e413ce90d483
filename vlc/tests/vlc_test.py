#!/usr/bin/env python3
"""The VLC module end to end.

cvlc plays into its file output (16-bit WAV) and libvlc looks files over,
both as an unprivileged user (VLC refuses root) with configuration folders
of their own, on copies of the module and the streams in a world-readable
temporary folder. Every sample is held to what `zebtool decode` writes for
the same stream: one pass, as every client plays it.

Run as `vlc_test.py [pytest arguments]`; exits with 77 (skipped) where
VLC's programs or a way to drop root are missing.
"""

import os
import pwd
import random
import re
import shutil
import sys
import tempfile

import pytest

from vlc_sandbox import (UNPRIVILEGED, Sandbox, checked, checked_run, frame_bytes, in_vlc_order,
                         run, wav_samples, write_wav)

MODULE = os.environ.get("ZEB_VLC_MODULE", "")
ZEBTOOL = os.environ.get("ZEB_ZEBTOOL", "")
MEDIA_INFO = os.environ.get("ZEB_VLC_MEDIA_INFO", "")
TEST_STREAM = os.environ.get("ZEB_TEST_STREAM", "")
RUNNER = os.environ.get("ZEB_VLC_RUN", "")

@pytest.fixture(scope="module")
def box():
    sandbox = Sandbox(MODULE, MEDIA_INFO)
    yield sandbox
    sandbox.remove()


class Streams:
    """Streams made with zebtool once per test run, and what `zebtool
    decode` makes of them."""

    def __init__(self, box):
        self.box = box
        self.made = {}
        self.work = tempfile.mkdtemp(prefix="zeb-vlc-work-")

    def encoded(self, channels, rate, seconds, name=None):
        name = name or f"c{channels}-r{rate}-s{seconds}.zeb"
        if name not in self.made:
            wav = os.path.join(self.work, name + ".wav")
            write_wav(wav, channels, rate, seconds, seed=channels)
            path = self.box.stream_path(name)
            checked([ZEBTOOL, "encode", "-q", "-f", wav, path])
            os.chmod(path, 0o644)
            self.made[name] = path
        return self.made[name]

    def derived(self, name, source, change):
        with open(source, "rb") as f:
            data = f.read()
        return self.box.add(name, change(data))

    def decoded(self, path):
        """(samples, whole): one pass as zebtool decodes it, and whether the
        pass is as long as the stream announces."""
        samples, warning = self.decoded_with_warning(path)
        return samples, warning is None

    def decoded_with_warning(self, path):
        """(samples, zebtool's warning of a short pass or None)."""
        out = os.path.join(self.work, os.path.basename(path) + ".ref.wav")
        done = run([ZEBTOOL, "decode", "-q", "-f", path, out])
        assert done.returncode in (0, 1), done.stderr
        if done.returncode == 0:
            return wav_samples(out), None
        found = re.search(r"warning: (the pass ends at frame \d+: \d+ of the \d+ samples per "
                          r"channel the header announces are) written", done.stderr)
        assert found, done.stderr
        return wav_samples(out), found.group(1)


@pytest.fixture(scope="module")
def streams(box):
    made = Streams(box)
    yield made
    shutil.rmtree(made.work, ignore_errors=True)


def frame_samples():
    return int(checked([TEST_STREAM, "frame-samples"]))


# ---- The module is found


def test_list_finds_the_module(box):
    listed = checked_run(box.as_user(["cvlc", "--no-dbus", "--list"]))
    assert re.search(r"^\s+zeb\s+ZEB audio demuxer\s*$", listed, re.M), listed


def test_install_under_the_prefix_where_vlc_finds_it(box):
    prefix = box.folder("prefix")
    module_dir = os.environ["ZEB_VLC_MODULE_DIR"]
    if os.path.isabs(module_dir):
        # Installing would write into the system's own folder.
        pytest.skip(f"the module installs into {module_dir}, outside any prefix")
    checked([os.environ["ZEB_CMAKE"], "--install", os.environ["ZEB_BINARY_DIR"], "--prefix",
             prefix], timeout=300)
    installed = os.path.join(prefix, module_dir, "libzeb_plugin.so")
    assert os.path.isfile(installed)
    for folder, _, files in os.walk(prefix):
        os.chmod(folder, 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o755)
    # VLC scans the plugin folder's subfolders, as it does its own.
    plugins = os.path.dirname(os.path.join(prefix, module_dir))
    # A module linked with the shared libzeb (ZEB_LINK_SHARED) takes the one
    # installed beside it, as a distribution installs both.
    shared_libdir = os.environ.get("ZEB_SHARED_LIBDIR")
    library_path = [f"LD_LIBRARY_PATH={os.path.join(prefix, shared_libdir)}"] if shared_libdir else []
    env_run = box.as_user(["env", f"VLC_PLUGIN_PATH={plugins}", *library_path, "cvlc", "--no-dbus",
                           "--list"])
    assert re.search(r"^\s+zeb\s+ZEB audio demuxer\s*$", checked_run(env_run), re.M)


# ---- Playback equals zebtool decode

CHANNEL_ROWS = [(1, 8000), (2, 44100), (3, 48000), (4, 22050), (5, 44100), (6, 48000),
                (7, 32000), (8, 44100)]


@pytest.mark.parametrize("channels,rate", CHANNEL_ROWS, ids=[f"{c}ch" for c, _ in CHANNEL_ROWS])
def test_playback_equals_zebtool_decode(box, streams, channels, rate):
    path = streams.encoded(channels, rate, 0.6)
    expected, whole = streams.decoded(path)
    assert whole and len(expected) == round(rate * 0.6) * frame_bytes(channels)
    played, done = box.cvlc(path)
    assert played == in_vlc_order(expected, channels), done.stderr


def cut_in_a_frame(data):
    return data[:len(data) * 2 // 3]


def damaged_in_the_middle(data):
    # Wider than any frame, so at least one frame header lies inside.
    middle = len(data) // 2
    return data[:middle] + bytes(len(data) // 4) + data[middle + len(data) // 4:]


@pytest.mark.parametrize("change", [cut_in_a_frame, damaged_in_the_middle])
def test_playback_of_a_short_pass_equals_zebtool_decode(box, streams, change):
    path = streams.derived(change.__name__ + ".zeb", streams.encoded(2, 44100, 1.5), change)
    expected, warning = streams.decoded_with_warning(path)
    assert warning and 0 < len(expected) < round(44100 * 1.5) * frame_bytes(2)
    # VLC logs warnings from its first level of verbosity on.
    played, done = box.cvlc(path, "--verbose=1")
    assert played == expected, done.stderr
    # The same verdict: short, said once, naming the same frame.
    assert done.stderr.count(f"zeb demux warning: {warning} played") == 1, done.stderr


def test_playback_finds_a_stream_by_its_content(box, streams):
    path = streams.encoded(2, 44100, 0.6)
    named = streams.derived("misnamed.mp3", path, lambda data: data)
    played, done = box.cvlc(named)
    assert played == streams.decoded(path)[0], done.stderr


def test_playback_leaves_a_wav_to_vlc(box, streams):
    wav = os.path.join(streams.work, "plain.wav")
    write_wav(wav, 2, 44100, 0.5)
    with open(wav, "rb") as f:
        path = box.add("plain.zeb", f.read())
    played, done = box.cvlc(path, "-vv")
    assert 'using demux module "zeb"' not in done.stderr
    assert played == wav_samples(wav), done.stderr


def announcing_no_length(box, source, name):
    path = box.stream_path(name)
    checked([TEST_STREAM, "unknown-length", source, path])
    os.chmod(path, 0o644)
    return path


@pytest.mark.parametrize("announced", [True, False], ids=["length", "no-length"])
def test_playback_from_a_pipe(box, streams, announced):
    path = streams.encoded(2, 44100, 0.6)
    if not announced:
        path = announcing_no_length(box, path, "pipe-unknown.zeb")
    with open(path, "rb") as source:
        played, done = box.cvlc("-", stdin=source)
    assert played == streams.decoded(path)[0], done.stderr


# ---- Seeks and stops

SEEK_ROWS = [(44100, 0.25), (44100, 1.5), (48000, 0.7), (22050, 1.234)]


@pytest.mark.parametrize("rate,start", SEEK_ROWS, ids=[f"{r}Hz-{t}s" for r, t in SEEK_ROWS])
def test_seek_by_start_time_starts_at_its_sample_frame(box, streams, rate, start):
    path = streams.encoded(2, rate, 2.0)
    expected, _ = streams.decoded(path)
    played, done = box.cvlc(path, f"--start-time={start}")
    first = round(start * rate) * frame_bytes(2)
    assert played, done.stderr
    assert played == expected[first:], done.stderr


SEEK_WHILE_PLAYING_ROWS = [("position", 0.5), ("position", 0.3), ("time", 1.234)]


@pytest.mark.parametrize("variable,value", SEEK_WHILE_PLAYING_ROWS,
                         ids=[f"{v}-{x}" for v, x in SEEK_WHILE_PLAYING_ROWS])
def test_seek_as_an_interface_does_starts_at_its_sample_frame(box, streams, variable, value):
    rate = 44100
    path = streams.encoded(2, rate, 2.0)
    expected, _ = streams.decoded(path)
    length = len(expected) // frame_bytes(2)
    if variable == "position":
        first, setting = round(value * length), value
    else:
        first, setting = round(value * rate), value * 1e6
    played, done = box.cvlc(path, "--start-paused", interface=("vlc", "-I", "luaintf",
                            "--lua-intf", "zeb_seek"),
                            env={"ZEB_SEEK_VARIABLE": variable, "ZEB_SEEK_VALUE": str(setting)})
    assert played, done.stderr
    assert played == expected[first * frame_bytes(2):], done.stderr


@pytest.mark.parametrize("start,stop", [(0, 1.0), (0.5, 1.3)])
def test_seek_stop_time_ends_within_a_frame(box, streams, start, stop):
    rate = 44100
    path = streams.encoded(2, rate, 2.0)
    expected, _ = streams.decoded(path)
    played, done = box.cvlc(path, f"--start-time={start}", f"--stop-time={stop}")
    first = round(start * rate)
    end = first + len(played) // frame_bytes(2)
    assert round(stop * rate) <= end <= round(stop * rate) + frame_samples(), done.stderr
    assert played == expected[first * frame_bytes(2):end * frame_bytes(2)]


# ---- Length and media information


def length_ms(samples, rate):
    # VLC counts in microseconds and libvlc rounds them to milliseconds.
    return (samples * 10**6 // rate + 500) // 1000


def test_length_is_the_streams(box, streams):
    path = streams.encoded(3, 48000, 0.6)
    facts = box.info(path)
    assert facts["parsed"] == "done"
    assert int(facts["duration_ms"]) == length_ms(round(48000 * 0.6), 48000)


def test_length_of_a_stream_announcing_none_is_the_settled_one(box, streams):
    source = streams.encoded(2, 44100, 1.5)
    path = announcing_no_length(box, source, "unknown.zeb")
    settled = checked([TEST_STREAM, "length", path]).split()
    assert settled[0] == str(round(44100 * 1.5)), settled
    assert int(box.info(path)["duration_ms"]) == length_ms(round(44100 * 1.5), 44100)
    played, done = box.cvlc(path)
    assert played == streams.decoded(source)[0], done.stderr


def test_length_of_a_cut_stream_is_the_announced_one(box, streams):
    # The header's count stands, as in zebtool info; the pass ends short.
    path = streams.derived("cut-length.zeb", streams.encoded(2, 44100, 1.5), cut_in_a_frame)
    assert int(box.info(path)["duration_ms"]) == length_ms(round(44100 * 1.5), 44100)


def test_length_and_media_information(box, streams):
    channels, rate = 6, 48000
    facts = box.info(streams.encoded(channels, rate, 0.6))
    assert facts["original_fourcc"] == "zeb "
    assert facts["description"] == "ZEB audio"
    assert int(facts["channels"]) == channels and int(facts["rate"]) == rate
    # Frames of a fixed size: the rate of bytes is the format's own.
    slot = int(checked([TEST_STREAM, "slot-bytes", str(channels)]))
    assert int(facts["bitrate"]) == slot * 8 * rate // frame_samples()


def test_length_and_media_information_as_vlc_shows_them(box, streams):
    listed = checked_run(box.as_user(["cvlc", "--no-dbus", "--list"]))
    if not re.search(r"^\s+lua\s+Lua interpreter", listed, re.M):
        pytest.skip("no Lua interface in this VLC")
    channels, rate = 2, 44100
    shown = box.shown(streams.encoded(channels, rate, 0.6))
    slot = int(checked([TEST_STREAM, "slot-bytes", str(channels)]))
    assert shown[("Stream 0", "Codec")].strip() == "zeb"
    assert shown[("Stream 0", "Description")] == "ZEB audio"
    assert shown[("Stream 0", "Bitrate")] == f"{slot * 8 * rate // frame_samples() // 1000} kb/s"
    assert shown[("Stream 0", "Sample rate")] == f"{rate} Hz"


# ---- Refusals: VLC's own error, and an end


def refused(box, name, data):
    path = box.add(name, data)
    played, done = box.cvlc(path)
    assert not played, f"{name} played {len(played)} bytes"
    return done.stderr


def test_refusals_of_an_empty_file(box):
    assert "unable to open" in refused(box, "empty.zeb", b"")


def test_refusals_of_a_cut_header(box, streams):
    with open(streams.encoded(2, 44100, 0.6), "rb") as f:
        header = f.read(12)
    assert "unable to open" in refused(box, "cut-header.zeb", header)


def test_refusals_of_a_first_frame_that_does_not_decode(box, streams):
    with open(streams.encoded(2, 44100, 0.6), "rb") as f:
        start = f.read(40)
    err = refused(box, "first-frame.zeb", start)
    assert "the first frame does not decode" in err


def test_refusals_of_a_non_stream(box):
    noise = random.Random(7)
    err = refused(box, "noise.zeb", bytes(noise.randrange(256) for _ in range(4096)))
    assert "zeb demux" not in err


def test_refusals_of_too_many_channels(box, streams):
    with open(streams.encoded(2, 44100, 0.6), "rb") as f:
        data = bytearray(f.read())
    # The probe takes the channel count from the first frame's first byte.
    data[int(checked([TEST_STREAM, "frame-offset", "2", "0"]))] = 9
    err = refused(box, "nine.zeb", bytes(data))
    assert "9 channels" in err


@pytest.mark.parametrize("rate", [3999, 384001])
def test_refusals_to_play_a_rate_vlc_cannot_play(box, streams, rate):
    # Shown with its length, as rurivaz shows it, but not played.
    path = streams.encoded(1, rate, 0.2)
    assert int(box.info(path)["duration_ms"]) == length_ms(round(rate * 0.2), rate)
    with open(path, "rb") as f:
        err = refused(box, f"rate-{rate}.zeb", f.read())
    assert err.count(f"zeb demux error: a rate of {rate} Hz, which VLC cannot play") == 1, err
    assert "failed to create audio output" not in err


@pytest.mark.parametrize("rate", [4000, 384000])
def test_playback_at_the_rates_vlc_plays_at_its_bounds(box, streams, rate):
    path = streams.encoded(1, rate, 0.2)
    played, done = box.cvlc(path)
    assert played == streams.decoded(path)[0], done.stderr


# ---- The runner the table of edges plays VLC through

RUNNER_ROWS = ["whole", "short", "refused", "silent"]


@pytest.mark.parametrize("verdict", RUNNER_ROWS)
def test_runner_tells_the_verdict_length_and_samples(box, streams, verdict):
    channels, rate = 6, 48000
    if verdict == "silent":
        channels, rate = 1, 2000
    path = streams.encoded(channels, rate, 0.6)
    if verdict == "short":
        path = streams.derived("runner-short.zeb", path, cut_in_a_frame)
    if verdict == "refused":
        path = streams.derived("runner-refused.zeb", path, lambda data: data[:40])
    out = os.path.join(streams.work, f"runner-{verdict}.wav")
    told = checked([RUNNER, path, out]).split()
    length = round(rate * 0.6)
    assert told == [verdict, "unknown" if verdict == "refused" else str(length)]
    if verdict in ("whole", "short"):
        assert wav_samples(out) == streams.decoded(path)[0]
    else:
        assert not os.path.exists(out)


def main():
    missing = [tool for tool in ("cvlc",) if not shutil.which(tool)]
    if os.geteuid() == 0 and not shutil.which("setpriv"):
        missing.append("setpriv")
    if missing:
        print(f"skipped: no {', '.join(missing)}")
        return 77
    try:
        pwd.getpwuid(UNPRIVILEGED)
    except KeyError:
        if os.geteuid() == 0:
            print(f"skipped: no user {UNPRIVILEGED} to run VLC as")
            return 77
    return pytest.main([__file__, "-q", "-p", "no:cacheprovider", *sys.argv[1:]])


if __name__ == "__main__":
    sys.exit(main())
