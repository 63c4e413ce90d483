#!/usr/bin/env python3
"""How close each encoder level comes to the original, second by second.

    python3 quality.py IN.wav [-o OUT.png]

Encodes IN.wav at every level, decodes each stream again and plots the
signal-to-noise ratio of every second against the original, one line per
level; prints each level's mean and least SNR and its size. The plot goes
to OUT.png (IN.quality.png by default).

IN is any WAV (PCM of 8 to 32 bits, floats, any channel count, the
extensible header zebtool decode writes), read through the soundfile
package (Debian's python3-soundfile), which also reads FLAC, AIFF and Ogg;
without it, a reader of its own takes WAVs. Samples become 16 bits as
zebtool encode makes them: scaled to full scale, rounded and saturated.
"""

import argparse
import io
import struct
import sys
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only: no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import zeb  # noqa: E402


def read_audio(path):
    """(int16 samples (frames, channels), sample rate)."""
    try:
        import soundfile
    except ImportError:
        return read_wav(path)
    try:
        data, rate = soundfile.read(str(path), dtype="float64", always_2d=True)
    except RuntimeError as error:  # soundfile's own, for a file it cannot read
        sys.exit(f"{path}: {error}")
    return to_int16(data), rate


def to_int16(floats):
    """Full scale 1.0 to 32768, halves away from zero, saturated: zebtool's rule."""
    scaled = np.asarray(floats, np.float64) * 32768
    rounded = np.where(scaled < 0, np.ceil(scaled - 0.5), np.floor(scaled + 0.5))
    return np.clip(np.nan_to_num(rounded), -32768, 32767).astype(np.int16)


# WAVE_FORMAT_PCM, WAVE_FORMAT_IEEE_FLOAT; EXTENSIBLE names one of them in
# the first two bytes of its sub-format.
PCM, FLOAT, EXTENSIBLE = 1, 3, 0xFFFE


def read_wav(path):
    """A WAV of PCM or float samples, as soundfile would read it."""
    raw = Path(path).read_bytes()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        sys.exit(f"{path}: not a WAV file (soundfile, python3-soundfile, reads other formats)")
    at, fmt, data = 12, None, None
    while at + 8 <= len(raw):
        kind, size = raw[at : at + 4], struct.unpack_from("<I", raw, at + 4)[0]
        body = raw[at + 8 : at + 8 + size]  # a size past the end (a pipe's): to the end
        if kind == b"fmt ":
            fmt = body
        elif kind == b"data":
            data = body
        at += 8 + size + (size & 1)
    if fmt is None or data is None:
        sys.exit(f"{path}: a WAV without its fmt or data chunk")
    tag, channels, rate = struct.unpack_from("<HHI", fmt)
    bits = struct.unpack_from("<H", fmt, 14)[0]
    if tag == EXTENSIBLE and len(fmt) >= 26:
        tag = struct.unpack_from("<H", fmt, 24)[0]
    width = bits // 8
    data = data[: len(data) - len(data) % (width * channels)]
    if tag == FLOAT and bits in (32, 64):
        floats = np.frombuffer(data, "<f4" if bits == 32 else "<f8")
    elif tag == PCM and bits == 8:
        floats = (np.frombuffer(data, np.uint8).astype(np.float64) - 128) / 128
    elif tag == PCM and bits in (16, 24, 32):
        b = np.frombuffer(data, np.uint8).reshape(-1, width)
        ints = b[:, -1].astype(np.int8).astype(np.int64)  # the top byte carries the sign
        for k in range(width - 2, -1, -1):
            ints = ints * 256 + b[:, k]
        floats = ints / float(1 << (bits - 1))
    else:
        sys.exit(f"{path}: {bits}-bit samples of format {tag:#x}; soundfile reads more")
    return to_int16(floats.reshape(-1, channels)), rate


def snr_per_second(original, decoded, rate):
    """dB per whole or partial second; NaN where the original is silent."""
    x = original.astype(np.float64)
    error = x - decoded.astype(np.float64)
    figures = []
    for start in range(0, len(x), rate):
        signal = np.sum(x[start : start + rate] ** 2)
        noise = np.sum(error[start : start + rate] ** 2)
        if signal == 0:
            figures.append(np.nan)
        else:
            figures.append(10 * np.log10(signal / max(noise, 1e-12)))
    return np.array(figures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input", type=Path, help="a WAV file (or any format soundfile reads)")
    parser.add_argument("-o", "--output", type=Path, help="the PNG to write")
    args = parser.parse_args()
    output = args.output or args.input.with_suffix(".quality.png")

    original, rate = read_audio(args.input)
    seconds = (np.arange(-(-len(original) // rate)) + 0.5).clip(max=len(original) / rate)
    figure, axes = plt.subplots(figsize=(10, 4.5), dpi=100)
    for level in zeb.LEVELS:
        stream = io.BytesIO()
        began = time.perf_counter()
        zeb.write(stream, original, rate, level=level)
        took = time.perf_counter() - began
        stream.seek(0)
        decoded, _ = zeb.read(stream, always_2d=True)
        snr = snr_per_second(original, decoded, rate)
        print(
            f"{level:8} mean SNR {np.nanmean(snr):6.2f} dB, least {np.nanmin(snr):6.2f} dB, "
            f"{len(stream.getvalue())} bytes, encoded at {len(original) / rate / took:.0f}x real time"
        )
        axes.plot(seconds, snr, marker="o", markersize=3, label=f"{level} ({np.nanmean(snr):.1f} dB)")
    axes.set_title(f"{args.input.name}: SNR of each second, per encoder level")
    axes.set_xlabel("time (s)")
    axes.set_ylabel("SNR (dB)")
    axes.grid(alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(output)
    print(f"plot: {output}")


if __name__ == "__main__":
    main()
