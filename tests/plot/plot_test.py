"""Tests of tools/plot: its loaders read exactly the values of the files, with the
quelbrandt Python package and nothing else, a record split into subrecords reads as one
piece, damaged files fail plainly, and the picture is a PNG of the size the tool promises,
drawn without a display.

Usage: plot_test.py TOOL SAMPLE QUELBRANDT [unittest arguments]
"""

import errno
import fcntl
import importlib.machinery
import json
import os
import re
import shutil
import site
import stat
import struct
import subprocess
import sys
import tempfile
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from lock_requests import wait_for_shared_lock_request  # noqa: E402

SKIP = 77

TOOL, SAMPLE, QUELBRANDT = sys.argv[1:4]
del sys.argv[1:4]

# Everything the test and its children write goes below one temporary directory,
# matplotlib's cache included.
SCRATCH = tempfile.mkdtemp(prefix="plot-test-")
os.environ["MPLCONFIGDIR"] = os.path.join(SCRATCH, "mplconfig")
sys.dont_write_bytecode = True

try:
    import matplotlib  # noqa: F401
    import numpy as np
except ImportError as e:
    print(f"skipped: {sys.executable} lacks numpy or matplotlib ({e}); "
          "tools/install-deps plot installs python3-numpy and python3-matplotlib")
    shutil.rmtree(SCRATCH)
    sys.exit(SKIP)

# The package that the plot reads with, as the build made it (PYTHONPATH names its folder).
PACKAGE_DIR = os.environ.get("QUELBRANDT_PACKAGE_DIR")
try:
    if not PACKAGE_DIR:
        raise ImportError("this build has no Python package")
    import quelbrandt
    found = os.path.dirname(os.path.realpath(quelbrandt.__file__))
    if found != os.path.realpath(PACKAGE_DIR):
        raise ImportError(f"{found} is not the build's own package, {PACKAGE_DIR}")
except ImportError as e:
    print(f"skipped: the quelbrandt Python package, which the plot reads with, was not built ({e}); "
          "tools/install-deps tests installs pybind11-dev and python3-dev")
    shutil.rmtree(SCRATCH)
    sys.exit(SKIP)

IM, JM, IMH = 201, 159, 101
SPVAL_BITS = 0x497423F0     # 999999.0f
INPUT_PAYLOAD_BYTES = 2 * IMH * JM * 4
OUTPUT_PAYLOAD_BYTES = IM * JM * 4


def load_tool():
    # The tool has no .py ending, so it is loaded by its path.
    loader = importlib.machinery.SourceFileLoader("plot_tool", TOOL)
    module = types.ModuleType(loader.name)
    module.__file__ = TOOL
    loader.exec_module(module)
    return module


plot = load_tool()


def word(n, more=False):
    return struct.pack("<I", n | (0x80000000 if more else 0))


def record(payload, cuts=(), trailing=None):
    """Frames payload as one record, split into subrecords at the given offsets; the
    continuation bits go where a writer puts them (leading word: more follows; trailing
    word: continues an earlier one). trailing, when given, replaces every trailing word."""
    bounds = [0, *cuts, len(payload)]
    out = b""
    for k in range(len(bounds) - 1):
        piece = payload[bounds[k]:bounds[k + 1]]
        last, first = k == len(bounds) - 2, k == 0
        tail = trailing if trailing is not None else word(len(piece), more=not first)
        out += word(len(piece), more=not last) + piece + tail
    return out


def bits(value):
    """The bit pattern of a single-precision value: compares NaN and -0.0 exactly."""
    return struct.unpack("<I", struct.pack("<f", value))[0]


def h_point_i(k, j):
    """Where the k-th compact value of row j lies in the full row (None: nowhere)."""
    i = 2 * k - 1 if j % 2 == 1 else 2 * k
    return i if i <= IM else None


