"""Record files from Python go through the tool's own unit I/O layer: records are read with
their subrecords joined and written as the tool writes them, fields are read as the tool
reads them, a damaged or missing file raises RecordError with the layer's whole report, a
reader waits for a run's lock, a wait and a long pass over records end on Ctrl-C, and wrong
arguments are refused."""

import array
import errno
import fcntl
import inspect
import os
import pickle
import shutil
import signal
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

import quelbrandt
from conftest import bits, record, setting, tool_env, tool_writing_a_fifo, word

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from lock_requests import wait_for_lock_request  # noqa: E402

HERE = os.path.abspath(__file__)


def line_of(marker):
    """The line of this file that holds `marker`: the place that a report names."""
    for number, text in enumerate(open(HERE), start=1):
        if marker in text and "line_of(" not in text:
            return number
    raise LookupError(marker)


def payload(n, seed=0):
    return bytes((k * 7 + seed) & 0xFF for k in range(n))


@pytest.fixture
def folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("cuts", [(), (1,), (3, 3), (10, 20, 64, 65)], ids=["one", "two", "empty_middle", "five"])
def test_records_are_read_with_their_subrecords_joined(folder, cuts):
    first, second = payload(100, 1), payload(7, 2)
    (folder / "r.dat").write_bytes(record(first, cuts) + record(second) + record(b""))
    assert quelbrandt.read_record("r.dat") == first
    assert quelbrandt.read_record("r.dat", 1) == second
    assert quelbrandt.read_record(folder / "r.dat", index=2) == b""
    assert quelbrandt.read_record(b"r.dat", np.int64(1)) == second


def test_written_records_are_the_tool_s_records(folder):
    big = payload(3 * 2 ** 20 + 5, 3)   # more than one piece of the reader
    quelbrandt.write_record("w.dat", big)
    assert (folder / "w.dat").read_bytes() == record(big)
    assert quelbrandt.read_record("w.dat") == big
    assert stat.S_IMODE(os.stat("w.dat").st_mode) == 0o666 & ~current_umask()

    # A file that holds more is cut after the record; the values of an array go out
    # little-endian whatever their byte order.
    values = np.array([[1.5, -0.0], [np.nan, 3.0]], dtype=np.float32)
    little = values.astype("<f4").tobytes()
    for data in (values, values.astype(">f4"), values.T.copy().T, bytearray(little), memoryview(little)):
        (folder / "w.dat").write_bytes(b"x" * 100000)
        quelbrandt.write_record("w.dat", data)
        assert (folder / "w.dat").read_bytes() == record(little), type(data)
    quelbrandt.write_record("w.dat", b"")
    assert (folder / "w.dat").read_bytes() == word(0) + word(0)


FOUR_BYTE_VALUES = {
    "int32": lambda: np.array([[1, -2], [3, 2 ** 31 - 1]], dtype=">i4"),
    "uint32": lambda: np.arange(5, dtype=np.uint32),
    "float32_array_module": lambda: array.array("f", [1.5, -0.0]),
    "list_of_float32": lambda: [np.float32(1.5), np.float32(-2.0)],
    "float32_scalar": lambda: np.float32(7.25),
}


@pytest.mark.parametrize("make", FOUR_BYTE_VALUES.values(), ids=FOUR_BYTE_VALUES)
def test_other_4_byte_values_are_written_little_endian(folder, make):
    data = make()
    quelbrandt.write_record("w.dat", data)
    expected = np.asarray(data)
    assert (folder / "w.dat").read_bytes() == record(expected.astype(expected.dtype.newbyteorder("<")).tobytes())


OTHER_VALUES = {
    # what data is, how the message names it, the fix it gives
    "float64": (lambda: np.linspace(0.0, 1.0, 6).reshape(2, 3), "float64 values of 8 bytes each", "data"),
    "float16": (lambda: np.ones(4, np.float16), "float16 values of 2 bytes each", "data"),
    "uint8": (lambda: np.arange(8, dtype=np.uint8), "uint8 values of 1 byte each", "data"),
    "int64": (lambda: np.arange(3), "int64 values of 8 bytes each", "data"),
    "complex64": (lambda: np.ones(2, np.complex64), "complex64 values of 8 bytes each", "data"),
    "bool": (lambda: np.ones(4, bool), "bool values of 1 byte each", "data"),
    "list_of_python_floats": (lambda: [1.0, 2.5], "float64 values of 8 bytes each", "numpy.asarray(data)"),
    "float64_array_module": (lambda: array.array("d", [1.0]), "float64 values of 8 bytes each",
                             "numpy.asarray(data)"),
    "memoryview_of_float64": (lambda: memoryview(np.zeros(2)), "float64 values of 8 bytes each",
                              "numpy.asarray(data)"),
}


