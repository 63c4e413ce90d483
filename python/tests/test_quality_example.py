"""examples/quality.py, run as a user runs it: a real WAV in, a PNG out."""

import re
import subprocess
import sys
from pathlib import Path

from conftest import music, write_wav

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "quality.py"


def _levels_by_gain(zebtool):
    """The levels from zebtool encode --help, the weakest search first."""
    text = subprocess.run([zebtool, "encode", "--help"], capture_output=True, text=True,
                          check=True).stdout
    gains = {}
    for flag, level in (("--fast", "fast"), ("(default)", "default"), ("--best", "best")):
        line = next(l for l in text.splitlines() if l.strip().startswith(flag))
        found = re.search(r"\+([0-9.]+) dB", line)
        # "exactly the plain search's bytes": the level the others gain over.
        gains[level] = float(found.group(1)) if found else 0.0
    assert len(set(gains.values())) == 3, text
    return sorted(gains, key=gains.get)


def test_plot_written_and_levels_ordered_as_zebtool_says(zebtool, tmp_path):
    wav = tmp_path / "song.wav"
    write_wav(wav, music(5 * 44100 + 1000, 2, seed=11), 44100)
    png = tmp_path / "plot.png"
    run = subprocess.run([sys.executable, str(EXAMPLE), str(wav), "-o", str(png)],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and png.stat().st_size > 10000
    means = {}
    for line in run.stdout.splitlines():
        found = re.match(r"(\w+)\s+mean SNR\s+(-?[0-9.]+) dB", line)
        if found:
            means[found.group(1)] = float(found.group(2))
    assert sorted(means) == sorted(["fast", "default", "best"]), run.stdout
    assert sorted(means, key=means.get) == _levels_by_gain(zebtool), run.stdout