class Scratch(unittest.TestCase):
    """Gives each test its own directory below the run's temporary directory."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=SCRATCH)
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def run_quelbrandt(self):
        shutil.copyfile(SAMPLE, self.path("vurtopo.dat"))
        env = {k: v for k, v in os.environ.items() if k not in ("FOR092", "LANG")}
        done = subprocess.run([QUELBRANDT], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return self.path("fort.92")

    def run_tool(self, *args, env=None, command=None):
        base = {k: v for k, v in os.environ.items() if k != "FOR092"}
        return subprocess.run((command or [sys.executable, TOOL]) + list(args), cwd=self.dir,
                              env={**base, **(env or {})}, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)


class LoadersReadTheFiles(Scratch):

    def setUp(self):
        super().setUp()
        with open(SAMPLE, "rb") as f:
            self.sample = f.read()

    def test_heights_are_the_bytes_at_their_places(self):
        heights, h_point, _, _ = plot.load_heights(SAMPLE)
        expected_h = np.zeros((JM, IM), dtype=bool)
        for j in range(1, JM + 1):
            for k in range(1, IMH + 1):
                i = h_point_i(k, j)
                if i is None:
                    continue
                value, = struct.unpack_from("<f", self.sample, 4 + 4 * ((k - 1) + IMH * (j - 1)))
                expected_h[j - 1, i - 1] = True
                self.assertEqual(bits(heights[j - 1, i - 1]), bits(value), f"H point ({i}, {j})")
        np.testing.assert_array_equal(h_point, expected_h)
        self.assertTrue(np.isnan(heights[~expected_h]).all(), "V points hold no height")

    def test_missing_heights_land_where_the_sample_put_them(self):
        _, _, missing, off_grid = plot.load_heights(SAMPLE)
        # The sample's holes, as (k, j) of the compact storage: (60, 40), (61, 40),
        # (75, 101), (30, 150), (88, 17); even rows put k at i = 2k, odd rows at 2k - 1.
        expected = {(120, 40), (122, 40), (149, 101), (60, 150), (175, 17)}
        found = {(i + 1, j + 1) for j, i in zip(*np.nonzero(missing))}
        self.assertEqual(found, expected)
        self.assertEqual(off_grid, 0)

    def test_last_value_of_an_even_row_has_no_place(self):
        payload = bytearray(self.sample[4:4 + INPUT_PAYLOAD_BYTES])
        j = 10  # an even row
        struct.pack_into("<I", payload, 4 * (IMH - 1 + IMH * (j - 1)), SPVAL_BITS)
        heights, _, missing, off_grid = plot.load_heights(self.write("v.dat", record(bytes(payload))))
        reference, _, _, _ = plot.load_heights(SAMPLE)
        self.assertEqual(off_grid, 1)
        self.assertEqual(int(missing.sum()), 5)
        self.assertEqual(heights.tobytes(), reference.tobytes())

    def test_output_is_the_bytes_of_the_binary_s_fort92(self):
        path = self.run_quelbrandt()
        with open(path, "rb") as f:
            data = f.read()
        field = plot.load_output(path)
        self.assertEqual(field.shape, (JM, IM))
        for j in range(1, JM + 1):
            for i in range(1, IM + 1):
                value, = struct.unpack_from("<f", data, 4 + 4 * ((i - 1) + IM * (j - 1)))
                self.assertEqual(bits(field[j - 1, i - 1]), bits(value), f"point ({i}, {j})")
        # The sample's sea lies along the west edge; its ranges stand well above it.
        self.assertTrue(plot.sea_of(field)[:, 0].all())
        self.assertGreater(field.max(), 1000.0)

    def test_sea_is_both_zeros_and_nothing_else(self):
        values = [0.0, -0.0, 1.401298464324817e-45, -1.401298464324817e-45, 1.0, float("nan")]
        payload = struct.pack(f"<{len(values)}f", *values) + bytes(OUTPUT_PAYLOAD_BYTES
                                                                  - 4 * len(values))
        field = plot.load_output(self.write("f.92", record(payload)))
        self.assertEqual(plot.sea_of(field).ravel()[:len(values)].tolist(),
                         [True, True, False, False, False, False])


class SplitRecordsReadAsOnePiece(Scratch):

    CASES = [
        # name, cuts of the payload into subrecords
        ("two_subrecords", (100000,)),
        ("cut_inside_a_value", (1, 64237)),
        ("empty_middle_subrecord", (64236, 64236)),
        ("five_subrecords", (10, 20000, 64236, 128000)),
    ]

    def check(self, loader, payload, reference):
        for name, cuts in self.CASES:
            for trailing in (None, b"\xde\xad\xbe\xef"):
                with self.subTest(case=name, trailing_word=trailing):
                    # A second record of another size follows and is not read.
                    data = record(payload, cuts, trailing) + record(b"\x01" * 12)
                    got = loader(self.write(f"{name}.rec", data))
                    for a, b in zip(got if isinstance(got, tuple) else (got,), reference):
                        self.assertEqual(np.asarray(a).tobytes(), np.asarray(b).tobytes())

    def test_heights(self):
        with open(SAMPLE, "rb") as f:
            payload = f.read()[4:4 + INPUT_PAYLOAD_BYTES]
        self.check(plot.load_heights, payload, plot.load_heights(SAMPLE))

    def test_output(self):
        path = self.run_quelbrandt()
        with open(path, "rb") as f:
            payload = f.read()[4:4 + OUTPUT_PAYLOAD_BYTES]
        self.check(plot.load_output, payload, (plot.load_output(path),))


class DamagedFilesFailPlainly(Scratch):

    def test_read_failures(self):
        with open(SAMPLE, "rb") as f:
            sample = f.read()
        good_output = record(bytes(OUTPUT_PAYLOAD_BYTES))
        n = INPUT_PAYLOAD_BYTES
        enoent, eisdir = os.strerror(errno.ENOENT), os.strerror(errno.EISDIR)
        past_the_end = "vurtopo.dat: cannot read record 1: attempt to read past end of file"
        cases = [
            # name, vurtopo.dat bytes (None: absent, "dir": a directory), fort.92 bytes, message
            ("heights_absent", None, good_output,
             f"vurtopo.dat: cannot read: {enoent}"),
            ("heights_a_directory", "dir", good_output,
             f"vurtopo.dat: cannot read: {eisdir}"),
            ("heights_empty", b"", good_output, past_the_end),
            ("heights_end_inside_the_length_word", b"\x58\xf6", good_output, past_the_end),
            ("heights_truncated_payload", sample[:1004], good_output, past_the_end),
            ("heights_without_trailing_word", sample[:len(sample) - 2], good_output, past_the_end),
            ("heights_continued_past_the_end", word(8, more=True) + bytes(8) + word(8), good_output,
             past_the_end),
            ("heights_record_too_short", record(sample[4:4 + n - 4]), good_output,
             f"vurtopo.dat: first record holds fewer than the {n} bytes of two 101 x 159 fields"),
            ("output_absent", sample, None,
             f"fort.92: cannot read: {enoent}"),
            ("output_record_too_long", sample, record(bytes(OUTPUT_PAYLOAD_BYTES + 4)),
             "fort.92: first record holds more than the 127836 bytes of a 201 x 159 field"),
            ("output_holds_input_heights", sample, sample,
             "fort.92: first record holds more than the 127836 bytes of a 201 x 159 field"),
            ("output_too_short", sample, record(bytes(OUTPUT_PAYLOAD_BYTES - 4)),
             "fort.92: first record holds fewer than the 127836 bytes of a 201 x 159 field"),
        ]
        for name, heights, output, message in cases:
            with self.subTest(case=name):
                for f in ("vurtopo.dat", "fort.92"):
                    p = self.path(f)
                    if os.path.isdir(p):
                        os.rmdir(p)
                    elif os.path.exists(p):
                        os.remove(p)
                if heights == "dir":
                    os.mkdir(self.path("vurtopo.dat"))
                elif heights is not None:
                    self.write("vurtopo.dat", heights)
                if output is not None:
                    self.write("fort.92", output)
                done = self.run_tool()
                self.assertEqual((done.returncode, done.stderr, done.stdout),
                                 (1, f"plot: {message}\n", ""))
                self.assertFalse(os.path.exists(self.path("fields.png")))

    def test_picture_that_cannot_be_written(self):
        shutil.copyfile(SAMPLE, self.path("vurtopo.dat"))
        self.write("fort.92", record(bytes(OUTPUT_PAYLOAD_BYTES)))
        done = self.run_tool("-o", "no/such/dir/x.png")
        self.assertEqual((done.returncode, done.stderr),
                         (1, f"plot: no/such/dir/x.png: cannot write: {os.strerror(errno.ENOENT)}\n"))

    def test_wrong_sizes_are_usage_errors(self):
        for size in ("abc", "12", "100000"):
            with self.subTest(width=size):
                done = self.run_tool("--width", size)
                self.assertEqual(done.returncode, 2)
                self.assertIn("--width", done.stderr)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


class PictureIsAPngOfThePromisedSize(Scratch):

    def headless_env(self):
        # No display, and a window-system backend asked for: a tool that reached for
        # a display would fail here.
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "FOR092")}
        env["MPLBACKEND"] = "TkAgg"
        return env

    def run_headless(self, *args, command=None, extra=None):
        env = self.headless_env()
        env.update(extra or {})
        done = subprocess.run((command or [sys.executable, TOOL]) + list(args), cwd=self.dir,
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        return done

    def promised_default_size(self):
        help_text = self.run_tool("--help").stdout
        promise = r"^\s+--{} [A-Z]+\s+[^(]*\(default: (\d+)\)"
        return tuple(int(re.search(promise.format(opt), help_text, re.M).group(1))
                     for opt in ("width", "height"))

    def test_chosen_sizes(self):
        path = self.run_quelbrandt()
        # 803 / 100 * 100 and 406 / 100 * 100 fall just short of a whole number.
        for width, height in ((803, 406), (1234, 567), (2001, 829)):
            with self.subTest(size=f"{width}x{height}"):
                out = self.path(f"{width}x{height}.png")
                self.run_headless(SAMPLE, path, "-o", out, "--width", str(width),
                                  "--height", str(height))
                self.assertEqual(png_size(out), (width, height))

    def test_defaults_as_a_command(self):
        # Run the way a user does, through its own interpreter line, with the files
        # in the working directory and nothing on the command line.
        if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3"):
            self.skipTest(f"{TOOL} names /usr/bin/python3; this run uses {sys.executable}")
        self.run_quelbrandt()
        self.run_headless(command=[TOOL])
        self.assertEqual(png_size(self.path("fields.png")), self.promised_default_size())

    def test_output_field_named_by_FOR092(self):
        os.rename(self.run_quelbrandt(), self.path("elsewhere.92"))
        self.run_headless("-o", "f.png", extra={"FOR092": "elsewhere.92"})
        self.assertTrue(os.path.getsize(self.path("f.png")) > 0)


def make_device(path, minor):
    """A character device node of the memory driver (5: zero, 7: full) in a test's own
    folder, never the machine's own; False where nodes cannot be made."""
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
    except OSError:
        return False
    return True


