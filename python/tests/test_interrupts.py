"""Ctrl+C and SIGTERM in the middle of long reads and writes.

Each case runs in a Python of its own, which sends itself the signal from a
timer thread while the main thread is inside the library, as a terminal's
Ctrl+C would come. The package promises KeyboardInterrupt within one batch
of work, about a tenth of a second at the default level; the tests hold it
to BOUND, a margin for a loaded machine with two cores under sanitizers,
well below what the work itself takes, so a call that ran to its end
before answering fails them.
"""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import zeb
from conftest import music

BOUND = 2.0  # seconds from the signal to KeyboardInterrupt

PRELUDE = textwrap.dedent(
    """
    import io, json, os, signal, sys, threading, time
    import numpy as np
    import zeb

    def noise(frames, channels=2, seed=1):
        rng = np.random.default_rng(seed)
        return (rng.standard_normal((frames, channels)) * 3000).astype(np.int16)

    def interrupt_after(seconds, work):
        sent = []

        def fire():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        threading.Timer(seconds, fire).start()
        began = time.monotonic()
        try:
            work()
        except KeyboardInterrupt:
            return {"interrupted": True, "delay": time.monotonic() - sent[0]}
        return {"interrupted": False, "took": time.monotonic() - began}

    def endless_stream(path, channels=2):
        # A header announcing 800000 frames and one default-level frame
        # (each is coded on its own) written again and again, into a FIFO:
        # a read that would last for minutes, in little memory.
        made = io.BytesIO()
        zeb.write(made, noise(5120, channels), 44100, "default")
        whole = made.getvalue()
        header = whole[:4] + (5120 * 800000).to_bytes(4, "big")
        frame = whole[8:]
        os.mkfifo(path)
        fd = os.open(path, os.O_RDWR)  # holds the FIFO open for the reader

        def feed():
            os.write(fd, header)
            while True:
                os.write(fd, frame * 32)
                time.sleep(0.005)  # about 65 MB of samples a second

        threading.Thread(target=feed, daemon=True).start()
    """
)


def _run(tmp_path, body):
    script = PRELUDE + textwrap.dedent(body)
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.splitlines()[-1])


def _assert_answered(result):
    assert result["interrupted"], f"the call ran to its end ({result['took']:.2f} s) first"
    assert result["delay"] < BOUND, result


@pytest.mark.parametrize("target", ["over an old file", "a new file", "a hard-linked file"])
def test_ctrl_c_in_a_long_write_keeps_the_old_file(tmp_path, target):
    # Twenty minutes of stereo at the default level: seconds of work on
    # every core of a large machine.
    result = _run(tmp_path, f"""
        target = {target!r}
        if target != "a new file":
            zeb.write("x.zeb", noise(44100), 44100, "fast")
        if target == "a hard-linked file":
            os.link("x.zeb", "other-name.zeb")
        old = open("x.zeb", "rb").read() if os.path.exists("x.zeb") else None
        before = sorted(os.listdir("."))
        data = noise(20 * 60 * 44100)
        result = interrupt_after(0.3, lambda: zeb.write("x.zeb", data, 44100))
        result["kept"] = (open("x.zeb", "rb").read() == old) if old else not os.path.exists("x.zeb")
        result["left"] = sorted(os.listdir(".")) == before
        print(json.dumps(result))
    """)
    _assert_answered(result)
    assert result["kept"] and result["left"], result


def test_ctrl_c_in_a_zebfile_write(tmp_path):
    result = _run(tmp_path, """
        zeb.write("x.zeb", noise(44100), 44100, "fast")
        old = open("x.zeb", "rb").read()
        data = noise(20 * 60 * 44100)

        def work():
            with zeb.ZebFile("x.zeb", "w", samplerate=44100, channels=2) as f:
                f.write(data[:44100])
                f.write(data)

        result = interrupt_after(0.3, work)
        result["kept"] = open("x.zeb", "rb").read() == old
        result["left"] = os.listdir(".") == ["x.zeb"]
        print(json.dumps(result))
    """)
    _assert_answered(result)
    assert result["kept"] and result["left"], result


@pytest.mark.parametrize("call", ["zeb.read", "ZebFile.read", "ZebFile.seek"])
def test_ctrl_c_in_a_long_read(tmp_path, call):
    result = _run(tmp_path, f"""
        endless_stream("endless.zeb")
        call = {call!r}

        def work():
            if call == "zeb.read":
                zeb.read("endless.zeb")
            with zeb.ZebFile("endless.zeb") as f:
                if call == "ZebFile.read":
                    f.read(200_000_000)
                else:
                    f.seek(5120 * 800000)  # forward, by decoding: a pipe

        print(json.dumps(interrupt_after(0.3, work)))
    """)
    _assert_answered(result)


def test_sigterm_in_a_write_leaves_the_old_file_and_nothing_else(tmp_path):
    # SIGTERM left to its default ends the process at once: the new file,
    # unnamed while it is written, goes with it.
    zeb.write(tmp_path / "x.zeb", music(44100, 2), 44100, "fast")
    old = (tmp_path / "x.zeb").read_bytes()
    child = subprocess.Popen(
        [sys.executable, "-c", PRELUDE + textwrap.dedent("""
            data = noise(20 * 60 * 44100)
            print("writing", flush=True)
            zeb.write("x.zeb", data, 44100)
        """)],
        cwd=tmp_path, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "writing\n"
    time.sleep(0.5)
    child.send_signal(signal.SIGTERM)
    assert child.wait(timeout=60) == -signal.SIGTERM
    assert (tmp_path / "x.zeb").read_bytes() == old
    assert os.listdir(tmp_path) == ["x.zeb"]