@pytest.mark.parametrize("make,held,of", OTHER_VALUES.values(), ids=OTHER_VALUES)
def test_values_of_other_sizes_are_refused_naming_the_fix(folder, make, held, of):
    # The record format would take their bytes, and the tool would read them as float32
    # values and end with status 0 and garbage.
    data = make()
    with pytest.raises(TypeError) as refused:
        quelbrandt.write_record("w.dat", data)
    assert str(refused.value) == (f"data holds {held}, where a record holds 4-byte values and the tool reads them "
                                  f"as float32: give {of}.astype(numpy.float32), or its bytes as they are "
                                  f"({of}.tobytes())")
    assert os.listdir(folder) == []
    # Each fix does what it says.
    values = np.asarray(data)
    quelbrandt.write_record("w.dat", values.astype(np.float32))
    assert (folder / "w.dat").read_bytes() == record(values.astype("<f4").tobytes())
    quelbrandt.write_record("w.dat", values.tobytes())
    assert (folder / "w.dat").read_bytes() == record(values.tobytes())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_names_are_taken_exactly_as_they_stand(folder):
    for name in (" blank.92", "blank.92 ", "-dash"):
        quelbrandt.write_record(name, name.encode())
        assert (folder / name).read_bytes() == record(name.encode())
        assert quelbrandt.read_record(name) == name.encode()
    assert sorted(os.listdir(folder)) == sorted([" blank.92", "blank.92 ", "-dash"])


def test_fields_are_read_as_the_tool_reads_them(folder, sample):
    with open(sample, "rb") as f:
        data = f.read()
    heights = np.frombuffer(data, dtype="<f4", count=101 * 159, offset=4).reshape(159, 101)
    got = quelbrandt.read_heights(sample)
    assert (got.shape, got.dtype, got.flags.c_contiguous, got.flags.writeable) == ((159, 101), np.float32, True, True)
    np.testing.assert_array_equal(bits(got), bits(heights))

    # Split, or longer than the two fields, even past the end of the file: the same heights;
    # the second field is read, not given, and the rest passed over unread.
    two = data[4:4 + 2 * 64236]
    for name, content in (("split", record(two, (100000,)) + record(b"next")),
                          ("longer", record(two + payload(1000)) + record(b"next")),
                          ("longer_than_the_file", word(200000) + two)):
        (folder / name).write_bytes(content)
        np.testing.assert_array_equal(bits(quelbrandt.read_heights(name)), bits(heights), name)

    field = np.arange(6, dtype=np.float32).reshape(2, 3)
    quelbrandt.write_record("f.92", field)
    quelbrandt.write_record("g.92", field.tobytes() + b"more")
    np.testing.assert_array_equal(quelbrandt.read_field("f.92", shape=(2, 3)), field)
    np.testing.assert_array_equal(quelbrandt.read_heights("f.92", shape=(1, 3)), field[:1])
    with pytest.raises(ValueError, match=r"^g\.92: record 1 holds more than the 24 bytes of a 2 x 3 field$"):
        quelbrandt.read_field("g.92", shape=(2, 3))


def test_a_shape_is_checked_against_the_record_before_storage_is_taken(folder, sample):
    # Under a limit of address space that leaves no room for the 1 GB asked for, the
    # record's own 219 comes, not a MemoryError.
    code = """
import resource, sys, quelbrandt
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 256 * 2 ** 20, resource.RLIM_INFINITY))
for reader in (quelbrandt.read_heights, quelbrandt.read_field):
    try:
        reader(sys.argv[1], shape=(1000, 250000))
    except quelbrandt.RecordError as e:
        print(e.code)
"""
    done = subprocess.run([sys.executable, "-c", code, sample], cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout, done.stderr) == (0, "219\n219\n", "")


def report(code, operation, text, file_line, marker, unit=1):
    return (f"PGFIO-F-{code}/{operation}/unit={unit}/{text}.\n{file_line}"
            f" In source file {HERE}, at line number {line_of(marker)}")


def file_line(name, record_number):
    return f" File name = {name}    unformatted, sequential access   record = {record_number}\n"


