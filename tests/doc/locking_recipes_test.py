"""The documents' recipes for reading fort.92 under its lock and for moving it away, run as
a user runs them, beside runs of the real binary that write the same file: every copy that
a recipe makes with status 0 is one whole record that a run wrote.

The recipes are taken from the documents as they stand (doc_code.py): every shell command
that runs flock and makes saved.92, every Python snippet that locks fort.92, and the C
reader. Each run of a recipe makes a copy of its own: saved.92 in a command becomes a name
of the run's own, and the field that a snippet or the C reader reads is written out after
it. Shell commands run under bash and under sh in turn.

The runs write two inputs' records, from folders of their own through FOR092, so that a
copy made of two records shows too. Under strace (when given), each run is held for a
moment before its lock and before its write, so that the moments a loaded machine opens by
chance (a file made and not yet locked, a record being written) come in every round.

Usage: locking_recipes_test.py SOURCE_DIR QUELBRANDT CC [STRACE] [unittest arguments]
"""

import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE, QUELBRANDT, CC = (os.path.abspath(a) if a else a for a in sys.argv[1:4])
STRACE = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] else None
del sys.argv[1:5]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import doc_code  # noqa: E402

if not shutil.which("flock", path="/usr/bin:/bin"):
    print("skipped: flock(1), which the recipes run, is missing (Debian: util-linux)")
    sys.exit(77)

SCRATCH = tempfile.mkdtemp(prefix="locking-recipes-")
RECORD_BYTES = 127844
ROUNDS = 30
WRITERS = 4
RUNS_OF_EACH_RECIPE = 2
# Long enough that a recipe started meanwhile is over before the run takes its lock; the
# run is killed once the recipe is done.
HELD_BEFORE_THE_LOCK_US = 30_000_000
# A reader that locks a file by its name and lets its command open the name again.
REOPENS_THE_NAME = "flock -s fort.92 cp fort.92 saved.92\n"
C_MAIN = r"""
#include <stdio.h>
extern float field[159][201];
int read_fort92(const char *path);
int main(int argc, char **argv) {
    FILE *out;
    if (argc != 2 || read_fort92("fort.92") != 0) return 1;
    out = fopen(argv[1], "wb");
    return !(out && fwrite(field, sizeof field, 1, out) == 1 && fclose(out) == 0);
}
"""


class Recipe:
    """One recipe, the places that show it, and how a run of it is started."""

    def __init__(self, language, text, places):
        self.language, self.text, self.places = language, text, places
        self.runs = self.whole = self.refused = 0

    def __str__(self):
        return ", ".join(self.places)

    def gives_a_record(self):
        """Whether its copy is the whole file (shell), or the field alone."""
        return self.language == "sh"

    def start(self, out, turn, cwd, env):
        if self.language == "sh":
            command = [("/bin/bash", "/bin/sh")[turn % 2], "-c", self.text.replace("saved.92", out)]
        elif self.language == "python":
            command = [sys.executable, "-c",
                       self.text + f"\nimport numpy\nnumpy.asarray(field, dtype='<f4').tofile({out!r})\n"]
        else:
            command = [C_READER, out]
        return subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def documented_recipes():
    found = {}
    for code in doc_code.all_code(SOURCE):
        wanted = {"sh": "flock" in code.text and "saved.92" in code.text,
                  "python": "flock" in code.text and "fort.92" in code.text,
                  "c": "flock" in code.text}.get(code.language, False)
        if wanted:
            found.setdefault((code.language, code.text), []).append(code.where)
    return [Recipe(language, text, places) for (language, text), places in found.items()]


def numpy_is_there():
    return subprocess.run([sys.executable, "-c", "import numpy"], capture_output=True).returncode == 0


def build_c_reader(code):
    folder = os.path.join(SCRATCH, "c-reader")
    os.mkdir(folder)
    for name, text in (("reader.c", code), ("main.c", C_MAIN)):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    exe = os.path.join(folder, "reader")
    done = subprocess.run([CC, "-O2", "-o", exe, os.path.join(folder, "reader.c"),
                           os.path.join(folder, "main.c")], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"the C reader does not build:\n{done.stderr}")
    return exe


RECIPES = documented_recipes()
SKIPPED = []
if not numpy_is_there():
    SKIPPED.append(f"the Python recipes: {sys.executable} has no numpy (tools/install-deps tests installs it)")
    RECIPES = [r for r in RECIPES if r.language != "python"]