class ToolRun(Scratch):
    """Runs the tool with the sample's two files in place, its standard output where a
    case puts it, and, when asked, under a limit of virtual memory."""

    def setUp(self):
        super().setUp()
        shutil.copyfile(SAMPLE, self.path("vurtopo.dat"))

    def run_limited(self, *args, memory_kib=None, stdout=subprocess.PIPE, close_stdout=False,
                    env=None):
        steps = [f"ulimit -v {memory_kib}"] if memory_kib is not None else []
        steps.append('exec "$0" "$@"' + (" >&-" if close_stdout else ""))
        command = ["sh", "-c", " && ".join(steps), sys.executable, TOOL, *args]
        # One thread of numpy's linear algebra, whatever the machine: the limit then
        # stands for the same memory everywhere.
        base = {k: v for k, v in os.environ.items() if k != "FOR092"}
        base.update({"OPENBLAS_NUM_THREADS": "1", "MPLBACKEND": "Agg"}, **(env or {}))
        return subprocess.run(command, cwd=self.dir, env=base, stdin=subprocess.DEVNULL,
                              stdout=stdout, stderr=subprocess.PIPE, text=True)

    def device(self, name, minor):
        path = self.path(name)
        if not make_device(path, minor):
            self.skipTest(f"no device node can be made in {self.dir} (needs root)")
        return path

    def assert_fails(self, done, message):
        self.assertEqual((done.returncode, done.stderr), (1, f"plot: {message}\n"))