DAMAGED = [
    # name, file bytes, what reads it, code, the code's text, record in transfer
    ("empty", b"", "record", 217, "attempt to read past end of file", 1),
    ("end_inside_a_length_word", b"\x58\xf6", "record", 217, "attempt to read past end of file", 1),
    ("end_inside_the_payload", word(1000) + payload(10), "record", 217, "attempt to read past end of file", 1),
    ("no_trailing_word", word(4) + b"abcd", "record", 217, "attempt to read past end of file", 1),
    ("continued_past_the_end", word(8, more=True) + payload(8) + word(8), "record", 217,
     "attempt to read past end of file", 1),
    ("record_past_the_last", record(b"one"), "second", 217, "attempt to read past end of file", 2),
    ("heights_too_short", record(payload(64235)), "heights", 219, "attempt to read/write past end of record", 1),
    ("second_field_too_short", record(payload(128471)), "heights", 219,
     "attempt to read/write past end of record", 1),
    ("field_too_short", record(payload(127832)), "field", 219, "attempt to read/write past end of record", 1),
    # What ndarray.tofile writes: the first height (500.0) is taken for a length of 1140457472 bytes.
    ("heights_without_length_words", np.full((2, 159, 101), 500.0, "<f4").tobytes(), "heights", 217,
     "attempt to read past end of file", 1),
]

READERS = {
    "record": lambda name: quelbrandt.read_record(name),  # reads: record
    "second": lambda name: quelbrandt.read_record(name, 1),  # reads: second
    "heights": lambda name: quelbrandt.read_heights(name),  # reads: heights
    "field": lambda name: quelbrandt.read_field(name),  # reads: field
}


@pytest.mark.parametrize("content,reader,code,text,number", [c[1:] for c in DAMAGED], ids=[c[0] for c in DAMAGED])
def test_a_damaged_file_raises_the_layer_s_report(folder, content, reader, code, text, number):
    (folder / "damaged.dat").write_bytes(content)
    with pytest.raises(quelbrandt.RecordError) as raised:
        READERS[reader]("damaged.dat")
    e = raised.value
    assert e.report == report(code, "unformatted read", text, file_line("damaged.dat", number),
                              f"reads: {reader}") + "\n"
    assert (e.code, e.operation, e.unit, e.record, e.strerror, e.errno, e.filename) == (
        code, "unformatted read", 1, number, text, None, "damaged.dat")
    assert str(e) == f"[Code {code}] {text}: 'damaged.dat', record {number}"
    assert quelbrandt.FAILURE_CODES[code] == text, "the package's table of codes is not the layer's"
    assert (folder / "damaged.dat").read_bytes() == content, "reading changed the file"
    again = pickle.loads(pickle.dumps(e))
    assert (type(again), str(again), again.report, again.record) == (type(e), str(e), e.report, e.record)


def python_s_own_error(name):
    with pytest.raises(OSError) as raised:
        open(name, "rb")
    return raised.value


def test_missing_files_and_folders_raise_the_built_in_errors_too(folder):
    os.mkdir("a folder")
    with pytest.raises(FileNotFoundError) as missing:
        quelbrandt.read_record("nothing.dat")  # reads: nothing
    assert isinstance(missing.value, quelbrandt.RecordError)
    assert missing.value.report == (
        "PGFIO-F-209/unformatted read/unit=1/'OLD' specified for file which does not exist.\n"
        f" In source file {HERE}, at line number {line_of('reads: nothing')}\n")
    assert (missing.value.errno, missing.value.code, missing.value.record) == (errno.ENOENT, 209, None)
    # Named as Python's own open names it: "[Errno 2] No such file or directory: 'nothing.dat'".
    own = python_s_own_error("nothing.dat")
    assert (str(missing.value), missing.value.strerror) == (str(own), own.strerror)

    with pytest.raises(IsADirectoryError) as folder_read:
        quelbrandt.read_heights("a folder")  # reads: a folder
    assert folder_read.value.report == (
        f"PGFIO/stdio: {os.strerror(errno.EISDIR)}\n"
        f"PGFIO-F-/unformatted read/unit=1/error code returned by host stdio - {errno.EISDIR}.\n"
        f"{file_line('a folder', 1)} In source file {HERE}, at line number {line_of('reads: a folder')}\n")
    assert str(folder_read.value) == str(python_s_own_error("a folder"))

    with pytest.raises(FileNotFoundError) as no_folder:
        quelbrandt.write_record("no/such/folder/out.92", b"abc")  # writes: no folder
    assert no_folder.value.report == (
        f"PGFIO/stdio: {os.strerror(errno.ENOENT)}\n"
        f"PGFIO-F-/unformatted write/unit=92/error code returned by host stdio - {errno.ENOENT}.\n"
        f" In source file {HERE}, at line number {line_of('writes: no folder')}\n")
    assert os.listdir(folder) == ["a folder"]


