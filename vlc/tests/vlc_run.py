#!/usr/bin/env python3
"""Plays one stream through VLC for the table of edges run against every
client:

    zeb_vlc_run IN.zeb OUT.wav

VLC plays IN as an unprivileged user into its file output; OUT gets what it
played as a 16-bit WAV in the stream's own channel order. Prints one line,
"VERDICT LENGTH": the verdict is whole, short (VLC's log names the frame
where the pass ended), silent (shown with its length but not played: a
rate VLC's audio output cannot open) or refused (nothing shown or played);
LENGTH is the samples per channel of the length VLC's playlist shows, or
"unknown". Exits non-zero only when VLC could not be run.
"""

import os
import re
import shutil
import sys
import wave

from vlc_sandbox import Sandbox, from_vlc_order, wav_samples


def verdict_of(played, log):
    if "zeb demux error: a rate of" in log:
        return "silent"
    if not played:
        return "refused"
    return "short" if "zeb demux warning: the pass ends at frame" in log else "whole"


def stream_rate(out, log):
    if os.path.exists(out) and os.path.getsize(out) > 44:
        with wave.open(out, "rb") as w:
            return w.getframerate()
    said = re.search(r"zeb demux error: a rate of (\d+) Hz", log)
    return int(said.group(1)) if said else None


def main():
    if len(sys.argv) != 3:
        print("usage: zeb_vlc_run IN.zeb OUT.wav", file=sys.stderr)
        return 2
    source, target = sys.argv[1], sys.argv[2]
    box = Sandbox(os.environ["ZEB_VLC_MODULE"])
    try:
        with open(source, "rb") as f:
            stream = box.add("stream.zeb", f.read())
        out = os.path.join(box.out, "played.wav")
        done = box.as_user(["vlc", "-I", "luaintf", "--lua-intf", "zeb_play", "--no-dbus",
                            "--no-media-library", "--start-paused", "--no-loop", "--no-repeat",
                            "--verbose=1",
                            "--aout", "afile", "--audiofile-wav", "--audiofile-format=s16",
                            f"--audiofile-file={out}", stream])
        played = wav_samples(out) if os.path.exists(out) else b""
        verdict = verdict_of(played, done.stderr)
        length = "unknown"
        said = re.search(r"^duration ([0-9.]+)$", done.stdout, re.M)
        rate = stream_rate(out, done.stderr)
        if verdict != "refused" and said and rate:
            length = str(round(float(said.group(1)) * rate))
        if played:
            with wave.open(out, "rb") as w:
                channels = w.getnchannels()
            with wave.open(target, "wb") as w:
                w.setnchannels(channels)
                w.setsampwidth(2)
                w.setframerate(rate)
                w.writeframes(from_vlc_order(played, channels))
        print(verdict, length)
        return 0
    finally:
        box.remove()


if __name__ == "__main__":
    sys.exit(main())