class RefusesToDrawOverItsInputs(ToolRun):

    def test_picture_that_is_an_input(self):
        self.run_quelbrandt()
        os.symlink("vurtopo.dat", self.path("heights-link"))
        os.symlink(self.path("fort.92"), self.path("field-link"))
        os.link(self.path("fort.92"), self.path("field-hard-link"))
        shutil.copyfile(self.path("fort.92"), self.path("other.92"))
        cases = [
            # name, arguments, environment, the picture, the input it would overwrite
            ("heights_itself", ["-o", "vurtopo.dat"], {}, "vurtopo.dat", "vurtopo.dat"),
            ("output_itself", ["-o", "fort.92"], {}, "fort.92", "fort.92"),
            ("link_to_the_heights", ["-o", "heights-link"], {}, "heights-link", "vurtopo.dat"),
            ("link_to_the_output", ["-o", "field-link"], {}, "field-link", "fort.92"),
            ("hard_link_to_the_output", ["-o", "field-hard-link"], {}, "field-hard-link",
             "fort.92"),
            ("output_named_by_FOR092", ["-o", "other.92"], {"FOR092": "other.92"}, "other.92",
             "other.92"),
            ("inputs_given_by_name", ["fort.92", "other.92", "-o", "./other.92"], {},
             "./other.92", "other.92"),
        ]
        before = {name: open(self.path(name), "rb").read()
                  for name in ("vurtopo.dat", "fort.92", "other.92")}
        for name, args, env, picture, input_name in cases:
            with self.subTest(case=name):
                done = self.run_limited(*args, env=env)
                self.assert_fails(done, f"{picture}: is the same file as the input {input_name}; "
                                        "nothing was written")
                self.assertEqual(done.stdout, "")
                for f, data in before.items():
                    with open(self.path(f), "rb") as g:
                        self.assertEqual(g.read(), data, f"{f} changed")

    def test_picture_beside_its_inputs_is_written(self):
        # The same names in another folder are other files.
        self.run_quelbrandt()
        os.mkdir(self.path("pictures"))
        done = self.run_limited("-o", "pictures/fort.92")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(png_size(self.path("pictures/fort.92")), (1600, 660))


