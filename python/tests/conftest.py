"""What the zeb tests share: the programs they compare with, and the
streams and sound files they make.

ZEBTOOL and ZEB_DECODE name the tree's zebtool and its C example decoder
(examples/decode), which stands for the C library's own decode; ZEB_DEMO
the bundled demo stream. CTest sets all three.
"""

import os
import subprocess
import wave
from pathlib import Path

import numpy as np
import pytest

FRAME = 5120  # sample frames in a full frame of a stream


def _program(variable):
    value = os.environ.get(variable)
    if not value or not Path(value).exists():
        pytest.fail(f"{variable} must name the program (CTest sets it)", pytrace=False)
    return value


@pytest.fixture(scope="session")
def zebtool():
    return _program("ZEBTOOL")


@pytest.fixture(scope="session")
def demo():
    return Path(_program("ZEB_DEMO"))


@pytest.fixture(scope="session")
def c_decode():
    """One playback pass as the C library decodes it: (frames, channels) int16."""
    program = _program("ZEB_DECODE")

    def decode(path, channels):
        raw = subprocess.run([program, str(path)], check=True, capture_output=True).stdout
        return np.frombuffer(raw, "<i2").astype(np.int16).reshape(-1, channels)

    return decode


def music(frames, channels, rate=44100, seed=1):
    """Plucked-string-like notes with a little noise: int16 (frames, channels)."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / rate
    out = np.empty((frames, channels))
    for c in range(channels):
        note = 110.0 * 2 ** (rng.integers(0, 24) / 12)
        envelope = np.exp(-3.0 * (t % 0.7))
        tone = sum(np.sin(2 * np.pi * note * k * t + c) / k for k in range(1, 6))
        out[:, c] = 0.3 * envelope * tone + 0.01 * rng.standard_normal(frames)
    return np.clip(np.round(out * 32767), -32768, 32767).astype(np.int16)


def write_wav(path, samples, rate):
    """A 16-bit PCM WAV of (frames, channels) int16 samples."""
    samples = np.asarray(samples, np.int16).reshape(len(samples), -1)
    with wave.open(str(path), "wb") as out:
        out.setnchannels(samples.shape[1])
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(samples.astype("<i2").tobytes())


def write_float_wav(path, samples, rate):
    """A 32-bit IEEE float WAV (format tag 3), which the wave module cannot write."""
    samples = np.asarray(samples, "<f4").reshape(len(samples), -1)
    channels = samples.shape[1]
    data = samples.tobytes()
    fmt = (
        (3).to_bytes(2, "little")
        + channels.to_bytes(2, "little")
        + rate.to_bytes(4, "little")
        + (rate * 4 * channels).to_bytes(4, "little")
        + (4 * channels).to_bytes(2, "little")
        + (32).to_bytes(2, "little")
    )
    chunks = b"fmt " + len(fmt).to_bytes(4, "little") + fmt
    chunks += b"data" + len(data).to_bytes(4, "little") + data
    Path(path).write_bytes(b"RIFF" + (4 + len(chunks)).to_bytes(4, "little") + b"WAVE" + chunks)


def zebtool_encode(zebtool, wav, out, level):
    flags = {"fast": ["--fast"], "default": [], "best": ["--best"]}[level]
    subprocess.run([zebtool, "encode", "-q", "-f", *flags, str(wav), str(out)], check=True)
    return Path(out).read_bytes()
