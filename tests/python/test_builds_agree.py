"""The package built by pip and the package of the CMake build give the same bits, NaN
payloads included, on fields where NaNs of every kind and infinities of both signs meet in
the means: each on the widest vector target the processor runs and with AVX2 turned off,
and the CMake build the C++ library's bits. (The C++ reference test compares every vector
target with the plain evaluation of the rules; here the builds are compared.)"""

import os
import subprocess
import sys

import numpy as np
import pytest

import quelbrandt
from conftest import bits, clean_env, pip_install, setting


# The fields: NaNs of every kind (numpy's 7FC00000, x86's FFC00000 of 0/0, signalling
# ones, payloads) and infinities of both signs side by side among ordinary heights, from a
# fixed seed, so that every run makes the same ones.
FIELDS = r"""
import numpy as np

def mixed_nans(rows, points, seed):
    rng = np.random.default_rng(seed)
    u = rng.random((rows, points))
    field = rng.uniform(-2000.0, 3000.0, (rows, points)).astype(np.float32).view(np.uint32)
    kinds = [(0.10, 0x7FC00000), (0.20, 0xFFC00000), (0.24, 0x7F800001), (0.28, 0xFF812345),
             (0.38, 0x7F800000), (0.48, 0xFF800000)]
    for below, pattern in reversed(kinds):
        field[u < below] = pattern
    payload = u > 0.96
    field[payload] = 0x7F800000 | rng.integers(1, 0x7FFFFF, payload.sum(), dtype=np.uint32)
    return field.view(np.float32)

def tenth_nans(rows, points):
    k = np.arange(rows * points)
    field = ((k % 37) * 25.0 - 100.0).astype(np.float32).view(np.uint32)
    field[k % 10 == 0] = 0x7FC00000
    field[k % 10 == 1] = 0xFFC00000
    return field.view(np.float32).reshape(rows, points)
"""

# Runs the routines on the fields and prints the SHA-256 of every result's bytes, one
# line per result.
ROUTINES = FIELDS + r"""
import hashlib
import quelbrandt

def show(name, a):
    print(name, hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest())

fields = {"driver": mixed_nans(159, 101, 1), "tenths": tenth_nans(159, 101),
          "odd_rows": mixed_nans(33, 37, 2), "streamed": mixed_nans(2049, 1025, 3)}
for name, compact in fields.items():
    for mode in (0, 1, 2):
        full, _ = quelbrandt.fillv(compact, mode)
        show(f"fillv {name} {mode}", full)
    show(f"clip {name}", quelbrandt.clip_negative(compact))
    samples = [quelbrandt.coefi(compact, i, j) + quelbrandt.coefj(compact, i, j)
               for j in range(1, 20) for i in range(1, 20)]
    show(f"coef {name}", np.array(samples, dtype=np.float32))
"""

WITHOUT_AVX2 = {"GLIBC_TUNABLES": "glibc.cpu.hwcaps=-AVX2"}