def make_device(path, minor):
    """A character device of the memory driver (5: zero, 7: full) in the test's folder."""
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
    except OSError as e:
        pytest.skip(f"no device node can be made in {os.path.dirname(path)} ({e.strerror}; needs root)")
    return path


def test_devices_and_fifos(folder):
    # A full disk fails the write.
    make_device(str(folder / "full"), 7)
    with pytest.raises(quelbrandt.RecordError) as full:
        quelbrandt.write_record("full", payload(100000))
    assert (full.value.errno, full.value.operation, full.value.unit) == (errno.ENOSPC, "unformatted write", 92)

    # The zero device has no end: each record there is an empty one, as its length
    # words of 0 say, however many are passed over.
    make_device(str(folder / "zero"), 5)
    assert quelbrandt.read_record("zero") == b""
    assert quelbrandt.read_record("zero", index=100000) == b""
    for reader in (quelbrandt.read_heights, quelbrandt.read_field):
        with pytest.raises(quelbrandt.RecordError) as short:
            reader("zero", index=100000)
        assert (short.value.code, short.value.record) == (219, 100001)

    # A FIFO cannot be repositioned, as a record file must: refused at once, even
    # without a writer at its other end.
    os.mkfifo("pipe")
    with pytest.raises(OSError) as fifo:
        quelbrandt.read_record("pipe")
    assert (fifo.value.errno, fifo.value.filename) == (errno.ESPIPE, "pipe")


def test_a_fifo_is_refused_without_releasing_a_run_that_writes_it(folder, sample, tool_output):
    # A run whose output is a FIFO waits in its open for a reader. A reader that opened
    # the FIFO only to refuse it would release the run into a FIFO without a reader.
    shutil.copy(sample, folder / "vurtopo.dat")
    with tool_writing_a_fifo(folder) as writer:
        for reader in (quelbrandt.read_record, quelbrandt.read_heights, quelbrandt.read_field):
            with pytest.raises(OSError) as refused:
                reader("pipe")
            assert (refused.value.errno, refused.value.filename) == (errno.ESPIPE, "pipe")
    assert writer.outcome == (0, b"", tool_output[0])


