"""The package as installed: its version, names, documentation and types."""

import importlib.resources
import pydoc
import re
import subprocess

import zeb


def test_version_is_the_library_version(zebtool):
    assert re.fullmatch(r"\d+\.\d+\.\d+", zeb.__version__)
    tool = subprocess.run([zebtool, "--version"], capture_output=True, text=True).stdout
    assert zeb.__version__ in tool


def test_every_public_name_is_documented():
    text = pydoc.render_doc(zeb, renderer=pydoc.plaintext)
    for name in zeb.__all__:
        value = getattr(zeb, name)
        assert value is not None and name in text
        if callable(value):
            assert value.__doc__ and len(value.__doc__.strip()) > 30, name
    for method in ("read", "seek", "tell", "blocks", "close"):
        assert getattr(zeb.ZebFile, method).__doc__, method


def test_typed_and_self_contained():
    files = importlib.resources.files("zeb")
    assert files.joinpath("py.typed").is_file()
    assert zeb.read.__annotations__ and zeb.write.__annotations__


def test_info_repr(demo):
    shown = repr(zeb.info(demo))
    assert shown.splitlines() == [
        str(demo), "samplerate: 44100 Hz", "channels: 2", "frames: 705600", "duration: 16.000 s"
    ]
    assert zeb.info(demo).duration == 16.0
