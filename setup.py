"""Builds the quelbrandt Python package with pip (pip install --no-build-isolation .).

CMake builds it, from the release preset of CMakePresets.json and the project's
CMakeLists.txt, exactly as a CMake build of the package does: the same sources, flags
and objects, said once there. The package is the folder that build makes,
python/quelbrandt in its build tree. Needs CMake and pybind11's CMake files (Debian:
cmake, pybind11-dev); nothing is downloaded."""

import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    """The version, as project() in CMakeLists.txt says it."""
    with open(os.path.join(HERE, "CMakeLists.txt")) as f:
        return re.search(r"project\(quelbrandt VERSION ([0-9.]+)", f.read()).group(1)


def entry_points():
    """The xarray engine, as the CMake build names it beside the package."""
    with open(os.path.join(HERE, "python", "entry_points.txt")) as f:
        return f.read()


class CMakeBuild(build_ext):
    """Builds the module with CMake and takes the package folder that the build makes."""

    def build_extension(self, ext):
        cmake = shutil.which("cmake")
        if cmake is None:
            raise SystemExit("building quelbrandt needs CMake 3.25 or later (Debian: cmake)")
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        configure = [cmake, "--preset", "release", "-S", HERE, "-B", build,
                     f"-DPython3_EXECUTABLE={sys.executable}", "-DQUELBRANDT_BUILD_PYTHON=ON",
                     "-DQUELBRANDT_BUILD_TESTS=OFF", "-DQUELBRANDT_BUILD_BENCH=OFF",
                     "-DQUELBRANDT_BUILD_EXAMPLES=OFF", "-DQUELBRANDT_BUILD_FUZZ=OFF",
                     "-DQUELBRANDT_INSTALL=OFF"]
        try:
            import pybind11  # pybind11's own helpers know where its CMake files are
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass
        jobs = [] if "CMAKE_BUILD_PARALLEL_LEVEL" in os.environ else ["--parallel", str(os.cpu_count() or 1)]
        subprocess.run(configure, check=True)
        subprocess.run([cmake, "--build", build, "--target", "quelbrandt_python", *jobs], check=True)

        # The compiled module where setuptools expects it, the package's other files beside it.
        built = os.path.join(build, "python", "quelbrandt")
        module = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(module), exist_ok=True)
        for name in os.listdir(built):
            source = os.path.join(built, name)
            if os.path.isfile(source):
                compiled = name.startswith("_core.") and name.endswith(".so")
                shutil.copy2(source, module if compiled else os.path.join(os.path.dirname(module), name))

setup(
    name="quelbrandt",
    version=project_version(),
    description="The E-grid routines and record files of quelbrandt, exact to the bit",
    packages=["quelbrandt"],
    package_dir={"quelbrandt": "python/quelbrandt"},
    ext_modules=[Extension("quelbrandt._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    install_requires=["numpy"],
    entry_points=entry_points(),
    python_requires=">=3.7",
    zip_safe=False,
)