def run_child(folder, code):
    return subprocess.Popen([sys.executable, "-c", code], cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_a_file_system_without_locks_is_read_and_written_as_it_is(folder):
    # flock answering as NFS without its lock daemon does: no run can hold a lock there
    # either, so the reader goes on without one, as a run does; the writer says so, as a
    # run does.
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is missing (tools/install-deps tests installs it)")
    (folder / "f").write_bytes(record(b"abcd"))
    code = ("import quelbrandt\nprint(quelbrandt.read_record('f').decode())\n"
            "quelbrandt.write_record('f', b'efgh')\n")
    done = subprocess.run([strace, "-f", "-o", "trace", "-e", "trace=flock", "-e", "inject=flock:error=ENOLCK",
                           sys.executable, "-c", code], cwd=folder, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout, done.stderr) == (
        0, "abcd\n", f"<string>:3: LockWarning: quelbrandt: cannot lock f ({os.strerror(errno.ENOLCK)}); "
                     "going on without the lock\n")
    assert "ENOLCK" in (folder / "trace").read_text()
    assert (folder / "f").read_bytes() == record(b"efgh")


# What waits for a run's lock, in a child process: a reader, for its shared lock, or a
# writer, for its exclusive one; the call and, once the lock is free, what it printed and
# what the file then holds.
WAITERS = {
    "reader": ("READ", "print(quelbrandt.read_record('fort.92').decode())", "the whole record\n",
               record(b"the whole record")),
    "writer": ("WRITE", "quelbrandt.write_record('fort.92', b'mine')", "", record(b"mine")),
}


def announced(line):
    """The warning of a wait for a lock, as Python shows it for line `line` of a child."""
    return f"<string>:{line}: LockWarning: quelbrandt: waiting for another run's lock on fort.92\n"


def wait_while_held(folder, who, code, content, release):
    """Runs `code` in a child while the test holds fort.92 (holding `content`) with an
    exclusive lock, until the child waits for the lock; then release(held), and the
    lock is let go. Returns the child's (status, out, err) and whether it waited."""
    access = WAITERS[who][0]
    (folder / "fort.92").write_bytes(content)
    with open(folder / "fort.92", "r+b") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        child = run_child(folder, code)
        try:
            waited = wait_for_lock_request(child, os.fstat(held.fileno()).st_ino, access)
            release(held, child)
            fcntl.flock(held, fcntl.LOCK_UN)
            out, err = child.communicate(timeout=120)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    return (child.returncode, out, err), waited


@pytest.mark.parametrize("who", WAITERS)
def test_a_wait_for_a_run_that_holds_the_file_is_announced(folder, who):
    # A run holds its exclusive lock from the cut to the close: a reader that did not
    # wait would find the file empty, a writer would write into the run's record.
    def finish_the_record(held, child):
        held.write(record(b"the whole record"))
        held.flush()

    _, call, out, after = WAITERS[who]
    done, waited = wait_while_held(folder, who, f"import quelbrandt\n{call}\n", b"", finish_the_record)
    assert waited, done
    assert done == (0, out, announced(2))
    assert (folder / "fort.92").read_bytes() == after


@pytest.mark.parametrize("who", WAITERS)
def test_a_wait_ends_on_ctrl_c(folder, who):
    def interrupt(held, child):
        child.send_signal(signal.SIGINT)
        child.wait(timeout=120)

    call = WAITERS[who][1]
    code = f"import quelbrandt\ntry:\n    {call}\nexcept KeyboardInterrupt:\n    print('interrupted')\n"
    done, waited = wait_while_held(folder, who, code, record(b"x"), interrupt)
    assert waited, done
    assert done == (0, "interrupted\n", announced(3))
    assert (folder / "fort.92").read_bytes() == record(b"x"), "the file changed"


@pytest.mark.parametrize("who", WAITERS)
def test_a_wait_announced_to_warnings_made_errors(folder, who):
    # The warning made an error ends the call before it waits: nothing is read, and
    # nothing is cut or written.
    code = ("import quelbrandt, warnings\nwarnings.simplefilter('error', quelbrandt.LockWarning)\n"
            "try:\n    {call}\nexcept quelbrandt.LockWarning as w:\n    print(w.filename, w)\n")
    said = "fort.92 quelbrandt: waiting for another run's lock on fort.92\n"
    done, waited = wait_while_held(folder, who, code.format(call=WAITERS[who][1]), record(b"x"),
                                   lambda held, child: child.wait(timeout=120))
    assert (done, waited) == ((0, said, ""), False)
    assert (folder / "fort.92").read_bytes() == record(b"x")


def open_in(process, path, patience=120):
    """Whether `process` comes to hold `path` open, as /proc/PID/fd shows it."""
    target = os.path.realpath(path)
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline and process.poll() is None:
        for fd in os.listdir(f"/proc/{process.pid}/fd"):
            try:
                if os.readlink(f"/proc/{process.pid}/fd/{fd}") == target:
                    return True
            except OSError:   # closed meanwhile
                pass
        time.sleep(0.02)
    return False


@pytest.mark.parametrize("reader", ["read_record", "read_heights", "read_field"])
def test_a_long_pass_over_records_ends_on_ctrl_c(folder, reader):
    # Passing over 10**15 empty records of the zero device takes years. The file is
    # opened by the reader's first record, so once it is open, the pass is under way;
    # the reader reads on afterwards.
    zero = make_device(str(folder / "zero"), 5)
    code = ("import signal, quelbrandt\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
            f"try:\n    quelbrandt.{reader}('zero', index=10 ** 15)\n"
            "except KeyboardInterrupt:\n    print('interrupted')\n"
            "print(quelbrandt.read_record('zero', index=3))\n")
    child = run_child(folder, code)
    try:
        assert open_in(child, zero), child.communicate()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, out, err) == (0, "interrupted\nb''\n", "")