def digests(package_parent, folder, **extra):
    folder.mkdir()
    done = subprocess.run([sys.executable, "-c", ROUTINES], cwd=folder, stdin=subprocess.DEVNULL,
                          env=clean_env(PYTHONPATH=str(package_parent), **extra), capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    assert len(lines) == 4 * 5, lines
    return lines


@pytest.fixture(scope="module")
def pip_build(tmp_path_factory):
    return pip_install(tmp_path_factory.mktemp("pip"))


def test_pip_and_cmake_builds_give_the_same_bits_on_mixed_nans(pip_build, tmp_path):
    cmake_build = os.path.dirname(os.path.realpath(setting("QUELBRANDT_PACKAGE_DIR")))
    runs = {
        "cmake": digests(cmake_build, tmp_path / "cmake"),
        "cmake without AVX2": digests(cmake_build, tmp_path / "cmake-sse2", **WITHOUT_AVX2),
        "pip": digests(pip_build, tmp_path / "pip"),
        "pip without AVX2": digests(pip_build, tmp_path / "pip-sse2", **WITHOUT_AVX2),
    }
    for name, lines in runs.items():
        assert lines == runs["cmake"], name


def mixed_nans(*args):
    namespace = {}
    exec(FIELDS, namespace)
    return namespace["mixed_nans"](*args)


def test_the_cmake_build_gives_the_library_s_bits(library):
    compact = mixed_nans(159, 101, 1)
    for mode in (0, 1, 2):
        full, _ = quelbrandt.fillv(compact, mode)
        assert np.array_equal(bits(full), bits(library.fillv(compact, mode, 201)[1])), mode


def test_the_means_meet_nans_of_every_kind():
    """The fields of the comparison are such that a build's own choice of NaN would show:
    along the first and the last row each V point is (right + left) * 0.5, whose NaN is the
    right H point's, quieted, when that is one, and 7FC00000 between two infinities of
    opposite signs."""
    compact = mixed_nans(159, 101, 1)
    full, _ = quelbrandt.fillv(compact, 0)
    rows = (0, -1)
    left = np.concatenate([bits(compact[j, :-1]) for j in rows])
    right = np.concatenate([bits(compact[j, 1:]) for j in rows])
    v = np.concatenate([bits(full[j, 1::2]) for j in rows])
    nan = lambda p: (p & 0x7F800000) == 0x7F800000 and (p & 0x7FFFFF) != 0
    infinite = lambda p: (p & 0x7FFFFFFF) == 0x7F800000
    both_nan = [k for k in range(len(v)) if nan(left[k]) and nan(right[k]) and left[k] != right[k]]
    opposite = [k for k in range(len(v)) if infinite(left[k]) and infinite(right[k]) and left[k] != right[k]]
    assert len(both_nan) >= 5 and len(opposite) >= 2, (len(both_nan), len(opposite))
    assert [v[k] for k in both_nan] == [right[k] | 0x00400000 for k in both_nan]
    assert [v[k] for k in opposite] == [0x7FC00000] * len(opposite)


@pytest.fixture(scope="module")
def stored_fields(tmp_path_factory):
    """The fields of the stored bits' cases, as the C++ table made them."""
    folder = tmp_path_factory.mktemp("stored-fields")
    subprocess.run([setting("QUELBRANDT_STORED_BITS"), "fields", str(folder)], check=True)
    return folder


def stored_lines():
    """The stored table's lines of the routines that the package offers."""
    with open(os.path.join(setting("QUELBRANDT_SOURCE_DIR"), "tests", "egrid", "stored_bits.txt")) as f:
        lines = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    return {" ".join(line.split()[:2]): line for line in lines if not line.startswith("FILLV_over")}


@pytest.mark.parametrize("build, extra", [("cmake", {}), ("cmake", WITHOUT_AVX2), ("pip", {}), ("pip", WITHOUT_AVX2)],
                         ids=["cmake", "cmake-without-avx2", "pip", "pip-without-avx2"])
def test_every_build_gives_the_stored_bits(build, extra, request, stored_fields, tmp_path):
    parent = (request.getfixturevalue("pip_build") if build == "pip"
              else os.path.dirname(os.path.realpath(setting("QUELBRANDT_PACKAGE_DIR"))))
    script = os.path.join(os.path.dirname(__file__), "stored_bits.py")
    done = subprocess.run([sys.executable, script, str(stored_fields)], cwd=tmp_path, stdin=subprocess.DEVNULL,
                          env=clean_env(PYTHONPATH=str(parent), **extra), capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    stored = stored_lines()
    made = {" ".join(line.split()[:2]): line for line in done.stdout.splitlines()}
    differ = [f"{key}: stored {stored.get(key, 'nothing').split()[-1]}, this build gives {line.split()[-1]}"
              for key, line in made.items() if stored.get(key) != line]
    assert not differ, "\n".join(differ)
    assert sorted(made) == sorted(stored), "the package made other cases than the table holds"
