"""The sample through read_heights, fillv and clip_negative gives the payload of the tool's
own fort.92, and write_record the tool's whole file, whose digest is the same on every
architecture."""

import hashlib
import os

import numpy as np

import quelbrandt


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