C_READER = None
C_RECIPES = [r for r in RECIPES if r.language == "c"]
if C_RECIPES:
    C_READER = build_c_reader(C_RECIPES[0].text)
    if len(C_RECIPES) > 1:
        raise SystemExit(f"more than one C reader: {', '.join(map(str, C_RECIPES))}")


def tool_env(**more):
    """The runs' environment: nothing of the caller's but the sanitizers' settings."""
    env = {k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}
    return {**env, "PATH": "/usr/bin:/bin", **more}


def record_of_heights(heights):
    payload = struct.pack(f"<{len(heights)}f", *heights) + bytes(4 * len(heights))
    length = struct.pack("<I", len(payload))
    return length + payload + length


class Files:
    """Two inputs, the record the tool writes for each, and a folder where runs and recipes
    meet on one fort.92."""

    def __init__(self, root):
        self.root = root
        with open(os.path.join(SOURCE, "examples/vurtopo.dat"), "rb") as f:
            sample = f.read()
        heights = list(struct.unpack("<16059f", sample[4:4 + 16059 * 4]))
        heights[:101] = [1000.0 + k for k in range(101)]
        self.inputs = []
        self.records = []
        for k, data in enumerate((sample, record_of_heights(heights))):
            folder = os.path.join(root, f"input-{k}")
            os.mkdir(folder)
            with open(os.path.join(folder, "vurtopo.dat"), "wb") as f:
                f.write(data)
            self.inputs.append(folder)
            done = subprocess.run([QUELBRANDT], cwd=folder, env=tool_env(),
                                  stdin=subprocess.DEVNULL, capture_output=True)
            assert done.returncode == 0, done.stderr
            with open(os.path.join(folder, "fort.92"), "rb") as f:
                self.records.append(f.read())
            os.remove(os.path.join(folder, "fort.92"))
        assert self.records[0] != self.records[1] and all(len(r) == RECORD_BYTES for r in self.records)
        self.shared = os.path.join(root, "shared")
        os.mkdir(self.shared)
        self.output = os.path.join(self.shared, "fort.92")
        self.copies = 0
        self.runs = 0

    def whole(self, recipe, data):
        """Whether a copy is one of the runs' records (its field, for a reader of fields)."""
        if recipe.gives_a_record():
            return data in self.records
        return data in [r[4:-4] for r in self.records]

    def next_copy(self):
        self.copies += 1
        return f"copy-{self.copies}.92"

    def writer(self, k, before_lock_us=0, before_write_us=0):
        """A run of the tool on input k into the shared fort.92, held under strace for the
        times given (microseconds) on its way into its lock and into its write."""
        self.runs += 1
        command = [QUELBRANDT]
        if STRACE and (before_lock_us or before_write_us):
            command = [STRACE, "-qq", "-o", os.path.join(self.inputs[k], f"strace-{self.runs}.log"),
                       "-e", "trace=flock,writev"]
            if before_lock_us:
                command += ["-e", f"inject=flock:delay_enter={before_lock_us}"]
            if before_write_us:
                command += ["-e", f"inject=writev:delay_enter={before_write_us}"]
            command.append(QUELBRANDT)
        return subprocess.Popen(command, cwd=self.inputs[k], env=tool_env(FOR092=self.output),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)


def recipe_env():
    return {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "HOME": SCRATCH}


def finish(process, what):
    """Waits for a run or a recipe: its status and standard error."""
    try:
        _, err = process.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise AssertionError(f"a {what} never ended") from None
    return process.returncode, err


