"""Builds the quelbrandt Python package with pip (pip install --no-build-isolation .), from
the same sources as the CMake build: python/core.cpp, and the E-grid routines and the unit
I/O layer as egrid/CMakeLists.txt and unitio/CMakeLists.txt list them, the eight-lane
passes compiled for AVX2 as there."""

import os
import re
import sysconfig

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))


def listed_sources(folder, target):
    """The sources of add_library(<target> ...) in folder/CMakeLists.txt."""
    with open(os.path.join(HERE, folder, "CMakeLists.txt")) as f:
        found = re.search(rf"add_library\({target}\b([^)]*)\)", f.read())
    return [f"{folder}/{word}" for word in found.group(1).split() if word.endswith((".cpp", ".c"))]


def project_version():
    with open(os.path.join(HERE, "CMakeLists.txt")) as f:
        return re.search(r"project\(quelbrandt VERSION ([0-9.]+)", f.read()).group(1)


# The results must be the same bits as the tool's: nothing may reassociate,
# contract or drop IEEE semantics.
for name in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS"):
    flags = f"{sysconfig.get_config_var(name) or ''} {os.environ.get(name, '')}"
    if re.search(r"-ffast-math|-Ofast|-ffinite-math-only|-march=native|-funsafe-math-optimizations", flags):
        raise SystemExit(f"{name} holds a flag that breaks bit-exact arithmetic: {flags.strip()}")

X86_64 = sysconfig.get_platform().endswith("x86_64")


def compiled_apart(ext):
    """The sources compiled apart from the rest, each with the flags it needs: the C
    sources without the C++ standard, which a C compiler refuses, and on x86-64 the
    eight-lane passes with -mavx2, as egrid/CMakeLists.txt compiles them."""
    apart = {source: [a for a in ext.extra_compile_args if not a.startswith("-std=")]
             for source in ext.sources if source.endswith(".c")}
    if X86_64:
        apart["egrid/eight_lanes.cpp"] = ext.extra_compile_args + ["-mavx2"]
    return apart


class BuildExt(build_ext):
    """Compiles the sources that need flags of their own apart, and links them with the rest."""

    def build_extension(self, ext):
        apart = compiled_apart(ext)
        ext.sources = [source for source in ext.sources if source not in apart]
        for source, flags in apart.items():
            objects = self.compiler.compile([source], output_dir=self.build_temp, macros=ext.define_macros,
                                            include_dirs=ext.include_dirs, extra_postargs=flags)
            ext.extra_objects = list(ext.extra_objects or []) + objects
        super().build_extension(ext)


version = project_version()
core = Pybind11Extension(
    "quelbrandt._core",
    ["python/core.cpp"] + listed_sources("egrid", "quelbrandt_egrid") + listed_sources("unitio", "quelbrandt_unitio"),
    include_dirs=["egrid/include", "unitio/include", "egrid", "unitio"],
    define_macros=[("QUELBRANDT_VERSION", f'"{version}"')],
    extra_compile_args=["-ffp-contract=off", "-fno-fast-math", "-O2"],
    cxx_std=20,
)

setup(
    name="quelbrandt",
    version=version,
    description="The E-grid routines and record files of quelbrandt, exact to the bit",
    packages=["quelbrandt"],
    package_dir={"quelbrandt": "python/quelbrandt"},
    package_data={"quelbrandt": ["py.typed", "_core.pyi"]},
    ext_modules=[core],
    cmdclass={"build_ext": BuildExt},
    install_requires=["numpy"],
    python_requires=">=3.7",
    zip_safe=False,
)
