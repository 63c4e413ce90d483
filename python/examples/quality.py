#!/usr/bin/env python3
"""How close each encoder level comes to the original, second by second.

    python3 quality.py IN.wav [-o OUT.png]

Encodes IN.wav (16-bit PCM) at every level, decodes each stream again and
plots the signal-to-noise ratio of every second against the original, one
line per level; prints each level's mean and least SNR and its size. The
plot goes to OUT.png (IN.quality.png by default). Other formats convert to
WAV first, for instance with `sox in.flac -b 16 in.wav`.
"""

import argparse
import io
import sys
import time
import wave
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only: no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import zeb  # noqa: E402


def read_wav(path):
    with wave.open(str(path), "rb") as f:
        if f.getsampwidth() != 2:
            sys.exit(f"{path}: {8 * f.getsampwidth()}-bit samples; convert to 16-bit PCM first")
        raw = f.readframes(f.getnframes())
        data = np.frombuffer(raw, "<i2").astype(np.int16).reshape(-1, f.getnchannels())
        return data, f.getframerate()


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
    parser.add_argument("input", type=Path, help="a 16-bit PCM WAV file")
    parser.add_argument("-o", "--output", type=Path, help="the PNG to write")
    args = parser.parse_args()
    output = args.output or args.input.with_suffix(".quality.png")

    original, rate = read_wav(args.input)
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
