"""setuptools' build backend, asking for the cmake package only where no
cmake program is found: a machine with CMake installed needs nothing more
from a package index (and builds with --no-build-isolation offline)."""

import shutil

from setuptools import build_meta as _setuptools
from setuptools.build_meta import *  # noqa: F401,F403  the hooks not changed here


def _cmake() -> list:
    return [] if shutil.which("cmake") else ["cmake>=3.20"]


def get_requires_for_build_wheel(config_settings=None):
    return _setuptools.get_requires_for_build_wheel(config_settings) + _cmake()


def get_requires_for_build_editable(config_settings=None):
    return _setuptools.get_requires_for_build_editable(config_settings) + _cmake()
