"""Builds zeb._zeb over the tree's own libzeb.

CMake builds the static, position-independent library (target zeb_static)
from the tree above, and the extension links it in: the wheel needs no
libzeb.so beside it, and the library's sources are listed only in its own
CMakeLists.txt.

ZEB_SOURCE_DIR names the tree when this folder is not inside it (an sdist
carries the library's part of the tree in libzeb-source/).
ZEB_PYTHON_BUILD_DIR moves every build product (setuptools' build folder,
the egg-info, the library's CMake build) into a folder of one's own, which
keeps the source tree clean and lets the next build reuse what is there;
ZEB_LIBRARY_BUILD_DIR moves the library's CMake build alone.
ZEB_SHARED_LIBRARY_DIR names a folder holding an already built libzeb.so:
the extension then links that shared library instead, as a distribution's
package does, and CMake builds nothing.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent


def source_root() -> Path:
    # An sdist carries the library's sources in libzeb-source/.
    default = HERE / "libzeb-source" if (HERE / "libzeb-source").is_dir() else HERE.parent
    root = Path(os.environ.get("ZEB_SOURCE_DIR", default)).resolve()
    if not (root / "include" / "zeb" / "zeb.h").is_file():
        sys.exit(f"zeb: no include/zeb/zeb.h under {root}; set ZEB_SOURCE_DIR to the source tree")
    return root


def library_version() -> str:
    text = (source_root() / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", text)
    if not found:
        sys.exit("zeb: no project VERSION in the tree's CMakeLists.txt")
    return found.group(1)


class BuildWithLibrary(build_ext):
    """Builds libzeb.a with CMake first, then links it into the extension."""

    def run(self):
        shared = os.environ.get("ZEB_SHARED_LIBRARY_DIR")
        library = None if shared else self.build_library()
        header = str(source_root() / "include" / "zeb" / "zeb.h")
        for ext in self.extensions:
            # setuptools rebuilds an extension only when one of its depends
            # is newer than it; a library or a header that changed must
            # count, or a rebuilt tree keeps the old encoder linked in.
            if shared:
                ext.library_dirs.append(str(Path(shared).resolve()))
                ext.libraries.insert(0, "zeb")
                ext.depends += [str(Path(shared).resolve() / "libzeb.so"), header]
            else:
                ext.extra_objects.append(str(library))
                ext.depends += [str(library), header]
        super().run()

    def build_library(self) -> Path:
        cmake = shutil.which("cmake")
        if not cmake:
            sys.exit("zeb: building needs CMake 3.20 or later (the cmake program)")
        folder = os.environ.get("ZEB_LIBRARY_BUILD_DIR")
        if not folder and os.environ.get("ZEB_PYTHON_BUILD_DIR"):
            folder = Path(os.environ["ZEB_PYTHON_BUILD_DIR"]) / "libzeb"
        folder = Path(folder or Path(self.build_temp) / "libzeb")
        folder = folder.resolve()
        archive_dir = folder / "lib"
        configure = [
            cmake, "-S", str(source_root()), "-B", str(folder),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DCMAKE_POSITION_INDEPENDENT_CODE=ON",
            f"-DCMAKE_ARCHIVE_OUTPUT_DIRECTORY={archive_dir}",
            "-DZEB_BUILD_RURIVAZ=OFF", "-DZEB_BUILD_ZEBTOOL=OFF",
            "-DBUILD_TESTING=OFF", "-DZEB_BUILD_EXAMPLES=OFF",
            "-DZEB_BUILD_GSTREAMER=OFF", "-DZEB_BUILD_VLC=OFF",
        ]
        if not (folder / "CMakeCache.txt").exists() and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        env = dict(os.environ)
        # The processors this build may use (a CI runner or taskset gives
        # fewer than the machine has), at most 8.
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(min(8, cores or 1)))
        subprocess.run([cmake, "--build", str(folder), "--target", "zeb_static"], check=True, env=env)
        library = archive_dir / "libzeb.a"
        if not library.is_file():
            sys.exit(f"zeb: the library build left no {library}")
        return library


def link_args() -> list:
    # The library's symbols stay inside the extension, so a libzeb.so that
    # another module loads into the same process cannot stand in for them.
    if sys.platform.startswith("linux") and not os.environ.get("ZEB_SHARED_LIBRARY_DIR"):
        return ["-Wl,--exclude-libs,ALL"]
    return []


extension = Extension(
    "zeb._zeb",
    sources=["src/zebmodule.cpp"],
    include_dirs=[str(source_root() / "include")],
    language="c++",
    extra_compile_args=["-std=c++20", "-Wall", "-Wextra", "-fvisibility=hidden"],
    extra_link_args=link_args(),
    libraries=["pthread"],
)

def build_folders() -> dict:
    base = os.environ.get("ZEB_PYTHON_BUILD_DIR")
    if not base:
        return {}
    base = Path(base).resolve()
    base.mkdir(parents=True, exist_ok=True)
    return {"build": {"build_base": str(base / "setuptools")}, "egg_info": {"egg_base": str(base)}}


setup(
    version=library_version(),
    options=build_folders(),
    packages=["zeb"],
    package_data={"zeb": ["py.typed", "_zeb.pyi"]},
    ext_modules=[extension],
    cmdclass={"build_ext": BuildWithLibrary},
    zip_safe=False,
)
