"""The sample through read_heights, fillv and clip_negative gives the payload of the tool's
own fort.92, and write_record the tool's whole file, whose digest is the same on every
architecture; write_heights makes an input from which the tool makes that file."""

import hashlib
import os

import numpy as np

import quelbrandt
from conftest import run_tool


def test_the_sample_gives_the_tool_s_own_output(tmp_path, sample, tool_output):
    output, console = tool_output
    heights = quelbrandt.read_heights(sample)
    full, lines = quelbrandt.fillv(heights, 1)
    quelbrandt.clip_negative(full, in_place=True)
    assert full.astype("<f4").tobytes() == output[4:-4]
    # The tool's console: FILLV's line, then the driver's own.
    assert console == "".join(line + "\n" for line in lines) + "          201          159\n"

    quelbrandt.write_record(tmp_path / "fort.92", full)
    written = (tmp_path / "fort.92").read_bytes()
    assert written == output
    assert hashlib.sha256(written).hexdigest() == os.environ["QUELBRANDT_SAMPLE_OUTPUT_SHA256"]
    # The sample's heights hold five SPVAL: filled in the copy, not in what was read.
    assert int(np.count_nonzero(heights == quelbrandt.SPVAL)) == 5
    np.testing.assert_array_equal(quelbrandt.read_field(tmp_path / "fort.92"), full)


def test_heights_written_make_the_input_the_tool_reads(tmp_path, sample, tool_output):
    heights = quelbrandt.read_heights(sample)
    with open(sample, "rb") as f:
        data = f.read()
    second = np.frombuffer(data, dtype="<f4", count=101 * 159, offset=4 + 64236).reshape(159, 101)
    # With its second field, the sample again, byte for byte; without, zeros in its place.
    quelbrandt.write_heights(tmp_path / "again.dat", heights, second)
    assert (tmp_path / "again.dat").read_bytes() == data
    run = tmp_path / "run"
    run.mkdir()
    quelbrandt.write_heights(run / "vurtopo.dat", heights.astype(">f4"))
    assert (run / "vurtopo.dat").read_bytes() == data[:64240] + bytes(64236) + data[-4:]

    # The tool's own run on it gives the sample's output and console.
    done = run_tool(run)
    output, console = tool_output
    assert (done.returncode, done.stdout.decode(), done.stderr) == (0, console, b"")
    assert (run / "fort.92").read_bytes() == output
