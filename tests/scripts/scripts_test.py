"""Tests of the scripts shipped beside quelbrandt: tools/install-deps, examples/run-sample.sh,
tools/fuzz and the command line of tools/check. Each test copies the scripts and the files
they need into a folder of its own and runs them there, with fake commands in place of the
package tools, CMake and the fuzzer, and a PATH that reaches no other package tool, so that
nothing outside the folder is touched. The fakes write down how they were called.

Usage: scripts_test.py SOURCE_DIR QUELBRANDT [unittest arguments]
"""

import os
import re
import shlex
import shutil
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
                 "seq", "sh", "sort", "stat", "tail", "timeout", "tr", "true", "uniq", "wc"]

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
    # where the build folder keeps it, one of quelbrandt_python a copy of the Python
    # package (FAKE_PYTHON_PACKAGE), and one of a fuzz target the fake fuzz target.
    "cmake": r'''
        echo "$*" >> "$FAKE_LOG/cmake"
        [ "$1" = --build ] || exit 0
        case $2 in --preset) dir=build/$3 ;; *) dir=$2 ;; esac
        mkdir -p "$dir/driver" && cp "$FAKE_QUELBRANDT" "$dir/driver/quelbrandt" || exit 1
        case " $* " in *" quelbrandt_python "*)
            mkdir -p "$dir/python" && cp -r "$FAKE_PYTHON_PACKAGE" "$dir/python/quelbrandt" ;;
        esac
        for t in records fields run writes; do
            case " $* " in *" quelbrandt_fuzz_$t "*)
                mkdir -p "$dir/fuzz" && cp "$(dirname "$0")/fake-fuzz-target" "$dir/fuzz/quelbrandt_fuzz_$t" ;;
            esac
        done
    ''',
    "clang": "exit 0",
    "clang++": "exit 0",
    "afl-clang-fast": "exit 0",
    "afl-clang-fast++": "exit 0",
    # A fuzz target. Under the fuzzer's own options it notes its call, where it runs and
    # its temporary folder, leaves a file there, prints the fuzzer's figures and makes
    # FAKE_CRASHES findings; given one input, it tells what that input shows, as the
    # real target does on a disagreement.
    "fake-fuzz-target": r'''
        case $1 in
            -fork=*) ;;
            *)
                [ -z "${__AFL_SHM_ID-}" ] || exit 0
                echo "records_fuzz: statement 1 of 1 (1 items, rest -1, file of 5 bytes): $(cat "$1")" >&2
                exit 134 ;;
        esac
        { echo "$*"; echo "cwd=$PWD TMPDIR=$TMPDIR"; } >> "$FAKE_LOG/fuzz-target"
        [ -z "${FAKE_FUZZER_FAILS-}" ] || { echo "INFO: cannot start" >&2; exit 1; }
        echo "a job's corpus" > "$TMPDIR/libFuzzerTemp.FuzzWithFork1.dir" || exit 1
        for a; do case $a in -artifact_prefix=*) prefix=${a#-artifact_prefix=} ;; esac; done
        echo "#200: cov: 40 ft: 50 corp: 7 exec/s 0 oom/timeout/crash: 0/0/0 time: 0s job: 1 dft_time: 0"
        n=${FAKE_CRASHES:-0}
        for k in $(seq 1 "$n"); do
            echo "stopped with 217 on unformatted read of unit 1 where 219 is due" > "${prefix}crash-$k"
        done
        echo "#12000: cov: 60 ft: 80 corp: 9 exec/s 200 oom/timeout/crash: 0/0/$n time: 30s job: 4 dft_time: 0"
        [ "$n" -eq 0 ] || exit 77
    ''',
    # Runs the target once on the first seed, as the fuzzer would (on its standard input),
    # and leaves statistics with FAKE_CRASHES crashes; FAKE_AFL_FAILS makes it fail before
    # it starts.
    "afl-fuzz": r'''
        # One write: the processes run side by side.
        printf '%s\ncwd=%s AFL_TMPDIR=%s TMPDIR=%s\n' "$*" "$PWD" "$AFL_TMPDIR" "$TMPDIR" >> "$FAKE_LOG/afl-fuzz"
        [ -z "${FAKE_AFL_FAILS-}" ] || { echo "[-] PROGRAM ABORT" >&2; exit 1; }
        while [ "$1" != -- ]; do
            case $1 in -i) seeds=$2; shift ;; -o) out=$2; shift ;; -M | -S) id=$2; shift ;; esac
            shift
        done
        shift
        first=$(ls "$seeds" | head -n 1)
        __AFL_SHM_ID=1 "$@" < "$seeds/$first" > /dev/null || exit 1
        mkdir -p "$out/$id/crashes" "$out/$id/hangs"
        for k in $(seq 1 "${FAKE_CRASHES:-0}"); do
            echo "stopped with 217 on unformatted read of unit 1 where 219 is due" \
                > "$out/$id/crashes/id:00000$k,sig:06,src:000000,time:${k}500,execs:10,op:havoc,rep:2"
        done
        printf 'run_time          : 60\nexecs_done        : 6000\nexecs_per_sec     : 100.00\n' > "$out/$id/fuzzer_stats"
        printf 'edges_found       : 30\ntotal_edges       : 400\n' >> "$out/$id/fuzzer_stats"
        printf 'saved_crashes     : %s\nsaved_hangs       : 0\n' "${FAKE_CRASHES:-0}" >> "$out/$id/fuzzer_stats"
    ''',
}