ARGUMENT_ERRORS = [
    ("path_a_number", lambda: quelbrandt.read_record(3), TypeError, "path must be a str, bytes or os.PathLike"),
    ("path_with_a_null_byte", lambda: quelbrandt.read_record("a\0b"), ValueError, "path: embedded null byte"),
    ("write_path_with_a_null_byte", lambda: quelbrandt.write_record(b"a\0", b""), ValueError, "path: embedded null"),
    ("index_negative", lambda: quelbrandt.read_record("r.dat", -1), ValueError, "index = -1: records are counted"),
    ("index_float", lambda: quelbrandt.read_heights("r.dat", 1.0), TypeError, "index must be an integer"),
    ("index_far_below_0", lambda: quelbrandt.read_field("r.dat", -2 ** 70), ValueError,
     "index = -1180591620717411303424: records are counted from 0"),
    ("index_beyond_64_bits", lambda: quelbrandt.read_record("r.dat", 2 ** 63), OverflowError,
     "index = 9223372036854775808: records are counted in 64 bits"),
    ("heights_index_beyond_64_bits", lambda: quelbrandt.read_heights("r.dat", index=2 ** 63), OverflowError,
     "index = 9223372036854775808: records are counted in 64 bits"),
    ("field_index_beyond_64_bits", lambda: quelbrandt.read_field("r.dat", index=2 ** 64), OverflowError,
     "index = 18446744073709551616: records are counted in 64 bits"),
    ("data_an_object", lambda: quelbrandt.write_record("w.dat", object()), TypeError,
     "data must be bytes-like or a numpy array"),
    ("data_python_objects", lambda: quelbrandt.write_record("w.dat", np.array([None])), TypeError,
     "data must hold numbers"),
    ("data_a_str", lambda: quelbrandt.write_record("w.dat", "text"), TypeError, "data must be bytes-like"),
    ("heights_float64", lambda: quelbrandt.write_heights("w.dat", np.zeros((159, 101))), TypeError,
     "heights must be an array of float32, not float64: convert it with heights.astype(numpy.float32)"),
    ("heights_a_list", lambda: quelbrandt.write_heights("w.dat", [[0.0] * 101] * 159), TypeError,
     "heights must be an array of float32, not float64: convert it with "
     "numpy.asarray(heights).astype(numpy.float32)"),
    ("heights_the_full_shape", lambda: quelbrandt.write_heights("w.dat", np.zeros((159, 201), np.float32)),
     ValueError, "heights must have the compact shape (159, 101) that the tool reads, not (159, 201)"),
    ("heights_one_dimension", lambda: quelbrandt.write_heights("w.dat", np.zeros(16059, np.float32)), ValueError,
     "heights must have the compact shape (159, 101) that the tool reads, not (16059,)"),
    ("second_float64", lambda: quelbrandt.write_heights("w.dat", np.zeros((159, 101), np.float32),
                                                        np.zeros((159, 101))), TypeError,
     "second must be an array of float32, not float64: convert it with second.astype(numpy.float32)"),
    ("second_transposed", lambda: quelbrandt.write_heights("w.dat", np.zeros((159, 101), np.float32),
                                                           np.zeros((101, 159), np.float32)), ValueError,
     "second must have the compact shape (159, 101) that the tool reads, not (101, 159)"),
    ("shape_of_one_number", lambda: quelbrandt.read_field("r.dat", shape=5), TypeError, "shape must be two"),
    ("shape_negative", lambda: quelbrandt.read_field("r.dat", shape=(-1, 3)), ValueError, "shape (-1, 3)"),
    ("shape_too_large", lambda: quelbrandt.read_heights("r.dat", shape=(2 ** 16, 2 ** 15)), ValueError,
     "shape (65536, 32768)"),
    ("shape_beyond_64_bits", lambda: quelbrandt.read_field("r.dat", shape=(1, 2 ** 63)), ValueError,
     "shape (1, 9223372036854775808): a field of 0 to 2147483647 values"),
]


@pytest.mark.parametrize("call,error,words", [c[1:] for c in ARGUMENT_ERRORS], ids=[c[0] for c in ARGUMENT_ERRORS])
def test_wrong_arguments_are_refused_by_name(folder, call, error, words):
    (folder / "r.dat").write_bytes(record(b"abcd"))
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value).startswith(words)
    assert sorted(os.listdir(folder)) == ["r.dat"], "a refused call touched a file"
    assert (folder / "r.dat").read_bytes() == record(b"abcd")


def test_reports_name_the_caller_s_own_line(folder):
    def reads_twice():
        return quelbrandt.read_record("gone")

    with pytest.raises(quelbrandt.RecordError) as raised:
        reads_twice()
    lines, start = inspect.getsourcelines(reads_twice)
    assert raised.value.report.endswith(f" In source file {HERE}, at line number {start + 1}\n")
