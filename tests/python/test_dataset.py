"""The tool's files as xarray datasets: open_dataset and the engine "quelbrandt" give the
sample's input and output with the grid's coordinates and attributes and the bits of the
package's readers; the datasets go to netCDF and back unchanged, and back to the tool's
records byte for byte; the package works without xarray."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import quelbrandt
from conftest import PACKAGE_DIR, bits, clean_env, from_bits, record


@pytest.fixture
def xr():
    return pytest.importorskip("xarray", reason="open_dataset needs xarray (tools/install-deps tests: python3-xarray)")


@pytest.fixture
def files(tmp_path, sample, tool_output):
    """The sample's input and the tool's output for it, as files."""
    shutil.copy(sample, tmp_path / "vurtopo.dat")
    (tmp_path / "fort.92").write_bytes(tool_output[0])
    return tmp_path / "vurtopo.dat", tmp_path / "fort.92"


def test_the_output_is_the_full_field_on_the_grid_s_indices(xr, files):
    _, output = files
    ds = quelbrandt.open_dataset(output)
    assert list(ds.data_vars) == ["height"]
    assert ds.height.dims == ("j", "i") and ds.height.dtype == np.float32
    np.testing.assert_array_equal(ds.i, np.arange(1, 202))
    np.testing.assert_array_equal(ds.j, np.arange(1, 160))
    assert ds.i.dtype == ds.j.dtype == np.int32
    assert (bits(ds.height) == bits(quelbrandt.read_field(output))).all()
    # H points where i and j are both odd or both even, the four corners among them.
    assert ds.h_point.dims == ("j", "i") and ds.h_point.dtype == bool
    assert [bool(ds.h_point.sel(i=i, j=j)) for i, j in ((1, 1), (2, 1), (1, 2), (2, 2), (201, 159))] == [
        True, False, False, True, True]
    assert int(ds.h_point.sum()) == 101 * 80 + 100 * 79
    assert ds.attrs == {"content": "output of quelbrandt: the full E-grid field", "grid": "Arakawa E-grid",
                        "im": 201, "jm": 159,
                        "storage_order": "i fastest: point (i, j) is value (i - 1) + (j - 1) * im of the record",
                        "file": str(output), "record": 1}


def test_an_input_holds_the_compact_fields_with_missing_heights_as_nan(xr, files, sample):
    given, _ = files
    ds = quelbrandt.open_dataset(given)
    assert list(ds.data_vars) == ["height", "second"]
    assert ds.height.dims == ds.second.dims == ("j", "k")
    np.testing.assert_array_equal(ds.k, np.arange(1, 102))
    # Each value's place on the full grid: 2k - 1 in odd rows, 2k in even ones.
    assert ds.i.dims == ("j", "k")
    assert [int(ds.i.sel(j=j, k=k)) for j, k in ((1, 1), (1, 101), (2, 1), (2, 100), (2, 101))] == [
        1, 201, 2, 200, 202]
    assert ds.attrs["content"] == "input of quelbrandt: compact E-grid heights and the second field"
    assert (ds.attrs["im"], ds.attrs["jm"], ds.attrs["imh"], ds.attrs["record"]) == (201, 159, 101, 1)

    # The sample's five missing heights are NaN; every other value is the reader's.
    heights = quelbrandt.read_heights(given)
    missing = heights == quelbrandt.SPVAL
    assert int(missing.sum()) == 5
    assert np.isnan(ds.height.values[missing]).all()
    assert (bits(ds.height.values[~missing]) == bits(heights[~missing])).all()
    assert ds.height.encoding["_FillValue"] == quelbrandt.SPVAL
    with open(sample, "rb") as f:
        second = np.frombuffer(f.read(), dtype="<f4", count=101 * 159, offset=4 + 64236).reshape(159, 101)
    assert (bits(ds.second) == bits(second)).all()


def test_raw_values_come_back_bit_for_bit(xr, tmp_path):
    # NaN payloads, -0.0, infinities and 999999.0 as the file holds them; a longer record
    # is read in part, as the tool reads it.
    values = np.arange(2 * 16059, dtype=np.float32)
    values[:6] = from_bits(0x7FC12345, 0xFFA00001, 0x80000000, 0x7F800000, 0x497423F0, 0x00000001)
    (tmp_path / "odd.dat").write_bytes(record(values.astype("<f4").tobytes() + b"more", cuts=(1000, 70001)))
    raw = quelbrandt.open_dataset(tmp_path / "odd.dat", raw=True)
    assert (bits(raw.height).ravel() == bits(values[:16059])).all()
    assert (bits(raw.second).ravel() == bits(values[16059:])).all()
    assert raw.height.attrs["_FillValue"] == quelbrandt.SPVAL
    # Decoded, only 999999.0 is a missing height; NaNs of the file's own stay, and are
    # said to be there.
    with pytest.warns(RuntimeWarning, match=r"record 1: 2 heights are NaN in the file"):
        decoded = quelbrandt.open_dataset(tmp_path / "odd.dat")
    assert list(bits(decoded.height).ravel()[:6]) == [0x7FC12345, 0xFFA00001, 0x80000000, 0x7F800000,
                                                       0x7FC00000, 0x00000001]


def test_the_engine_is_found_by_xarray_in_the_build_tree(xr, files):
    given, output = files
    engine = xr.backends.list_engines()["quelbrandt"]
    assert os.path.dirname(os.path.realpath(sys.modules[type(engine).__module__].__file__)) == PACKAGE_DIR
    for path in (given, output):
        expected = quelbrandt.open_dataset(path)
        for engine in ("quelbrandt", None):   # named, or guessed from the file's length words
            opened = xr.open_dataset(path, engine=engine)
            xr.testing.assert_identical(opened, expected)
            assert (bits(opened.height) == bits(expected.height)).all()
    raw = xr.open_dataset(given, engine="quelbrandt", mask_and_scale=False)
    xr.testing.assert_identical(raw, quelbrandt.open_dataset(given, raw=True))
    assert list(xr.open_dataset(given, engine="quelbrandt", drop_variables="second").data_vars) == ["height"]


def test_records_of_neither_kind_and_damaged_files_are_refused(xr, tmp_path):
    (tmp_path / "short.dat").write_bytes(record(bytes(100000)))
    with pytest.raises(ValueError, match=r"short.dat: record 1 holds 100000 bytes: neither the tool's output "
                                         r"\(127836 bytes, 201 x 159 float32\) nor an input \(at least 128472 "
                                         r"bytes, 2 x 101 x 159 float32\)"):
        quelbrandt.open_dataset(tmp_path / "short.dat")
    (tmp_path / "cut.dat").write_bytes(record(bytes(127836))[:5000])
    for call in (quelbrandt.open_dataset, lambda p: xr.open_dataset(p, engine="quelbrandt")):
        with pytest.raises(quelbrandt.RecordError) as cut:
            call(tmp_path / "cut.dat")
        assert cut.value.code == 217
        # The report names the caller's own line, not the package's or xarray's.
        assert f" In source file {__file__}, at line number" in cut.value.report
    with pytest.raises(TypeError, match="a file named by a path"):
        xr.open_dataset(open(tmp_path / "cut.dat", "rb"), engine="quelbrandt")


@pytest.mark.parametrize("raw", [False, True], ids=["decoded", "raw"])
def test_opened_files_are_written_back_byte_for_byte(xr, files, tmp_path, raw):
    given, output = files
    ds = quelbrandt.open_dataset(given, raw=raw)
    for k, args in enumerate([(ds,), (ds.height, ds.second), (ds.height.transpose("k", "j"), ds.second)]):
        quelbrandt.write_heights(tmp_path / f"again{k}.dat", *args)
        assert (tmp_path / f"again{k}.dat").read_bytes() == given.read_bytes()
    out = quelbrandt.open_dataset(output, raw=raw)
    for k, data in enumerate([out, out.height, out.height.T]):
        quelbrandt.write_record(tmp_path / f"again{k}.92", data)
        assert (tmp_path / f"again{k}.92").read_bytes() == output.read_bytes()


def test_a_nan_of_a_changed_height_is_a_missing_height(xr, files, tmp_path):
    given, _ = files
    ds = quelbrandt.open_dataset(given)
    # Heights below the sea made missing, through xarray's own arithmetic (which keeps no
    # encoding): they are written as 999999.0, for the tool to fill.
    lower = ds.height.where(ds.height >= 0)
    quelbrandt.write_heights(tmp_path / "land.dat", lower, ds.second)
    written = quelbrandt.read_heights(tmp_path / "land.dat")
    below = (quelbrandt.read_heights(given) < 0)
    assert below.any() and (written[below] == quelbrandt.SPVAL).all()
    assert (bits(written[~below]) == bits(quelbrandt.read_heights(given)[~below])).all()
    with pytest.raises(TypeError, match="write it with write_heights"):
        quelbrandt.write_record(tmp_path / "no.92", ds)


def test_netcdf_files_show_the_grid_and_read_back_unchanged(xr, files, tmp_path):
    ncdump = shutil.which("ncdump")
    if ncdump is None:
        pytest.skip("ncdump is missing (tools/install-deps tests: netcdf-bin)")
    given, output = files
    for path, raw in ((given, False), (given, True), (output, False)):
        ds = quelbrandt.open_dataset(path, raw=raw)
        nc = tmp_path / f"{path.name}-{raw}.nc"
        ds.to_netcdf(nc)
        back = xr.open_dataset(nc, mask_and_scale=not raw)
        xr.testing.assert_identical(back, ds)
        for name in ds.data_vars:
            assert (bits(back[name]) == bits(ds[name])).all(), name
        back.close()
    header = subprocess.run([ncdump, "-h", str(tmp_path / "vurtopo.dat-False.nc")], capture_output=True,
                            text=True, check=True).stdout
    assert header == f"""netcdf vurtopo.dat-False {{
dimensions:
\tj = 159 ;
\tk = 101 ;
variables:
\tfloat height(j, k) ;
\t\theight:_FillValue = 999999.f ;
\t\theight:long_name = "terrain height" ;
\t\theight:units = "m" ;
\t\theight:coordinates = "i" ;
\tfloat second(j, k) ;
\t\tsecond:long_name = "second field, read by the tool and never used" ;
\t\tsecond:coordinates = "i" ;
\tint j(j) ;
\t\tj:long_name = "row of the grid, from 1" ;
\tint k(k) ;
\t\tk:long_name = "H point of the row, from 1" ;
\tint i(j, k) ;
\t\ti:long_name = "point of the row of the full grid: 2k - 1 in odd rows, 2k in even ones (202: outside the grid)" ;

// global attributes:
\t\t:content = "input of quelbrandt: compact E-grid heights and the second field" ;
\t\t:grid = "Arakawa E-grid" ;
\t\t:im = 201 ;
\t\t:jm = 159 ;
\t\t:imh = 101 ;
\t\t:storage_order = "k fastest: value (k, j) of a field is value (k - 1) + (j - 1) * imh of it" ;
\t\t:file = "{given}" ;
\t\t:record = 1 ;
}}
"""
    header = subprocess.run([ncdump, "-h", str(tmp_path / "fort.92-False.nc")], capture_output=True, text=True,
                            check=True).stdout
    assert "\tfloat height(j, i) ;\n" in header and "\tbyte h_point(j, i) ;\n" in header
    assert "\t\th_point:dtype = \"bool\" ;\n" in header and "\tint i(i) ;\n" in header


def test_without_xarray_the_package_works_and_open_dataset_says_what_it_needs(files, tmp_path):
    given, _ = files
    code = f"""
import sys
sys.modules["xarray"] = None   # as where it is not installed
import quelbrandt
assert quelbrandt.read_heights({str(given)!r}).shape == (159, 101)
quelbrandt.write_heights("again.dat", quelbrandt.read_heights({str(given)!r}))
try:
    quelbrandt.open_dataset({str(given)!r})
except ImportError as e:
    print(e)
"""
    env = clean_env(PYTHONPATH=os.path.dirname(PACKAGE_DIR))
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (
        0, "quelbrandt.open_dataset needs xarray (Debian: python3-xarray)\n", "")
