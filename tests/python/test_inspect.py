"""python3 -m quelbrandt inspect: the records of damaged and whole files, and for each file
the verdict of the tool's own run on it, checked by running the tool on the same file:
its failure with the same report, or its console lines; whether a file is the tool's
output; the exit statuses; and a FIFO that is never opened."""

import json
import os
import pickle
import re
import struct
import subprocess
import sys

import numpy as np
import pytest

import quelbrandt
from conftest import PACKAGE_DIR, clean_env, record, run_tool, setting, tool_env, tool_writing_a_fifo, word


def inspect(folder, *args, timeout=120):
    """A run of inspect in folder, as a user starts it."""
    env = clean_env(PYTHONPATH=os.path.dirname(PACKAGE_DIR))
    return subprocess.run([sys.executable, "-m", "quelbrandt", "inspect", *args], cwd=folder, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)


def sample_bytes():
    with open(setting("QUELBRANDT_SAMPLE"), "rb") as f:
        return f.read()


def with_word(data, at, value):
    return data[:at] + struct.pack("<I", value) + data[at + 4:]


def heights_as_float64():
    payload = sample_bytes()[4:4 + 64236]
    return record(np.frombuffer(payload, dtype="<f4").astype("<f8").tobytes())


# name: (how to make vurtopo.dat in a folder, inspect's status)
CASES = {
    "sample": (lambda p: p.write_bytes(sample_bytes()), 0),
    "in_two_subrecords": (lambda p: p.write_bytes(record(sample_bytes()[4:-4], cuts=(100000,))), 0),
    "cut_record": (lambda p: p.write_bytes(sample_bytes()[:70000]), 1),
    "short_record": (lambda p: p.write_bytes(record(sample_bytes()[4:-8])), 1),
    "record_too_short_for_the_heights": (lambda p: p.write_bytes(record(bytes(64232))), 1),
    "damaged_leading_word_too_short": (lambda p: p.write_bytes(with_word(sample_bytes(), 0, 128000)), 1),
    "damaged_leading_word_too_long": (lambda p: p.write_bytes(with_word(sample_bytes(), 0, 200000)), 1),
    "damaged_trailing_word": (lambda p: p.write_bytes(with_word(sample_bytes(), 128476, 5)), 1),
    "float64_record": (lambda p: p.write_bytes(heights_as_float64()), 1),
    "every_height_missing": (lambda p: p.write_bytes(record(np.full(2 * 16059, 999999.0, "<f4").tobytes())), 1),
    "nan_heights": (lambda p: p.write_bytes(record(np.full(2 * 16059, np.nan, "<f4").tobytes())), 1),
    "empty_file": (lambda p: p.write_bytes(b""), 1),
    "text_file": (lambda p: p.write_text("height\n1200.5\n1300.25\n"), 1),
    "fifo": (lambda p: os.mkfifo(p), 1),
    "directory": (lambda p: p.mkdir(), 1),
    "missing": (lambda p: None, 1),
}

# What the tool's report says of its failure: the code, the operation, the code's text,
# or the system's error number.
HEADING = re.compile(r"^PGFIO-F-(\d*)/([^/]+)/unit=1/(.*?)(?: - (\d+))?\.$", re.M)


@pytest.mark.parametrize("case", CASES)
def test_each_verdict_is_the_tool_s_own(tmp_path, case):
    make, status = CASES[case]
    make(tmp_path / "vurtopo.dat")
    tool = run_tool(tmp_path)
    done = inspect(tmp_path, "--json", "vurtopo.dat")
    assert done.returncode == status, done.stdout + done.stderr
    (described,) = json.loads(done.stdout)["files"]
    verdict = described["input"]
    if tool.returncode == 0:
        assert verdict["valid"] and "\n".join(verdict["lines"]) + "\n" == tool.stdout.decode()
        return
    assert tool.returncode == 127 and not verdict["valid"]
    code, operation, text, number = HEADING.search(tool.stderr.decode()).groups()
    assert (verdict["code"], verdict["operation"]) == (int(code or number), operation)
    if code:
        assert verdict["text"] == text
    if case == "fifo":
        # Found on a FIFO of inspect's own: the file's own is never opened.
        assert verdict["report"] is None
    else:
        assert verdict["report"] == tool.stderr.decode()
    if described["error"] is not None:
        assert done.stderr == (f"quelbrandt inspect: vurtopo.dat: {described['error']}; a run would stop with "
                               f"{verdict['code']} ({verdict['text']}) at {verdict['operation']}\n")