class ReadsOnlyWhatItDraws(ToolRun):
    """The length words are read and what is not drawn is passed over, as quelbrandt's
    reader does: a record's size costs neither memory nor time."""

    LIMIT_KIB = 1500000   # less than a 2 GiB record would need if it were read

    def write_long_heights(self, name, length, complete):
        """A first record of `length` payload bytes that begins with the sample's two fields.
        Complete, the rest of the payload is a hole (a sparse file) and the trailing word is
        there; else the file ends after the two fields."""
        with open(SAMPLE, "rb") as f:
            fields = f.read()[4:4 + INPUT_PAYLOAD_BYTES]
        with open(self.path(name), "wb") as f:
            f.write(word(length) + fields)
            if complete:
                f.seek(4 + length)
                f.write(word(length))
        return self.path(name)

    def test_records_longer_than_what_is_drawn(self):
        self.run_quelbrandt()
        reference = plot.load_heights(SAMPLE)
        cases = [
            # name, payload length, whether the whole record is in the file
            ("two_gib_sparse", 2**31 - 9, True),
            ("length_beyond_the_end_of_the_file", 200000, False),
        ]
        for name, length, complete in cases:
            with self.subTest(case=name):
                path = self.write_long_heights(f"{name}.dat", length, complete)
                for a, b in zip(plot.load_heights(path), reference):
                    self.assertEqual(np.asarray(a).tobytes(), np.asarray(b).tobytes())
                done = self.run_limited(path, "fort.92", "-o", f"{name}.png",
                                        memory_kib=self.LIMIT_KIB)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(png_size(self.path(f"{name}.png")), (1600, 660))

    def test_endless_files(self):
        # The zero device reads as a first record of no bytes, however long it is read.
        zero = self.device("zero", 5)
        self.run_quelbrandt()
        for args, message in (
                ([zero], f"{zero}: first record holds fewer than the 128472 bytes of two "
                         "101 x 159 fields"),
                (["vurtopo.dat", zero], f"{zero}: first record holds fewer than the 127836 "
                                        "bytes of a 201 x 159 field")):
            with self.subTest(args=args):
                done = self.run_limited(*args, memory_kib=self.LIMIT_KIB)
                self.assert_fails(done, message)
                self.assertFalse(os.path.exists(self.path("fields.png")))


