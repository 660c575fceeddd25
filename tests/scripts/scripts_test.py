"""Tests of the scripts shipped beside quelbrandt: tools/install-deps, examples/run-sample.sh
and tools/fuzz. Each test copies the scripts and the files they need into a folder of its
own and runs them there, with fake commands in place of the package tools, CMake and the
fuzzer, and a PATH that reaches no other package tool, so that nothing outside the folder
is touched. The fakes write down how they were called.

Usage: scripts_test.py SOURCE_DIR QUELBRANDT [unittest arguments]
"""

import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SOURCE, QUELBRANDT = (os.path.abspath(a) for a in sys.argv[1:3])
del sys.argv[1:3]
# The Python package as the build made it, which the plot reads with; empty when the build
# has none.
PACKAGE_DIR = os.environ.get("QUELBRANDT_PACKAGE_DIR", "")

SCRATCH = tempfile.mkdtemp(prefix="scripts-test-")
sys.dont_write_bytecode = True

# What the scripts may run besides the fakes: ordinary tools, never a package manager.
REAL_COMMANDS = ["awk", "basename", "bash", "cat", "chmod", "cp", "date", "dirname", "env",
                 "grep", "head", "ln", "ls", "mkdir", "mktemp", "nproc", "printf", "rm", "sed",
                 "sh", "stat", "tail", "tr", "true", "wc"]

FAKES = {
    # Installed unless named in FAKE_MISSING.
    "dpkg-query": r'''
        for p; do pkg=$p; done
        echo "$pkg" >> "$FAKE_LOG/dpkg-query"
        case " ${FAKE_MISSING-} " in
            *" $pkg "*) echo "dpkg-query: no packages found matching $pkg" >&2; exit 1 ;;
        esac
        printf 'install ok installed'
    ''',
    "apt-get": r'''
        echo "$*" >> "$FAKE_LOG/apt-get"
        [ "$1" != "${FAKE_APT_FAILS-}" ] || exit 100
    ''',
    # Without a password when FAKE_SUDO is "nopasswd", else it would ask for one.
    "sudo": r'''
        if [ "$1" = -n ]; then
            [ "${FAKE_SUDO-}" = nopasswd ] || { echo "sudo: a password is required" >&2; exit 1; }
            shift
        fi
        [ "$*" = true ] || echo "$*" >> "$FAKE_LOG/sudo"
        exec "$@"
    ''',
    "id": r'''
        if [ "$*" = -u ] && [ -n "${FAKE_UID-}" ]; then echo "$FAKE_UID"; else exec /usr/bin/id "$@"; fi
    ''',
    # Configures nothing; a build of the quelbrandt target leaves a copy of the real one
    # where the build folder keeps it, and one of quelbrandt_python a copy of the Python
    # package (FAKE_PYTHON_PACKAGE).
    "cmake": r'''
        echo "$*" >> "$FAKE_LOG/cmake"
        [ "$1" = --build ] || exit 0
        case $2 in --preset) dir=build/$3 ;; *) dir=$2 ;; esac
        mkdir -p "$dir/driver" && cp "$FAKE_QUELBRANDT" "$dir/driver/quelbrandt" || exit 1
        case " $* " in *" quelbrandt_python "*)
            mkdir -p "$dir/python" && cp -r "$FAKE_PYTHON_PACKAGE" "$dir/python/quelbrandt" ;;
        esac
    ''',
    "afl-clang-fast": "exit 0",
    "afl-clang-fast++": "exit 0",
    # Runs the target once on the first seed, as the fuzzer would, and leaves statistics
    # with FAKE_CRASHES crashes; FAKE_AFL_FAILS makes it fail before it starts.
    "afl-fuzz": r'''
        echo "$*" >> "$FAKE_LOG/afl-fuzz"
        echo "FOR092=$FOR092" >> "$FAKE_LOG/afl-fuzz"
        [ -z "${FAKE_AFL_FAILS-}" ] || { echo "[-] PROGRAM ABORT" >&2; exit 1; }
        while [ "$1" != -- ]; do
            case $1 in -i) seeds=$2; shift ;; -o) out=$2; shift ;; -f) input=$2; shift ;; esac
            shift
        done
        shift
        cp "$seeds/one_record" "$input" && "$@" > /dev/null || exit 1
        mkdir -p "$out/default/crashes" "$out/default/hangs"
        printf 'run_time          : 60\nsaved_crashes     : %s\nsaved_hangs       : 0\n' \
            "${FAKE_CRASHES:-0}" > "$out/default/fuzzer_stats"
    ''',
}