def test_a_failure_keeps_the_text_of_its_code(tmp_path):
    # For 209 the system's text is strerror; the code's own is what a verdict shows.
    with pytest.raises(quelbrandt.RecordError) as missing:
        quelbrandt.read_record(tmp_path / "nope.dat")
    e = missing.value
    assert (e.code, e.strerror, e.text) == (209, os.strerror(2), "'OLD' specified for file which does not exist")
    assert pickle.loads(pickle.dumps(e)).text == e.text


def test_a_whole_input_and_output_and_a_cut_one_in_plain_text(tmp_path, tool_output):
    (tmp_path / "vurtopo.dat").write_bytes(sample_bytes())
    (tmp_path / "fort.92").write_bytes(tool_output[0])
    (tmp_path / "cut.92").write_bytes(tool_output[0][:100000])
    done = inspect(tmp_path, "vurtopo.dat", "fort.92", "cut.92")
    assert (done.returncode, done.stderr) == (1, "")
    assert done.stdout == """\
vurtopo.dat: 128480 bytes, 1 record
  record 1 at byte 0: 128472 bytes, one subrecord, length words 0x0001f5d8
    32118 float32 values from -246.04178 to 999999.0; NaN 0, +inf 0, -inf 0, 999999.0 5
  as an input: a run reads it, 5 missing heights (999999.0), which the run fills with 511.7713; it prints
     dimensions in FILLV           201          159          101
              201          159
  as an output: not the tool's: record 1 holds 128472 bytes, where the tool writes 127836 (201 x 159 float32)

fort.92: 127844 bytes, 1 record
  record 1 at byte 0: 127836 bytes, one subrecord, length words 0x0001f35c
    31959 float32 values from 0.0 to 2927.145; NaN 0, +inf 0, -inf 0, 999999.0 0
  as an input: refused: record 1 holds 127836 bytes (31959 values); the run reads 2 x 16059 values \
(128472 bytes): a run would stop with 219 (attempt to read/write past end of record) at unformatted read
    PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.
     File name = fort.92    unformatted, sequential access   record = 1
     In source file quelbrandt_prog, at line number 19
  as an output: the tool's: one record of the full field, 201 x 159 float32

cut.92: 100000 bytes, 1 record
  record 1 at byte 0: 99996 of its 127836 bytes in 1 subrecord
    subrecord 1 at byte 0: 127836 bytes asked for, leading word 0x0001f35c, no trailing word
    cut: the leading length word at byte 0 asks for 127836 bytes; the file ends at byte 100000, after 99996 of them
    24999 float32 values from 0.0 to 2927.145; NaN 0, +inf 0, -inf 0, 999999.0 0
  as an input: refused: record 1 holds 127836 bytes (31959 values); the run reads 2 x 16059 values \
(128472 bytes): a run would stop with 219 (attempt to read/write past end of record) at unformatted read
    PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.
     File name = cut.92    unformatted, sequential access   record = 1
     In source file quelbrandt_prog, at line number 19
  as an output: not the tool's: record 1: cut: the leading length word at byte 0 asks for 127836 bytes; the file \
ends at byte 100000, after 99996 of them
"""
    # Each file alone: 0 for each of the tool's own, 1 for the cut one.
    assert [inspect(tmp_path, name).returncode for name in ("vurtopo.dat", "fort.92", "cut.92")] == [0, 0, 1]


@pytest.mark.parametrize("tail, why", [
    (record(b"more"), "1 more record follows the first"),
    (b"\0\0", "1 more record follows the first; record 2: cut: the file ends at byte 127846, inside the leading "
              "length word of subrecord 1"),
])
def test_an_output_with_more_after_its_record_is_not_the_tool_s(tmp_path, tool_output, tail, why):
    (tmp_path / "fort.92").write_bytes(tool_output[0] + tail)
    done = inspect(tmp_path, "--json", "fort.92")
    (described,) = json.loads(done.stdout)["files"]
    assert described["output"] == {"whole": False, "why": why}
    assert done.returncode == 1


