"""examples/quality.py, run as a user runs it: a real WAV in, a PNG out."""

import importlib.util
import io
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile

import zeb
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


def _load_example():
    spec = importlib.util.spec_from_file_location("quality_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _wavs(zebtool, demo, folder):
    """The WAVs the example once refused, and how they read as int16."""
    made = {}
    six = music(30000, 6, seed=4)
    soundfile.write(folder / "six-24.wav", six.astype(np.int32) << 16, 32000, "PCM_24")
    made["six-24.wav"] = six  # 24 bits of 16-bit samples: the same samples back
    floats = music(20000, 2, seed=5).astype(np.float64) / 32768
    soundfile.write(folder / "float.wav", floats, 22050, "FLOAT")
    made["float.wav"] = music(20000, 2, seed=5)
    # zebtool decode into a pipe writes the extensible header, sizes unknown.
    with open(folder / "piped.wav", "wb") as out:
        cut = subprocess.run(["head", "-c", "200000", str(demo)], capture_output=True).stdout
        subprocess.run([zebtool, "decode", "-q", "--allow-short", "-", "-"], input=cut,
                       stdout=out, check=True)
    made["piped.wav"] = zeb.read(io.BytesIO(cut), allow_short=True)[0]
    return made


@pytest.mark.filterwarnings("ignore::zeb.ZebWarning")
def test_any_wav_through_soundfile_or_the_examples_own_reader(zebtool, demo, tmp_path):
    example = _load_example()
    for name, want in _wavs(zebtool, demo, tmp_path).items():
        for reader in (example.read_audio, example.read_wav):
            data, rate = reader(tmp_path / name)
            assert data.dtype == np.int16, (name, reader)
            np.testing.assert_array_equal(data, want, err_msg=f"{name} by {reader.__name__}")
    run = subprocess.run([sys.executable, str(EXAMPLE), str(tmp_path / "six-24.wav"), "-o",
                          str(tmp_path / "six.png")], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "six.png").read_bytes()[:4] == b"\x89PNG"