class PictureToStandardOutputAlone(ToolRun):
    """A picture named by standard output's file goes there, where standard output stands,
    and the line that says it was written does not: nothing else lands in the picture."""

    def setUp(self):
        super().setUp()
        self.run_quelbrandt()
        done = self.run_limited("-o", "named.png")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        with open(self.path("named.png"), "rb") as f:
            self.picture = f.read()

    def test_to_a_file(self):
        cases = [
            # name, the picture's name, what the file held before
            ("dev_stdout", "/dev/stdout", b""),
            ("the_file_by_its_name", "out.png", b""),
            ("the_descriptor_by_its_proc_name", "/proc/self/fd/1", b""),
            ("after_what_standard_output_holds", "/dev/stdout", b"a line before\n"),
        ]
        for name, picture, before in cases:
            with self.subTest(case=name):
                with open(self.path("out.png"), "wb") as out:
                    out.write(before)
                    out.flush()
                    done = self.run_limited("-o", picture, stdout=out)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                with open(self.path("out.png"), "rb") as f:
                    self.assertTrue(f.read() == before + self.picture, "not the picture alone")

    def test_to_a_pipe(self):
        done = subprocess.run(["sh", "-c", 'exec "$0" "$@" | cat > piped.png', sys.executable, TOOL,
                               "-o", "/dev/stdout"], cwd=self.dir, stdin=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True,
                              env={**{k: v for k, v in os.environ.items() if k != "FOR092"},
                                   "MPLBACKEND": "Agg"})
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        with open(self.path("piped.png"), "rb") as f:
            self.assertTrue(f.read() == self.picture, "not the picture alone")


class FailuresAreOneLine(ToolRun):

    def test_not_enough_memory(self):
        self.run_quelbrandt()
        limit = 700000   # holds Python, numpy and matplotlib and a picture of the default size
        done = self.run_limited("-o", "small.png", memory_kib=limit)
        self.assertEqual((done.returncode, done.stderr), (0, ""), "the limit is too tight")
        done = self.run_limited("-o", "huge.png", "--width", "10000", "--height", "10000",
                                memory_kib=limit)
        self.assert_fails(done, "not enough memory to draw a 10000 x 10000 picture")
        self.assertEqual(done.stdout, "")
        self.assertFalse(os.path.exists(self.path("huge.png")))

    def test_standard_output_that_cannot_be_written(self):
        self.run_quelbrandt()
        full = self.device("full", 7)
        enospc, ebadf = os.strerror(errno.ENOSPC), os.strerror(errno.EBADF)
        cases = [
            # name, arguments, standard output, message, the picture written
            ("full_after_drawing", ["-o", "a.png"], "full", f"standard output: {enospc}", "a.png"),
            ("help_to_a_full_device", ["--help"], "full", f"standard output: {enospc}", None),
            ("closed", ["-o", "b.png"], "closed", f"standard output: {ebadf}", "b.png"),
            ("help_closed", ["--help"], "closed", f"standard output: {ebadf}", None),
        ]
        for name, args, where, message, picture in cases:
            with self.subTest(case=name):
                if where == "full":
                    with open(full, "w") as out:
                        done = self.run_limited(*args, stdout=out)
                else:
                    done = self.run_limited(*args, close_stdout=True)
                self.assert_fails(done, message)
                if picture is not None:
                    # Drawn and written whole before the line that says so failed.
                    self.assertEqual(png_size(self.path(picture)), (1600, 660))

    def test_picture_on_a_full_disk(self):
        self.run_quelbrandt()
        full = self.device("full", 7)
        done = self.run_limited("-o", full)
        self.assert_fails(done, f"{full}: cannot write: {os.strerror(errno.ENOSPC)}")
        self.assertEqual(done.stdout, "")