def test_the_records_are_described_as_their_length_words_frame_them(tmp_path):
    payload = bytes(range(256)) * 4
    (tmp_path / "records").write_bytes(record(payload, cuts=(10, 500)) + word(6) + b"abc")
    done = inspect(tmp_path, "--json", "records")
    (described,) = json.loads(done.stdout)["files"]
    first, second = described["records"]
    assert (first["at"], first["length"], first["bytes"], first["damage"], first["end"]) == (0, 1024, 1024, None, 1048)
    assert [(s["at"], s["length"], s["leading"] >> 31, s["trailing"] >> 31) for s in first["subrecords"]] == [
        (0, 10, 1, 0), (18, 490, 1, 1), (516, 524, 0, 1)]
    assert second == {"record": 2, "at": 1048, "subrecords": [{"at": 1048, "leading": 6, "length": 6}], "length": 6,
                      "bytes": 3,
                      "damage": "cut: the leading length word at byte 1048 asks for 6 bytes; the file ends at "
                                "byte 1055, after 3 of them",
                      "end": 1055, "float32": {"count": 0, "least": None, "greatest": None, "nan": 0, "+inf": 0,
                                               "-inf": 0, "999999.0": 0, "bytes_left": 3}}
    values = np.array([np.nan, np.inf, -np.inf, 999999.0, -2.5, 7.0, np.nan], dtype="<f4")
    (tmp_path / "values").write_bytes(record(values.tobytes()))
    (described,) = json.loads(inspect(tmp_path, "--json", "values").stdout)["files"]
    assert described["records"][0]["float32"] == {"count": 7, "least": -2.5, "greatest": 999999.0, "nan": 2,
                                                  "+inf": 1, "-inf": 1, "999999.0": 1, "bytes_left": 0}


def test_a_fifo_is_not_opened_and_a_run_writing_it_goes_on_waiting(tmp_path, tool_output):
    # A run whose output is a FIFO waits in its open for a reader; inspect must not be
    # that reader.
    (tmp_path / "vurtopo.dat").write_bytes(sample_bytes())
    with tool_writing_a_fifo(tmp_path) as writer:
        done = inspect(tmp_path, "pipe", timeout=60)
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr == ("quelbrandt inspect: pipe: a FIFO, not opened, since a program waiting to write it "
                               "would take the open for its reader; a run would stop with 29 (Illegal seek) at "
                               "REWIND\n")
    assert writer.outcome == (0, b"", tool_output[0])


@pytest.mark.parametrize("args, words", [
    ([], "the following arguments are required: COMMAND"),
    (["look"], "invalid choice: 'look'"),
    (["inspect"], "the following arguments are required: FILE"),
    (["inspect", "--yaml", "f"], "unrecognized arguments: --yaml"),
])
def test_a_wrong_command_line_is_status_2(tmp_path, args, words):
    env = clean_env(PYTHONPATH=os.path.dirname(PACKAGE_DIR))
    done = subprocess.run([sys.executable, "-m", "quelbrandt", *args], cwd=tmp_path, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (2, "")
    assert words in done.stderr.splitlines()[-1]


def test_a_full_standard_output_is_one_line_and_status_1(tmp_path):
    full = tmp_path / "full"
    try:
        os.mknod(full, 0o666 | 0o020000, os.makedev(1, 7))
    except OSError as e:
        pytest.skip(f"no device node can be made in {tmp_path} ({e.strerror}; needs root)")
    (tmp_path / "vurtopo.dat").write_bytes(sample_bytes())
    env = clean_env(PYTHONPATH=os.path.dirname(PACKAGE_DIR))
    with open(full, "w") as out:
        done = subprocess.run([sys.executable, "-m", "quelbrandt", "inspect", "vurtopo.dat"], cwd=tmp_path, env=env,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE, text=True)
    assert (done.returncode, done.stderr) == (1, f"quelbrandt inspect: standard output: {os.strerror(28)}\n")