SCRIPTS = ["tools/install-deps", "tools/fuzz", "tools/plot", "tools/check", "examples/run-sample.sh",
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
        shutil.copytree(os.path.join(SOURCE, "fuzz/corpus"), os.path.join(self.tree, "fuzz/corpus"))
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
        groups = "build clang tests cross plot xarray format fuzz"
        for args, line in (
                ([], f"install-deps: usage: tools/install-deps [--list] GROUP... (groups: {groups})"),
                (["build", "everything"], f"install-deps: no group 'everything' (groups: {groups})"),
                (["--frob"], f"install-deps: usage: tools/install-deps [--list] GROUP... (groups: {groups})")):
            with self.subTest(args=args):
                done = self.run_script("tools/install-deps", *args)
                self.assert_one_line_failure(done, 2, line)
                self.assertEqual(self.calls("dpkg-query"), [])


class CheckScriptTakesNoArguments(ScriptRun):

    USAGE = "usage: tools/check (no arguments: it runs the format check and every build's tests)"

    def test_wrong_command_lines_run_nothing(self):
        for args in (["--frob"], ["ci"], ["--help", "ci"]):
            with self.subTest(args=args):
                done = self.run_script("tools/check", *args)
                self.assert_one_line_failure(done, 2, "check: " + self.USAGE)
                self.assertEqual((self.calls("apt-get"), self.calls("cmake"), os.listdir(self.tmp)), ([], [], []))

    def test_help_is_the_usage_line(self):
        done = self.run_script("tools/check", "--help")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, self.USAGE + "\n", ""))
        self.assertEqual(os.listdir(self.tmp), [])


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