SCRIPTS = ["tools/install-deps", "tools/fuzz", "tools/plot", "examples/run-sample.sh",
           "examples/vurtopo.dat"]


def install_deps_list(*groups):
    done = subprocess.run(["bash", os.path.join(SOURCE, "tools/install-deps"), "--list", *groups],
                          capture_output=True, text=True, check=True)
    return done.stdout.split()


class ScriptRun(unittest.TestCase):
    """A copy of the scripts in a folder of the test's own, the fakes, and a run of one."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=SCRATCH)
        self.addCleanup(shutil.rmtree, self.dir)
        self.tree = self.path("tree")
        for name in SCRIPTS:
            os.makedirs(os.path.dirname(os.path.join(self.tree, name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE, name), os.path.join(self.tree, name))
        self.bin = self.path("bin")
        self.log = self.path("log")
        os.mkdir(self.bin)
        os.mkdir(self.log)
        for name, body in FAKES.items():
            with open(os.path.join(self.bin, name), "w") as f:
                f.write("#!/bin/sh\n" + body.strip("\n") + "\n")
            os.chmod(os.path.join(self.bin, name), 0o755)
        for name in REAL_COMMANDS:
            real = shutil.which(name, path="/usr/bin:/bin")
            if real and not os.path.exists(os.path.join(self.bin, name)):
                os.symlink(real, os.path.join(self.bin, name))
        self.tmp = self.path("tmp")
        os.mkdir(self.tmp)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def run_script(self, script, *args, env=None, cwd=None, stdout=subprocess.PIPE):
        base = {"PATH": self.bin, "HOME": self.dir, "TMPDIR": self.tmp, "LC_ALL": "C",
                "FAKE_LOG": self.log, "FAKE_QUELBRANDT": QUELBRANDT, "FAKE_PYTHON_PACKAGE": PACKAGE_DIR,
                "MPLCONFIGDIR": self.path("mplconfig")}
        base.update(env or {})
        return subprocess.run(["/bin/bash", os.path.join(self.tree, script), *args],
                              cwd=cwd or self.dir, env=base, stdin=subprocess.DEVNULL,
                              stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=300)

    def calls(self, command):
        """The command lines a fake was called with, in order."""
        try:
            with open(os.path.join(self.log, command)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def assert_one_line_failure(self, done, status, line):
        self.assertEqual((done.returncode, done.stderr), (status, line + "\n"), done.stdout)


class InstallDepsTakesItsGroups(ScriptRun):

    def test_asks_only_for_the_groups_named(self):
        cases = [
            # groups, what must be asked for (None: the groups' own lists)
            (["build"], ["cmake", "g++", "make"]),   # the tool needs no more than these
            (["build", "plot"], None),
            (["tests", "cross"], None),              # libgtest-dev in both, asked for once
        ]
        for groups, expected in cases:
            with self.subTest(groups=groups):
                os.makedirs(self.log, exist_ok=True)
                done = self.run_script("tools/install-deps", *groups)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
                asked = self.calls("dpkg-query")
                self.assertEqual(asked, expected or install_deps_list(*groups))
                self.assertEqual(len(asked), len(set(asked)))
                self.assertEqual(self.calls("apt-get"), [])
                shutil.rmtree(self.log)

    def test_missing_packages(self):
        line = "apt-get install --no-install-recommends python3-numpy python3-matplotlib"
        install = "install -y -q --no-install-recommends python3-numpy python3-matplotlib"
        cases = [
            # name, environment, status, standard error, apt-get calls, sudo calls
            ("as_root", {"FAKE_UID": "0"}, 0, "", ["update -q", install], []),
            ("as_a_user_with_sudo", {"FAKE_UID": "1000", "FAKE_SUDO": "nopasswd"}, 0, "",
             ["update -q", install],
             ["apt-get update -q",
              f"env DEBIAN_FRONTEND=noninteractive apt-get {install}"]),
            ("as_a_user_whose_sudo_asks", {"FAKE_UID": "1000", "FAKE_SUDO": "password"}, 1,
             f"install-deps: missing: python3-numpy python3-matplotlib; as root, run: {line}\n",
             [], []),
            ("as_a_user_without_sudo", {"FAKE_UID": "1000", "NO_SUDO": "1"}, 1,
             f"install-deps: missing: python3-numpy python3-matplotlib; as root, run: {line}\n",
             [], []),
            ("apt_get_fails", {"FAKE_UID": "0", "FAKE_APT_FAILS": "install"}, 1,
             "install-deps: apt-get could not install: python3-numpy python3-matplotlib\n",
             ["update -q", install], []),
        ]
        for name, env, status, err, apt_calls, sudo_calls in cases:
            with self.subTest(case=name):
                os.makedirs(self.log, exist_ok=True)
                if env.pop("NO_SUDO", None):
                    os.rename(os.path.join(self.bin, "sudo"), self.path("sudo-away"))
                    self.addCleanup(os.rename, self.path("sudo-away"), os.path.join(self.bin, "sudo"))
                env["FAKE_MISSING"] = "python3-numpy python3-matplotlib"
                done = self.run_script("tools/install-deps", "build", "plot", env=env)
                self.assertEqual((done.returncode, done.stderr), (status, err))
                self.assertEqual(self.calls("apt-get"), apt_calls)
                self.assertEqual(self.calls("sudo"), sudo_calls)
                if status == 0:
                    self.assertEqual(done.stdout.splitlines()[0],
                                     "installing: python3-numpy python3-matplotlib")
                shutil.rmtree(self.log)

    def test_wrong_command_lines(self):
        groups = "build clang tests cross plot format fuzz"
        for args, line in (
                ([], f"install-deps: usage: tools/install-deps [--list] GROUP... (groups: {groups})"),
                (["build", "everything"], f"install-deps: no group 'everything' (groups: {groups})"),
                (["--frob"], f"install-deps: usage: tools/install-deps [--list] GROUP... (groups: {groups})")):
            with self.subTest(args=args):
                done = self.run_script("tools/install-deps", *args)
                self.assert_one_line_failure(done, 2, line)
                self.assertEqual(self.calls("dpkg-query"), [])


class SampleScriptRunsInItsOwnFolder(ScriptRun):

    def setUp(self):
        super().setUp()
        # The scratch folder is reached through a link: the path printed must be the real one.
        os.rmdir(self.tmp)
        os.mkdir(self.path("real-tmp"))
        os.symlink("real-tmp", self.tmp)

    def reference_record(self):
        ref = self.path("reference")
        os.mkdir(ref)
        shutil.copy(os.path.join(SOURCE, "examples/vurtopo.dat"), ref)
        subprocess.run([QUELBRANDT], cwd=ref, env={"PATH": "/usr/bin:/bin"}, check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        with open(os.path.join(ref, "fort.92"), "rb") as f:
            return f.read()

    def test_wrong_command_lines_stop_before_building(self):
        # A plot that only writes down its call: however a faulty script resolved the
        # picture's name, nothing is drawn anywhere.
        with open(os.path.join(self.tree, "tools/plot"), "w") as f:
            f.write('#!/bin/sh\necho "$*" >> "$FAKE_LOG/plot"\n')
        os.mkdir(self.path("pictures"))
        usage = "run-sample.sh: usage: examples/run-sample.sh [--plot PNG]"
        cases = [
            (["--plot", "no/such/folder/x.png"],
             "run-sample.sh: no folder 'no/such/folder' for the picture no/such/folder/x.png"),
            (["--plot", "pictures"],
             "run-sample.sh: --plot needs the name of a file; 'pictures' is a folder"),
            (["--plot", "pictures/"], "run-sample.sh: --plot needs the name of a file, not 'pictures/'"),
            (["--plot"], usage),
            (["--plot", "a.png", "b.png"], usage),
            (["--picture", "a.png"], usage),
            # The picture would share the file of the run's lines.
            (["--plot", "/dev/stdout"], "run-sample.sh: --plot /dev/stdout names the standard output, "
                                        "where the run's lines go; name a file of its own"),
            (["--plot", "pictures/out.txt"], "run-sample.sh: --plot pictures/out.txt names the standard "
                                             "output, where the run's lines go; name a file of its own"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                with open(self.path("pictures", "out.txt"), "w+") as out:
                    done = self.run_script("examples/run-sample.sh", *args, stdout=out)
                    out.seek(0)
                    self.assertEqual(out.read(), "")
                self.assert_one_line_failure(done, 2, line)
                self.assertEqual([self.calls(c) for c in ("dpkg-query", "cmake", "plot")],
                                 [[], [], []])
                self.assertEqual(os.listdir(self.path("real-tmp")), [])
                self.assertEqual(os.listdir(self.path("pictures")), ["out.txt"])
                os.remove(self.path("pictures", "out.txt"))

    def test_record_goes_to_the_scratch_folder_whatever_FOR092_says(self):
        mine = self.path("mine.92")
        with open(mine, "wb") as f:
            f.write(b"the user's own record")
        done = self.run_script("examples/run-sample.sh",
                               env={"FOR092": mine, "CMAKE_BUILD_PARALLEL_LEVEL": "3"})
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        with open(mine, "rb") as f:
            self.assertEqual(f.read(), b"the user's own record")
        [scratch] = os.listdir(self.path("real-tmp"))
        real = os.path.join(os.path.realpath(self.path("real-tmp")), scratch)
        tree = os.path.realpath(self.tree)
        binary = f"{tree}/build/release/driver/quelbrandt"
        self.assertEqual(done.stdout,
                         f"building quelbrandt in {tree}/build/release with 3 jobs; "
                         f"the build's log is {real}/build.log\n"
                         f"running quelbrandt on a copy of the sample input in {real}\n"
                         " dimensions in FILLV           201          159          101\n"
                         "          201          159\n"
                         "exit status: 0\n"
                         f"the record went to {real}/fort.92 (127844 bytes)\n"
                         f"the binary is {binary}\n"
                         f"to install it: install -D -m 755 {binary} ~/.local/bin/quelbrandt\n")
        with open(os.path.join(real, "fort.92"), "rb") as f:
            self.assertEqual(f.read(), self.reference_record())
        # The build only, in the copy's own build folder.
        self.assertEqual(self.calls("dpkg-query"), install_deps_list("build"))
        self.assertEqual(self.calls("cmake"),
                         ["--preset release", "--build --preset release -j 3 --target quelbrandt"])

    def test_builds_with_parallel_jobs(self):
        processors = subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()
        cases = [
            # CMAKE_BUILD_PARALLEL_LEVEL (None: unset), the jobs of the build
            (None, processors),
            ("7", "7"),
            ("0", processors),
            ("many", processors),
        ]
        for level, jobs in cases:
            with self.subTest(CMAKE_BUILD_PARALLEL_LEVEL=level):
                os.makedirs(self.log, exist_ok=True)
                env = {} if level is None else {"CMAKE_BUILD_PARALLEL_LEVEL": level}
                done = self.run_script("examples/run-sample.sh", env=env)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(self.calls("cmake")[1], f"--build --preset release -j {jobs} --target quelbrandt")
                self.assertIn(f" with {jobs} jobs; ", done.stdout.splitlines()[0])
                shutil.rmtree(self.log)

    def test_failed_build_says_where_its_log_is(self):
        os.remove(os.path.join(self.bin, "cmake"))
        with open(os.path.join(self.bin, "cmake"), "w") as f:
            f.write("#!/bin/sh\necho 'CMake Error: no compiler' >&2\nexit 1\n")
        os.chmod(os.path.join(self.bin, "cmake"), 0o755)
        done = self.run_script("examples/run-sample.sh")
        [scratch] = os.listdir(self.path("real-tmp"))
        log = os.path.join(os.path.realpath(self.path("real-tmp")), scratch, "build.log")
        self.assert_one_line_failure(done, 1, f"run-sample.sh: building quelbrandt failed; "
                                              f"the build's log is {log}")
        with open(log) as f:
            self.assertEqual(f.read(), "CMake Error: no compiler\n")

    def test_missing_package_stops_it(self):
        done = self.run_script("examples/run-sample.sh",
                               env={"FAKE_UID": "1000", "FAKE_MISSING": "cmake"})
        self.assert_one_line_failure(done, 1, "install-deps: missing: cmake; as root, run: "
                                              "apt-get install --no-install-recommends cmake")
        self.assertEqual(self.calls("cmake"), [])

    def test_plot_of_the_sample(self):
        probe = subprocess.run(["/usr/bin/python3", "-c", "import numpy, matplotlib"],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest("/usr/bin/python3 lacks numpy or matplotlib (tools/install-deps plot)")
        if not PACKAGE_DIR:
            self.skipTest("the Python package, which the plot reads with, was not built "
                          "(tools/install-deps plot installs pybind11-dev and python3-dev)")
        os.mkdir(self.path("work"))
        os.mkdir(self.path("work", "pictures"))
        done = self.run_script("examples/run-sample.sh", "--plot", "pictures/sample.png",
                               cwd=self.path("work"))
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        picture = os.path.realpath(self.path("work", "pictures", "sample.png"))
        self.assertEqual(done.stdout.splitlines()[-4:-2],
                         ["drawing the sample's heights and its record with tools/plot",
                          f"the picture went to {picture}"])
        with open(picture, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(self.calls("dpkg-query"), install_deps_list("build", "plot"))
        self.assertRegex(self.calls("cmake")[1],
                         r"^--build --preset release -j [1-9][0-9]* --target quelbrandt quelbrandt_python$")


def snapshot(top):
    """Every path below top with its bytes (None for a folder)."""
    found = {}
    for folder, dirs, files in os.walk(top):
        for d in dirs:
            found[os.path.relpath(os.path.join(folder, d), top)] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                found[os.path.relpath(os.path.join(folder, name), top)] = f.read()
    return found


def first_record_payload(data):
    """The payload of the first record, its subrecords joined."""
    pieces, at = [], 0
    while True:
        word, = struct.unpack_from("<I", data, at)
        n = word & 0x7FFFFFFF
        pieces.append(data[at + 4:at + 4 + n])
        at += n + 8
        if not word & 0x80000000:
            return b"".join(pieces)


class FuzzScriptKeepsToItsOwnFolder(ScriptRun):

    def setUp(self):
        super().setUp()
        # A folder whose files bear the names the fuzzer's work uses.
        self.workdir = self.path("work")
        for name in ("run", "seeds", "findings/default", "build"):
            os.makedirs(os.path.join(self.workdir, name))
        for name in ("payload", "afl.log", "run/vurtopo.dat", "seeds/one_record",
                     "findings/default/fuzzer_stats", "notes.txt"):
            with open(os.path.join(self.workdir, name), "w") as f:
                f.write(f"the user's {name}\n")
        self.before = snapshot(self.workdir)

    def made_folders(self):
        return sorted(set(os.listdir(self.workdir)) - {p.split(os.sep)[0] for p in self.before})

    def assert_rest_untouched(self, made):
        after = {p: v for p, v in snapshot(self.workdir).items() if p.split(os.sep)[0] not in made}
        self.assertEqual(after, self.before)

    def test_works_in_a_folder_of_its_own(self):
        first = self.run_script("tools/fuzz", "1", self.workdir)
        second = self.run_script("tools/fuzz", "1", self.workdir)
        made = self.made_folders()
        self.assertEqual(len(made), 2)
        self.assert_rest_untouched(made)
        for done in (first, second):
            self.assertEqual((done.returncode, done.stderr), (0, ""))
        for name in made:
            self.assertRegex(name, r"^fuzz-\w{6}$")
            own = os.path.join(os.path.realpath(self.workdir), name)
            with self.subTest(folder=name):
                self.assertTrue(os.path.isfile(os.path.join(own, ".made-by-tools-fuzz")))
                self.assertTrue(f"findings: {own}/findings/default (crashes/, hangs/)\n"
                                in first.stdout + second.stdout)
        # The fuzzer got the seeds, its findings and the target's input and output in
        # the script's own folder.
        own = os.path.join(os.path.realpath(self.workdir), made[0])
        calls = [c for c in self.calls("afl-fuzz") if own in c]
        self.assertEqual(len(calls), 2)
        args = shlex.split(calls[0])
        self.assertEqual([args[args.index(o) + 1] for o in ("-i", "-o", "-f")],
                         [f"{own}/seeds", f"{own}/findings", f"{own}/run/vurtopo.dat"])
        self.assertEqual(calls[1], f"FOR092={own}/run/out.92")
        with open(os.path.join(SOURCE, "examples/vurtopo.dat"), "rb") as f:
            sample = f.read()
        for seed in ("one_record", "split_record", "split_with_empty_subrecord"):
            with open(os.path.join(own, "seeds", seed), "rb") as f:
                self.assertEqual(first_record_payload(f.read()), sample[4:-4], seed)

    def test_failures_are_one_line(self):
        cases = [
            # name, arguments, environment, status, line (<work>: the folder given, <own>: the one it made)
            ("crash_found", ["1", "<work>"], {"FAKE_CRASHES": "1"}, 1,
             "fuzz: crashes: 1, hangs: 0; the findings are in <own>/findings/default"),
            ("fuzzer_fails", ["1", "<work>"], {"FAKE_AFL_FAILS": "1"}, 3,
             "fuzz: afl-fuzz ended with status 1 and left no statistics; its log is <own>/afl.log"),
            ("package_missing", ["1", "<work>"], {"FAKE_UID": "1000", "FAKE_MISSING": "afl++"}, 3,
             "install-deps: missing: afl++; as root, run: "
             "apt-get install --no-install-recommends afl++"),
            ("minutes_not_a_number", ["ten", "<work>"], {}, 2,
             "fuzz: MINUTES must be a whole number, not 'ten'"),
            ("no_minutes", ["0", "<work>"], {}, 2, "fuzz: MINUTES must be at least 1"),
            ("missing_workdir", ["1", "<work>/nothing-here"], {}, 2,
             "fuzz: no folder '<work>/nothing-here' to work in"),
            ("too_many_arguments", ["1", "<work>", "more"], {}, 2,
             "fuzz: usage: tools/fuzz [MINUTES [WORKDIR]]"),
        ]
        for name, args, env, status, line in cases:
            with self.subTest(case=name):
                args = [a.replace("<work>", self.workdir) for a in args]
                done = self.run_script("tools/fuzz", *args, env=env)
                made = self.made_folders()
                own = os.path.join(os.path.realpath(self.workdir), made[-1]) if made else ""
                self.assert_one_line_failure(
                    done, status, line.replace("<own>", own).replace("<work>", self.workdir))
                self.assert_rest_untouched(made)
                if status == 2:
                    self.assertEqual(made, [], "a wrong command line made a folder")
                for m in made:
                    shutil.rmtree(os.path.join(self.workdir, m))


if __name__ == "__main__":
    try:
        unittest.main()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