class LockingRecipes(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for reason in SKIPPED:
            print(f"note: left out {reason}")

    def setUp(self):
        self.files = Files(tempfile.mkdtemp(dir=SCRATCH))
        self.addCleanup(shutil.rmtree, self.files.root)

    def run_recipe(self, recipe, turn=0):
        """Runs a recipe to its end: its status and its copy (None when it made none)."""
        out = self.files.next_copy()
        status, err = finish(recipe.start(out, turn, self.files.shared, recipe_env()), "recipe")
        return status, self.take_copy(out), err

    def take_copy(self, out):
        path = os.path.join(self.files.shared, out)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        return data

    def write_whole_record(self):
        status, err = finish(self.files.writer(0), "run")
        self.assertEqual(status, 0, err)

    def test_found_in_the_documents(self):
        languages = sorted({r.language for r in RECIPES})
        self.assertIn("sh", languages, "the documents show no shell recipe with flock")
        for recipe in RECIPES:
            print(f"recipe ({recipe.language}) in {recipe}:\n{recipe.text}")

    def test_each_copies_a_whole_record(self):
        for turn, recipe in enumerate(RECIPES):
            with self.subTest(recipe=str(recipe)):
                self.write_whole_record()
                status, copy, err = self.run_recipe(recipe, turn)
                self.assertEqual(status, 0, err)
                self.assertTrue(copy is not None and self.files.whole(recipe, copy), "no whole copy")

    def test_a_file_made_and_not_yet_locked_gives_status_1(self):
        if not STRACE:
            self.skipTest("strace is missing: no run can be held before its lock (Debian: strace)")
        control = Recipe("sh", REOPENS_THE_NAME, ["a reader that reopens the name"])
        for turn, recipe in enumerate(RECIPES + [control]):
            with self.subTest(recipe=str(recipe)):
                if os.path.exists(self.files.output):
                    os.remove(self.files.output)
                run = self.files.writer(0, before_lock_us=HELD_BEFORE_THE_LOCK_US)
                try:
                    while not os.path.exists(self.files.output) and run.poll() is None:
                        time.sleep(0.01)
                    self.assertIsNone(run.poll(), "the run ended before it was held")
                    status, copy, err = self.run_recipe(recipe, turn)
                finally:
                    os.killpg(run.pid, signal.SIGKILL)
                    run.communicate()
                if recipe is control:
                    # The harness sees what the recipes must not give.
                    self.assertEqual(status, 0, err)
                    self.assertFalse(self.files.whole(recipe, copy))
                else:
                    self.assertNotEqual(status, 0, f"status 0 with a copy of {len(copy or b'')} bytes")

    def test_no_torn_copy_beside_runs_and_movers(self):
        rng = random.Random(92)
        torn = []
        for round_ in range(ROUNDS):
            if round_ % 2 == 0 and os.path.exists(self.files.output):
                os.remove(self.files.output)
            starts = []
            for w in range(WRITERS):
                delays = {"before_lock_us": rng.choice((0, 2000, 20000)),
                          "before_write_us": rng.choice((0, 5000))}
                starts.append((rng.uniform(0, 0.03), "run", w % 2, delays))
            for recipe in RECIPES:
                for k in range(RUNS_OF_EACH_RECIPE):
                    starts.append((rng.uniform(0, 0.05), "recipe", recipe, k))
            starts.sort(key=lambda s: s[0])
            began = time.monotonic()
            running = []
            for at, kind, what, how in starts:
                time.sleep(max(0.0, began + at - time.monotonic()))
                if kind == "run":
                    running.append(("run", None, None, self.files.writer(what, **how)))
                else:
                    out = self.files.next_copy()
                    running.append(("recipe", what, out, what.start(out, round_ + how, self.files.shared,
                                                                    recipe_env())))
            ended = [(kind, recipe, out, finish(process, kind)) for kind, recipe, out, process in running]
            for kind, recipe, out, (status, err) in ended:
                if kind == "run":
                    self.assertEqual(status, 0, err)
                    continue
                copy = self.take_copy(out)
                recipe.runs += 1
                if status != 0:
                    recipe.refused += 1
                elif copy is not None and self.files.whole(recipe, copy):
                    recipe.whole += 1
                else:
                    torn.append(f"round {round_ + 1}: {recipe}: status 0 and "
                                + ("no copy" if copy is None else f"a copy of {len(copy)} bytes that is no record"))
        for recipe in RECIPES:
            print(f"{recipe}: {recipe.runs} runs, {recipe.whole} whole copies, {recipe.refused} with status 1")
        if torn:
            self.fail(f"{len(torn)} copies with status 0 are no whole record:\n" + "\n".join(torn))
        for recipe in RECIPES:
            self.assertGreater(recipe.whole, 0, f"{recipe} never made a whole copy")
        if os.path.exists(self.files.output):
            with open(self.files.output, "rb") as f:
                self.assertIn(f.read(), self.files.records)


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(SCRATCH)