class FuzzScriptKeepsToItsOwnFolder(ScriptRun):
    """tools/fuzz with fake compilers, CMake, fuzz targets and AFL++; AFL_TMPDIR names a
    folder of the test's own as the memory for the files of each execution."""

    def setUp(self):
        super().setUp()
        # A folder whose files bear the names the fuzzer's work uses.
        self.workdir = self.path("work")
        for name in ("run", "seeds", "findings/main", "build", "corpus"):
            os.makedirs(os.path.join(self.workdir, name))
        for name in ("afl.log", "fuzzer.log", "run/vurtopo.dat", "seeds/one_record",
                     "findings/main/fuzzer_stats", "notes.txt"):
            with open(os.path.join(self.workdir, name), "w") as f:
                f.write(f"the user's {name}\n")
        self.memory = self.path("memory")
        os.mkdir(self.memory)
        with open(os.path.join(self.memory, "someone-else's"), "w") as f:
            f.write("not the fuzzer's\n")
        self.before = snapshot(self.workdir)

    def fuzz(self, *args, env=None):
        return self.run_script("tools/fuzz", *args, env={"AFL_TMPDIR": self.memory, **(env or {})})

    def forget_runs(self, made, log=False):
        """Removes the folders the runs made and, with log, what the fakes wrote down, for the next case."""
        for m in made:
            shutil.rmtree(os.path.join(self.workdir, m))
        if log:
            shutil.rmtree(self.log)
            os.mkdir(self.log)

    def made_folders(self):
        return sorted(set(os.listdir(self.workdir)) - {p.split(os.sep)[0] for p in self.before})

    def assert_rest_untouched(self, made):
        after = {p: v for p, v in snapshot(self.workdir).items() if p.split(os.sep)[0] not in made}
        self.assertEqual(after, self.before)
        self.assertEqual(os.listdir(self.memory), ["someone-else's"], "the files in memory were left")

    def own(self, name):
        return os.path.join(os.path.realpath(self.workdir), name)

    def hot_folder(self, line):
        """The folder in memory that a fuzzer's call line or environment names."""
        found = re.search(re.escape(os.path.realpath(self.memory)) + r"/quelbrandt-fuzz-\w{6}", line)
        self.assertIsNotNone(found, f"nothing in memory in: {line}")
        return found.group(0)

    def test_works_in_a_folder_of_its_own(self):
        cases = [
            # arguments before MINUTES, the fuzzer it calls
            ([], "fuzz-target"),
            (["--target", "fields", "--engine", "afl"], "afl-fuzz"),
            (["--target", "run"], "fuzz-target"),
            (["--target", "writes", "--engine", "afl"], "afl-fuzz"),
        ]
        for options, fuzzer in cases:
            with self.subTest(options=options):
                first = self.fuzz(*options, "1", self.workdir)
                second = self.fuzz(*options, "1", self.workdir)
                made = self.made_folders()
                self.assertEqual(len(made), 2)
                for done in (first, second):
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertIn(done.stdout.splitlines()[-1],
                                  [f"findings: none in {self.own(m)}/findings" for m in made])
                self.assert_rest_untouched(made)
                for name in made:
                    self.assertRegex(name, r"^fuzz-\w{6}$")
                    self.assertTrue(os.path.isfile(os.path.join(self.own(name), ".made-by-tools-fuzz")))
                own = self.own(made[0])
                calls = self.calls(fuzzer)
                # The main process's call: with several fuzzer processes, the secondaries' calls
                # may be logged first.
                at = next(k for k, c in enumerate(calls)
                          if own in c and (fuzzer == "fuzz-target" or "-M" in shlex.split(c)))
                args, where = shlex.split(calls[at]), calls[at + 1]
                hot = self.hot_folder(where)
                # The seeds a copy of the sources' own.
                target = options[1] if options else "records"
                self.assertEqual(snapshot(os.path.join(own, "seeds")),
                                 snapshot(os.path.join(SOURCE, "fuzz/corpus", target)))
                if fuzzer == "fuzz-target":
                    # libFuzzer: the corpus and the findings in the folder, its temporary
                    # files in memory.
                    self.assertEqual(args[-2:], [f"{own}/corpus", f"{own}/seeds"])
                    self.assertIn(f"-artifact_prefix={own}/findings/", args)
                    self.assertEqual(where, f"cwd={hot} TMPDIR={hot}")
                else:
                    # AFL++: each process's files in a folder in memory of its own.
                    self.assertEqual([args[args.index(o) + 1] for o in ("-i", "-o")],
                                     [f"{own}/seeds", f"{own}/findings"])
                    self.assertEqual(where, f"cwd={hot}/main AFL_TMPDIR={hot}/main TMPDIR={hot}/main")
                self.forget_runs(made, log=True)

    def test_works_outside_the_checkout_without_a_workdir(self):
        tree = snapshot(self.tree)
        done = self.fuzz("1")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        made = os.listdir(self.tmp)
        self.assertEqual(len(made), 1)
        self.assertRegex(made[0], r"^fuzz-\w{6}$")
        own = os.path.join(os.path.realpath(self.tmp), made[0])
        self.assertTrue(os.path.isfile(os.path.join(own, ".made-by-tools-fuzz")))
        lines = done.stdout.splitlines()
        self.assertTrue(lines[0].startswith(f"working in {own}, "), lines[0])
        self.assertEqual(lines[-1], f"findings: none in {own}/findings")
        self.assertEqual(snapshot(self.tree), tree, "the run wrote inside the checkout")
        self.assertEqual(os.listdir(self.memory), ["someone-else's"], "the files in memory were left")

    def test_build_jobs_and_fuzzer_processes(self):
        processors = int(subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout)
        share = str(max(1, processors // 2))
        cases = [
            # options, build jobs, the fuzzer's calls: libFuzzer's fork count or AFL++'s roles
            (["--jobs", "3", "--fuzzers", "2"], "3", ["-fork=2"]),
            ([], share, [f"-fork={share}"]),
            (["--engine", "afl", "--fuzzers", "3", "--jobs", "1"], "1",
             ["-M main", "-S secondary2", "-S secondary3"]),
        ]
        for options, jobs, fuzzers in cases:
            with self.subTest(options=options):
                done = self.fuzz(*options, "1", self.workdir)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                build = [c for c in self.calls("cmake") if c.startswith("--build ")]
                self.assertEqual(len(build), 1)
                self.assertTrue(build[0].endswith(f" -j {jobs}"), build[0])
                if "afl" in options:
                    calls = self.calls("afl-fuzz")[0::2]
                    self.assertEqual(sorted(" ".join(shlex.split(c)[:2]) for c in calls), fuzzers)
                    # A folder in memory, a working folder and statistics for each process.
                    places = self.calls("afl-fuzz")[1::2]
                    self.assertEqual(len(set(places)), len(fuzzers))
                    self.assertIn("executions: 18000 (300 a second, all processes together)",
                                  done.stdout.splitlines())
                else:
                    calls = self.calls("fuzz-target")[0::2]
                    self.assertEqual([shlex.split(c)[0] for c in calls], fuzzers)
                    self.assertIn("executions: 12000 in 30 s (400 a second)", done.stdout.splitlines())
                self.forget_runs(self.made_folders(), log=True)

    def test_findings_are_named_with_what_they_show(self):
        cases = [
            # options, the findings folder below the one made, the first finding's time
            ([], "findings", "30"),
            (["--engine", "afl", "--fuzzers", "2"], "findings", "1"),
        ]
        for options, where, first in cases:
            with self.subTest(options=options):
                done = self.fuzz(*options, "1", self.workdir, env={"FAKE_CRASHES": "2"})
                made = self.made_folders()
                findings = os.path.join(self.own(made[-1]), where)
                count = 2 if "afl" not in options else 4
                self.assert_one_line_failure(done, 1, f"fuzz: {count} findings; they are in {findings}")
                self.assertEqual(done.stdout.splitlines()[-2:],
                                 [f"findings: {count} in {findings}, the first after {first} s",
                                  f"  {count} x stopped with 217 on unformatted read of unit 1 where 219 is due"])
                self.assert_rest_untouched(made)
                self.forget_runs(made)

    def test_failures_are_one_line(self):
        usage = ("fuzz: usage: tools/fuzz [--target records|fields|run|writes] [--engine libfuzzer|afl] "
                 "[--jobs N] [--fuzzers N] [MINUTES [WORKDIR]]")
        cases = [
            # name, arguments, environment, status, line (<work>: the folder given, <own>: the one it made)
            ("one_finding", ["--target", "run", "--fuzzers", "1", "1", "<work>"], {"FAKE_CRASHES": "1"},
             1, "fuzz: 1 finding; it is in <own>/findings"),
            ("afl_fails", ["--target", "run", "--engine", "afl", "1", "<work>"], {"FAKE_AFL_FAILS": "1"}, 3,
             "fuzz: afl-fuzz (main) ended with status 1 and left no statistics; its log is <own>/afl-main.log"),
            ("libfuzzer_fails", ["1", "<work>"], {"FAKE_FUZZER_FAILS": "1"}, 3,
             "fuzz: libFuzzer ended with status 1 before it fuzzed; its log is <own>/fuzzer.log"),
            ("package_missing", ["1", "<work>"], {"FAKE_UID": "1000", "FAKE_MISSING": "afl++"}, 3,
             "install-deps: missing: afl++; as root, run: "
             "apt-get install --no-install-recommends afl++"),
            ("minutes_not_a_number", ["ten", "<work>"], {}, 2,
             "fuzz: MINUTES must be a whole number, not 'ten'"),
            ("no_minutes", ["0", "<work>"], {}, 2, "fuzz: MINUTES must be at least 1"),
            ("missing_workdir", ["1", "<work>/nothing-here"], {}, 2,
             "fuzz: no folder '<work>/nothing-here' to work in"),
            ("missing_temporary_folder", ["1"], {"TMPDIR": "<work>/no-tmp"}, 2,
             "fuzz: no folder '<work>/no-tmp' to work in"),
            ("missing_memory", ["1", "<work>"], {"AFL_TMPDIR": "<work>/no-memory"}, 2,
             "fuzz: AFL_TMPDIR names no folder: '<work>/no-memory'"),
            ("too_many_arguments", ["1", "<work>", "more"], {}, 2, usage),
            ("unknown_option", ["--frob", "1"], {}, 2, usage),
            ("option_without_value", ["--jobs"], {}, 2, usage),
            ("unknown_target", ["--target", "all"], {}, 2,
             "fuzz: no target 'all' (targets: records fields run writes)"),
            ("unknown_engine", ["--engine", "honggfuzz"], {}, 2,
             "fuzz: no engine 'honggfuzz' (engines: libfuzzer afl)"),
            ("jobs_not_a_number", ["--jobs", "many"], {}, 2, "fuzz: --jobs must be a whole number, not 'many'"),
            ("no_fuzzers", ["--fuzzers", "0"], {}, 2, "fuzz: --fuzzers must be at least 1"),
        ]
        for name, args, env, status, line in cases:
            with self.subTest(case=name):
                args = [a.replace("<work>", self.workdir) for a in args]
                env = {k: v.replace("<work>", self.workdir) for k, v in env.items()}
                done = self.fuzz(*args, env=env)
                made = self.made_folders()
                own = self.own(made[-1]) if made else ""
                self.assert_one_line_failure(
                    done, status, line.replace("<own>", own).replace("<work>", self.workdir))
                self.assert_rest_untouched(made)
                if status == 2:
                    self.assertEqual(made, [], "a wrong command line made a folder")
                self.forget_runs(made)


if __name__ == "__main__":
    try:
        unittest.main()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