class OutputFieldAsTheToolNamesIt(ToolRun):

    def test_FOR092_taken_as_it_stands(self):
        self.run_quelbrandt()
        shutil.copyfile(self.path("fort.92"), self.path(" blank.92"))
        enoent = os.strerror(errno.ENOENT)
        cases = [
            # FOR092, status, message (the fort.92 beside it is never read in its place)
            ("", 1, f"FOR092 (set but empty): cannot read: {enoent}"),
            ("blank.92", 1, f"blank.92: cannot read: {enoent}"),
            (" blank.92", 0, ""),
        ]
        for value, status, message in cases:
            with self.subTest(FOR092=value):
                done = self.run_limited("-o", "f.png", env={"FOR092": value})
                self.assertEqual((done.returncode, done.stderr),
                                 (status, f"plot: {message}\n" if message else ""))

    def test_waits_while_a_run_holds_the_output(self):
        # A run holds its exclusive lock from the cut to the close: a reader that did not
        # wait for it would find the file empty here.
        self.run_quelbrandt()
        with open(self.path("fort.92"), "rb") as f:
            record_bytes = f.read()
        with open(self.path("fort.92"), "r+b") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            held.truncate(0)
            env = {k: v for k, v in os.environ.items() if k != "FOR092"}
            env["MPLBACKEND"] = "Agg"
            reader = subprocess.Popen([sys.executable, TOOL, "-o", "f.png"], cwd=self.dir, env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            try:
                waiting = wait_for_shared_lock_request(reader, os.fstat(held.fileno()).st_ino)
            except BaseException:
                reader.kill()
                raise
            held.write(record_bytes)
            held.flush()
            fcntl.flock(held, fcntl.LOCK_UN)
        out, err = reader.communicate(timeout=300)
        self.assertTrue(waiting, f"plot did not wait for the lock: {err}")
        self.assertEqual((reader.returncode, err), (0, "quelbrandt: waiting for another run's lock on fort.92\n"))
        self.assertEqual(png_size(self.path("f.png")), (1600, 660))


# Runs the plot as its own command line does, with spies on the package's readers that
# note each call in the file that SPY_LOG names.
SPIED_RUN = """
import json, os, runpy, sys
import quelbrandt
calls = []
def spy(name):
    real = getattr(quelbrandt, name)
    def call(path, *args, **kwargs):
        field = real(path, *args, **kwargs)
        calls.append([name, os.fspath(path), list(field.shape)])
        return field
    setattr(quelbrandt, name, call)
spy("read_heights")
spy("read_field")
tool = sys.argv[1]
sys.argv = sys.argv[1:]
try:
    runpy.run_path(tool, run_name="__main__")
finally:
    with open(os.environ["SPY_LOG"], "w") as log:
        json.dump({"package": quelbrandt.__file__, "calls": calls}, log)
"""


class ReadsWithThePackage(ToolRun):

    def test_a_run_reads_both_files_with_the_package(self):
        self.run_quelbrandt()
        log = self.path("spy.json")
        env = {k: v for k, v in os.environ.items() if k != "FOR092"}
        env.update(SPY_LOG=log, MPLBACKEND="Agg")
        done = subprocess.run([sys.executable, "-c", SPIED_RUN, TOOL, "-o", "f.png"], cwd=self.dir, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(png_size(self.path("f.png")), (1600, 660))
        with open(log) as f:
            spied = json.load(f)
        self.assertEqual(os.path.dirname(os.path.realpath(spied["package"])), os.path.realpath(PACKAGE_DIR))
        self.assertEqual(spied["calls"], [["read_heights", "vurtopo.dat", [JM, IMH]],
                                          ["read_field", "fort.92", [JM, IM]]])

    def copy_of_the_plot(self):
        """The plot alone in a folder of its own: no build tree beside it."""
        os.makedirs(os.path.join(self.dir, "alone", "tools"))
        shutil.copy(TOOL, os.path.join(self.dir, "alone", "tools", "plot"))
        return os.path.join(self.dir, "alone", "tools", "plot")

    def installed_but_the_package(self):
        """A folder of links to everything the interpreter's package folders hold but the
        quelbrandt package: numpy and matplotlib, and no installed copy of the package, for
        an interpreter that looks in no folder of its own (-S)."""
        folders = set(site.getsitepackages() + [site.getusersitepackages()])
        linked = self.path("installed-but-the-package")
        os.mkdir(linked)
        for folder in (p for p in sys.path if p in folders and os.path.isdir(p)):
            for name in os.listdir(folder):
                if re.match(r"quelbrandt\b", name) or name == "__pycache__" or name.endswith(".pth"):
                    continue
                if not os.path.lexists(os.path.join(linked, name)):
                    os.symlink(os.path.join(folder, name), os.path.join(linked, name))
        return linked

    @staticmethod
    def plant(folder, name):
        """A package in folder that notes that it was imported, and the note's path."""
        os.makedirs(os.path.join(folder, name))
        with open(os.path.join(folder, name, "__init__.py"), "w") as f:
            f.write("open(__file__ + '.imported', 'w').close()\nraise ImportError('a planted one')\n")
        return os.path.join(folder, name, "__init__.py.imported")

    def planted_packages(self):
        """Packages of the names the plot imports, in the working directory."""
        return [self.plant(self.dir, name) for name in ("quelbrandt", "numpy", "argparse")]

    def installed_for_the_user(self, home):
        """A package planted where the interpreter looks for a user whose home is home."""
        done = subprocess.run([sys.executable, "-c", "import site; print(site.getusersitepackages())"],
                              env={**os.environ, "HOME": home}, capture_output=True, text=True, check=True)
        return self.plant(done.stdout.strip(), "quelbrandt")

    def test_found_by_the_path_named_never_in_the_working_directory(self):
        self.run_quelbrandt()
        planted = self.planted_packages()
        alone = self.copy_of_the_plot()
        real = os.path.dirname(os.path.realpath(PACKAGE_DIR))
        for pythonpath in (f":.:{real}", f"quelbrandt:{real}:"):
            with self.subTest(PYTHONPATH=pythonpath):
                done = self.run_limited("-o", "f.png", env={"PYTHONPATH": pythonpath})
                self.assertEqual((done.returncode, done.stderr), (0, ""))
        # Where the package is installed (here for the user), the interpreter's own
        # folders would find it.
        home = self.path("home")
        installed = self.installed_for_the_user(home)
        done = subprocess.run([sys.executable, "-S", "-B", alone, "-o", "g.png"], cwd=self.dir,
                              env={**os.environ, "PYTHONPATH": f".:{self.installed_but_the_package()}:",
                                   "MPLBACKEND": "Agg", "HOME": home},
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(done.returncode, 1, done.stderr)
        alone_root = os.path.join(self.dir, "alone")
        self.assertRegex(done.stderr, r"^plot: the quelbrandt Python package is needed for \S+ \(No module named "
                                      r"'quelbrandt'\): build it \(in " + re.escape(alone_root) + r": "
                                      r"cmake --preset release && cmake --build --preset release "
                                      r"--target quelbrandt_python, which makes "
                                      + re.escape(os.path.join(alone_root, "build", "release", "python")) + r"\), install "
                                      r"it, or name its folder in PYTHONPATH\n$")
        self.assertEqual([m for m in planted if os.path.exists(m)], [],
                         "a package of the working directory was imported")
        self.assertFalse(os.path.exists(installed), "an installed copy of the package was imported")
        self.assertFalse(os.path.exists(self.path("g.png")))

    def test_help_says_where_the_package_is_looked_for_and_needs_none(self):
        alone = self.copy_of_the_plot()
        done = subprocess.run([sys.executable, alone, "--help"], cwd=self.dir, env={"PATH": os.environ["PATH"]},
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        text = " ".join(done.stdout.split())
        for words in ("read by the quelbrandt Python package", "the folders of PYTHONPATH",
                      "build/release/python", "cmake --install", "never searched",
                      "the quelbrandt package was not found"):
            self.assertIn(words, text)


if __name__ == "__main__":
    try:
        unittest.main()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
