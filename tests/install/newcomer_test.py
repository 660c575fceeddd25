"""A newcomer's road through the README, in a copy of the sources, on a machine that gets
the Python package's build packages only after the sample:

- the sample script, in a mount namespace where /usr/bin/python3 does not run (as on a
  machine without it): the configuration says in one plain line what it left out, and the
  package's target then says why it is missing and what to do;
- an install after the sample's build of the tool alone fails before it writes anything;
- with the interpreter back, the README's own command for the package builds it, and the
  README's install line puts the tool, the manual page, the libraries with their headers
  and package files, and the Python package in ~/.local, for a HOME of the test's own.

GoogleTest and Google Benchmark stay hidden throughout, so that nothing builds the tests.
The README's commands are taken from it as they stand (tests/doc/doc_code.py).

Usage: newcomer_test.py SOURCE_DIR WORK
Exit status 0: all is well; 1: a step went wrong; 77: no mount namespace can be made.
"""

import os
import shutil
import subprocess
import sys

SOURCE, WORK = (os.path.abspath(a) for a in sys.argv[1:3])
sys.path.insert(0, os.path.join(SOURCE, "tests", "doc"))
import doc_code  # noqa: E402

SKIP = 77
LEFT_OUT = "-- Python package left out: Python 3 not found (Debian: python3-dev pybind11-dev)\n"
NO_PYTHON = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount --bind "$0" /usr/bin/python3 && exec "$@"', os.path.join(WORK, "not-a-program")]


def fail(what, done=None):
    output = "" if done is None else f" (status {done.returncode}):\n{done.stdout}{done.stderr}"
    sys.exit(f"FAIL: {what}{output}")


def run(command, no_python=False, shell=False):
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(WORK, "home"), "TMPDIR": os.path.join(WORK, "tmp"),
           "LC_ALL": "C"}
    for name in ("CMAKE_BUILD_PARALLEL_LEVEL",):
        if name in os.environ:
            env[name] = os.environ[name]
    if shell:
        command = ["/bin/bash", "-c", command]
    return subprocess.run((NO_PYTHON if no_python else []) + command, cwd=os.path.join(WORK, "src"), env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)


def readme_command(words):
    """The README's one shell block that holds these words."""
    found = [c.text for c in doc_code.markdown_code(os.path.join(SOURCE, "README.md"), SOURCE)
             if c.shown and c.language == "sh" and words in c.text]
    if len(found) != 1:
        fail(f"the README has {len(found)} shell blocks with '{words}', not one")
    return found[0]


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    for folder in ("home", "tmp"):
        os.makedirs(os.path.join(WORK, folder))
    open(os.path.join(WORK, "not-a-program"), "w").close()
    if subprocess.run(NO_PYTHON + ["true"], capture_output=True).returncode != 0:
        print("skipped: no mount namespace in which /usr/bin/python3 does not run (needs root and unshare)")
        return SKIP
    shutil.copytree(SOURCE, os.path.join(WORK, "src"),
                    ignore=lambda folder, names: [n for n in names if n == "__pycache__" or (
                        folder == SOURCE and (n == ".git" or n.startswith("build")))])
    src = os.path.join(WORK, "src")

    done = run(["cmake", "--preset", "release", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"], no_python=True)
    if done.returncode != 0:
        fail("configuring without a Python", done)
    if LEFT_OUT not in done.stdout or "NOTFOUND" in done.stdout:
        fail(f"configuring without a Python did not say, in one plain line, {LEFT_OUT!r}", done)
    done = run(["bash", "examples/run-sample.sh"], no_python=True)
    if done.returncode != 0:
        fail("the sample script", done)

    done = run(["cmake", "--build", "--preset", "release", "--target", "quelbrandt_python"], no_python=True)
    said = (f"quelbrandt_python: the Python package was left out when {src}/build/release was configured: "
            "Python 3 not found (Debian: python3-dev pybind11-dev). Configure it again once that is mended "
            f"(cmake --preset release, or cmake {src}/build/release), then build the target.\n")
    if done.returncode == 0 or said not in done.stdout or "No rule" in done.stdout + done.stderr:
        fail(f"the package's target, left out, did not say {said!r}", done)

    partial = os.path.join(WORK, "partial")
    done = run(["cmake", "--install", "build/release", "--prefix", partial])
    if done.returncode == 0 or "quelbrandt: nothing installed: not built yet:" not in done.stderr:
        fail("an install after the sample's build did not stop", done)
    if os.path.lexists(partial):
        fail(f"an install that stopped wrote {sorted(os.listdir(partial))}")

    done = run(readme_command("--target quelbrandt_python"), shell=True)
    if done.returncode != 0:
        fail("the README's command for the Python package, once Python is there", done)
    done = run(readme_command("cmake --install"), shell=True)
    if done.returncode != 0:
        fail("the README's install line after the sample", done)
    prefix = os.path.join(WORK, "home", ".local")
    for name in ("bin/quelbrandt", "share/man/man1/quelbrandt.1", "lib/libquelbrandt_egrid.a",
                 "lib/libquelbrandt_unitio.a", "include/quelbrandt/egrid.hpp", "include/quelbrandt/unitio.hpp",
                 "include/quelbrandt/lines.hpp", "lib/cmake/quelbrandt/quelbrandt-config.cmake",
                 "lib/pkgconfig/quelbrandt.pc"):
        if not os.path.exists(os.path.join(prefix, name)):
            fail(f"the README's install line did not install {name}")
    done = run(["/usr/bin/python3", "-c", "import quelbrandt; print(quelbrandt.__file__)"])
    if done.returncode != 0 or not done.stdout.startswith(prefix + "/"):
        fail(f"the installed Python package does not import from {prefix}", done)

    shutil.rmtree(WORK)
    print("the README's road after the sample builds the Python package and installs everything")
    return 0


if __name__ == "__main__":
    sys.exit(main())
