"""What the Python package's tests share: the package as built (never another one on the
path), the C++ library's own results, and the tool's binary and sample."""

import contextlib
import os
import shutil
import struct
import subprocess
import sys
import time
import types

import numpy as np
import pytest

import quelbrandt


def setting(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set; the tests run through ctest (label python)")
    return value


def clean_env(**extra):
    """The environment of a child Python that finds only what `extra` names: no PYTHONPATH,
    no user site, none of the tests' or pip's settings, no tunables of the C library."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "QUELBRANDT_", "PIP_", "GLIBC_"))}
    env.update(PYTHONNOUSERSITE="1", **extra)
    return env


# What pip's build of the package reads: it builds in the tree it is given.
PIP_SOURCES = ("setup.py", "pyproject.toml", "CMakeLists.txt", "CMakePresets.json", "cmake", "python", "lines", "egrid",
               "unitio", "driver")


def pip_install(scratch):
    """The package built by pip from a copy of the sources and installed into scratch/target,
    which is returned; skips where this Python cannot build with pip."""
    missing = subprocess.run([sys.executable, "-c", "import setuptools, wheel, pip"],
                             capture_output=True, text=True)
    if missing.returncode != 0:
        pytest.skip(f"{sys.executable} cannot build with pip here ({missing.stderr.strip().splitlines()[-1]}); "
                    "tools/install-deps tests installs python3-pip, python3-setuptools and python3-wheel")
    source = scratch / "source"
    source.mkdir()
    for name in PIP_SOURCES:
        copy = shutil.copytree if os.path.isdir(os.path.join(setting("QUELBRANDT_SOURCE_DIR"), name)) else shutil.copy2
        copy(os.path.join(setting("QUELBRANDT_SOURCE_DIR"), name), source / name)
    target = scratch / "target"
    env = clean_env(HOME=str(scratch), TMPDIR=str(scratch), PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                    PIP_ROOT_USER_ACTION="ignore")
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                           "--target", str(target), str(source)], cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return target


# The package under test is the one the build made (or pip installed), not one that
# happens to lie elsewhere on the path.
PACKAGE_DIR = os.path.realpath(setting("QUELBRANDT_PACKAGE_DIR"))
if os.path.dirname(os.path.realpath(quelbrandt.__file__)) != PACKAGE_DIR:
    raise RuntimeError(f"quelbrandt was imported from {quelbrandt.__file__}, not {PACKAGE_DIR}")


def bits(values):
    """The bit patterns of float32 values, for comparisons that hold NaN and -0.0 exactly."""
    return np.ascontiguousarray(values, dtype=np.float32).view(np.uint32)


def from_bits(*patterns):
    return np.array(patterns, dtype=np.uint32).view(np.float32)


def le_floats(data):
    return np.frombuffer(data, dtype="<f4")


def word(n, more=False):
    return struct.pack("<I", n | (0x80000000 if more else 0))


def record(payload, cuts=()):
    """payload as one record, split into subrecords at the given offsets, with the
    continuation bits where a writer puts them."""
    bounds = [0, *cuts, len(payload)]
    out = b""
    for k in range(len(bounds) - 1):
        piece = payload[bounds[k]:bounds[k + 1]]
        out += word(len(piece), more=k < len(bounds) - 2) + piece + word(len(piece), more=k > 0)
    return out


class Library:
    """The C++ library's results for one routine call, through the test program
    routine_cases: fields go through files in the host's byte order."""

    def __init__(self, program, folder):
        self.program, self.folder, self.calls = program, folder, 0

    def run(self, routine, numbers, field, out_floats):
        self.calls += 1
        given = os.path.join(self.folder, f"in{self.calls}")
        got = os.path.join(self.folder, f"out{self.calls}")
        np.ascontiguousarray(field, dtype=np.float32).tofile(given)
        done = subprocess.run([self.program, routine, *map(str, numbers), given, got],
                              capture_output=True, text=True, check=True)
        result = np.fromfile(got, dtype=np.float32)
        os.remove(given)
        os.remove(got)
        assert result.size == out_floats, (routine, numbers)
        return result, done.stdout.splitlines()

    def fillv(self, compact, mode, im):
        jm = compact.shape[0]
        result, lines = self.run("fillv", (mode, im, jm), compact, compact.size + im * jm)
        return result[:compact.size].reshape(compact.shape), result[compact.size:].reshape(jm, im), lines

    def efill(self, field):
        result, lines = self.run("efill", (field.shape[1], field.shape[0]), field, field.size)
        return result.reshape(field.shape), lines

    def minmax(self, field):
        result, _ = self.run("minmax", (field.shape[1], field.shape[0]), field, 2)
        return result

    def clip_negative(self, field):
        result, _ = self.run("clip", (field.size,), field, field.size)
        return result.reshape(field.shape)

    def coefficients(self, routine, field, i, j):
        result, _ = self.run(routine, (field.shape[1], field.shape[0], i, j), field, 4)
        return result


@pytest.fixture
def library(tmp_path):
    return Library(setting("QUELBRANDT_ROUTINE_CASES"), str(tmp_path))


@pytest.fixture
def sample():
    return setting("QUELBRANDT_SAMPLE")


def tool_env(**extra):
    """The test's environment for a run of the tool: no FOR092 or LANG of the caller's."""
    return {**{k: v for k, v in os.environ.items() if k not in ("FOR092", "LANG")}, **extra}


def run_tool(folder):
    """A run of the tool in folder, its output captured."""
    return subprocess.run([setting("QUELBRANDT_BINARY")], cwd=folder, env=tool_env(), stdin=subprocess.DEVNULL,
                          capture_output=True)


@pytest.fixture
def tool_output(tmp_path, sample):
    """The bytes of the fort.92 that the tool writes for the sample, and its console."""
    run_dir = tmp_path / "tool-run"
    run_dir.mkdir()
    with open(sample, "rb") as f:
        (run_dir / "vurtopo.dat").write_bytes(f.read())
    done = run_tool(run_dir)
    assert (done.returncode, done.stderr) == (0, b"")
    return (run_dir / "fort.92").read_bytes(), done.stdout.decode()


def wait_in_open_of_a_fifo(process, patience=120):
    """Whether `process` comes to wait in its open of a FIFO for the other end, as
    /proc/PID/wchan names that wait; skips where the kernel names no waits."""
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline and process.poll() is None:
        with open(f"/proc/{process.pid}/wchan") as f:
            where = f.read()
        if where == "wait_for_partner":
            return True
        with open(f"/proc/{process.pid}/stat") as f:
            asleep = f.read().rsplit(")", 1)[1].split()[0] == "S"
        if asleep and where == "0":   # "0" otherwise means running
            pytest.skip("this kernel names no waits in /proc/PID/wchan")
        time.sleep(0.02)
    return False


@contextlib.contextmanager
def tool_writing_a_fifo(folder):
    """The tool run in `folder` (which holds its input) with FOR092 a new FIFO there,
    "pipe", waiting in its open of it for a reader. The body looks at the FIFO while the
    run waits, and must not release it; afterwards the FIFO is read to its end, and the
    run's status, standard error and the bytes it wrote are the yielded object's
    `outcome`."""
    os.mkfifo(os.path.join(folder, "pipe"))
    run = subprocess.Popen([setting("QUELBRANDT_BINARY")], cwd=folder, env=tool_env(FOR092="pipe"),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    writer = types.SimpleNamespace(outcome=None)
    try:
        assert wait_in_open_of_a_fifo(run)
        yield writer
        assert run.poll() is None, "the run was released"
        # Opened without waiting, so that a run that is gone already fails the test
        # rather than leaving it waiting for a writer.
        fifo = os.open(os.path.join(folder, "pipe"), os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(fifo, True)
        with open(fifo, "rb") as f:
            received = f.read()
        _, err = run.communicate(timeout=120)
        writer.outcome = (run.returncode, err, received)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
