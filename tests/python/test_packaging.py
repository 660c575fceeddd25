"""The package where an installed prefix's Python finds it (cmake --install), and built by
pip from the sources with Debian's setuptools, which has CMake build it, nothing downloaded:
each one imported from a fresh folder, its xarray engine found there, and, for pip's
build, the routines' tests and the sample's once more against it."""

import inspect
import os
import subprocess
import sys

import pytest

from conftest import clean_env, pip_install, setting

TESTS = os.path.dirname(os.path.abspath(__file__))

# Imports the package, says where from, and writes the sample's output with it.
USE_SAMPLE = """
import hashlib, sys, quelbrandt
full, _ = quelbrandt.fillv(quelbrandt.read_heights(sys.argv[1]))
quelbrandt.clip_negative(full, in_place=True)
quelbrandt.write_record("fort.92", full)
print(quelbrandt.__file__)
print(hashlib.sha256(open("fort.92", "rb").read()).hexdigest())
"""


# The files of the package as installed, the compiled part's name made plain: the
# hints for type checkers among them.
PACKAGE_FILES = ["__init__.py", "__main__.py", "_backend.py", "_core.pyi", "_core.so", "_dataset.py", "_inspect.py",
                 "py.typed"]

# Opens the sample with xarray's engine "quelbrandt", and says where the engine came from.
USE_ENGINE = """
import sys, xarray
dataset = xarray.open_dataset(sys.argv[1], engine="quelbrandt")
print(sys.modules["quelbrandt._backend"].__file__)
print(dict(dataset.sizes))
"""
ENGINE_SIZES = "{'j': 159, 'k': 101}"


def package_files(package):
    names = (n for n in os.listdir(package) if n != "__pycache__")
    return sorted("_core.so" if n.startswith("_core.") and n.endswith(".so") else n for n in names)


def use_sample(folder, env):
    folder.mkdir()
    done = subprocess.run([sys.executable, "-c", USE_SAMPLE, setting("QUELBRANDT_SAMPLE")], cwd=folder, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    return done.stdout.splitlines()


def use_engine(folder, env):
    """Where xarray's engine "quelbrandt" comes from, for a Python of the given environment,
    and the sizes of the sample that it opens."""
    folder.mkdir()
    done = subprocess.run([sys.executable, "-c", USE_ENGINE, setting("QUELBRANDT_SAMPLE")], cwd=folder, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    return done.stdout.splitlines()


def has_xarray():
    return subprocess.run([sys.executable, "-c", "import xarray"], capture_output=True).returncode == 0


def test_an_installed_prefix_s_python_finds_it(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", setting("QUELBRANDT_BUILD_DIR"), "--prefix", str(prefix)], check=True,
                   stdin=subprocess.DEVNULL, capture_output=True)
    site = prefix / setting("QUELBRANDT_PYTHON_INSTALL_DIR")
    package = site / "quelbrandt"
    assert package_files(package) == PACKAGE_FILES
    digest = setting("QUELBRANDT_SAMPLE_OUTPUT_SHA256")
    # Named by PYTHONPATH, as for any prefix; and as the site folder of a user base.
    assert use_sample(tmp_path / "by-path", clean_env(PYTHONPATH=str(site))) == [f"{package}/__init__.py", digest]
    user = clean_env(PYTHONUSERBASE=str(prefix))
    del user["PYTHONNOUSERSITE"]
    assert use_sample(tmp_path / "as-user-base", user) == [f"{package}/__init__.py", digest]


def test_xarray_finds_the_engine_in_an_installed_prefix(tmp_path):
    if not has_xarray():
        pytest.skip(f"{sys.executable} lacks xarray (tools/install-deps tests: python3-xarray)")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", setting("QUELBRANDT_BUILD_DIR"), "--prefix", str(prefix)], check=True,
                   stdin=subprocess.DEVNULL, capture_output=True)
    site = prefix / setting("QUELBRANDT_PYTHON_INSTALL_DIR")
    expected = [str(site / "quelbrandt" / "_backend.py"), ENGINE_SIZES]
    assert use_engine(tmp_path / "by-path", clean_env(PYTHONPATH=str(site))) == expected
    user = clean_env(PYTHONUSERBASE=str(prefix))
    del user["PYTHONNOUSERSITE"]
    assert use_engine(tmp_path / "as-user-base", user) == expected


def test_pip_builds_it_from_the_sources(tmp_path):
    target = pip_install(tmp_path)
    package = target / "quelbrandt"
    assert package_files(package) == PACKAGE_FILES
    digest = setting("QUELBRANDT_SAMPLE_OUTPUT_SHA256")
    assert use_sample(tmp_path / "use", clean_env(PYTHONPATH=str(target))) == [f"{package}/__init__.py", digest]
    if has_xarray():
        assert use_engine(tmp_path / "engine", clean_env(PYTHONPATH=str(target))) == [
            f"{package}/_backend.py", ENGINE_SIZES]

    # The routines built by pip give the C++ library's bits as the CMake build does.
    tests = {k: v for k, v in os.environ.items() if k.startswith("QUELBRANDT_")}
    tests.update(PYTHONPATH=f"{target}{os.pathsep}{TESTS}", QUELBRANDT_PACKAGE_DIR=str(package))
    done = subprocess.run([sys.executable, "-B", "-m", "pytest", "-p", "no:cacheprovider", "-q",
                           f"--rootdir={TESTS}", f"--basetemp={tmp_path / 'again'}",
                           os.path.join(TESTS, "test_routines.py"), os.path.join(TESTS, "test_sample.py")],
                          cwd=tmp_path, env=clean_env(**tests), stdin=subprocess.DEVNULL, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr


def test_every_call_s_hints_resolve():
    import typing

    import quelbrandt
    calls = [getattr(quelbrandt, name) for name in quelbrandt.__all__ if inspect.isfunction(getattr(quelbrandt, name))]
    assert len(calls) == 12
    # open_dataset's hints name xarray, which is imported only for a dataset.
    try:
        import xarray
        names = {"xarray": xarray}
    except ImportError:
        calls.remove(quelbrandt.open_dataset)
        names = {}
    for call in calls:
        hints = typing.get_type_hints(call, localns=names)
        assert set(hints) == set(inspect.signature(call).parameters) | {"return"}, call.__name__


def test_the_hints_agree_with_the_code(tmp_path):
    # mypy checks the package against its own hints, stubtest the compiled part against
    # its stub.
    missing = subprocess.run([sys.executable, "-c", "import mypy.stubtest"], capture_output=True, text=True)
    if missing.returncode != 0:
        pytest.skip(f"{sys.executable} lacks mypy (Debian: python3-mypy)")
    env = clean_env(PYTHONPATH=os.path.dirname(setting("QUELBRANDT_PACKAGE_DIR")), MYPY_CACHE_DIR=str(tmp_path))
    for command in (["-m", "mypy", "-p", "quelbrandt"], ["-m", "mypy.stubtest", "quelbrandt._core"]):
        done = subprocess.run([sys.executable, *command], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
