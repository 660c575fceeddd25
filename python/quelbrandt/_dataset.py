"""The tool's record files as xarray datasets, and those datasets back as the tool's records.

xarray is imported only when a dataset is made, so that the package works without it.
"""

import os
import sys
import warnings
from typing import TYPE_CHECKING, Any, Iterable, Optional, Tuple, Union

import numpy as np

from . import COMPACT_SHAPE, FULL_SHAPE, SPVAL, _core, _Index, _index, _layer, _path

if TYPE_CHECKING:
    import xarray

# A path, as open() takes it (the package's own, with names of this module).
_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The payload of each kind of record: the tool's output holds the full field exactly; an
# input holds the heights and the second field, and may hold more, which the tool skips.
_FULL_BYTES = FULL_SHAPE[0] * FULL_SHAPE[1] * 4
_COMPACT_VALUES = COMPACT_SHAPE[0] * COMPACT_SHAPE[1]
_INPUT_BYTES = 2 * _COMPACT_VALUES * 4


def _xarray():
    try:
        import xarray
    except ImportError:
        raise ImportError("quelbrandt.open_dataset needs xarray (Debian: python3-xarray)") from None
    return xarray


def open_dataset(path: _Path, index: _Index = 0, *, raw: bool = False) -> "xarray.Dataset":
    """Record `index` (from 0) of one of the tool's files as an xarray Dataset.

    The tool's output (a record of the full field, as in fort.92) gives the variable
    `height`, dims ("j", "i"): coordinates i = 1..201 and j = 1..159, the grid's own
    indices, and a boolean `h_point` coordinate that is True at the H points. An input
    (a record of the compact heights and the second field, as in vurtopo.dat, read as
    the tool reads it) gives `height` and `second`, dims ("j", "k"), k = 1..101 counting
    the H points of a row, with the coordinate `i` of each on the full grid. The
    attributes name the grid, its sizes, the storage order, the file and the record.

    The heights of an input that are 999999.0 are missing values: NaN, and 999999.0
    again in a netCDF file or written back by write_heights; raw=True gives every value
    as the file holds it, NaN payloads included, with _FillValue 999999.0 as an
    attribute. The file is read by the package's own reader (read_record), with its
    lock and its errors (RecordError); a record of neither kind is a ValueError.
    """
    return _read(path, index, raw)


def _outside():
    """The place that a failure report names: the file and line of the first caller
    outside this package and xarray."""
    frame = sys._getframe(1)
    while frame is not None and frame.f_globals.get("__name__", "").partition(".")[0] in ("quelbrandt", "xarray"):
        frame = frame.f_back
    if frame is None:
        return "", 0
    return frame.f_code.co_filename, min(frame.f_lineno or 0, 2 ** 31 - 1)


def _read(path, index, raw):
    xr = _xarray()
    encoded, name = _path(path)
    number = _index(index)
    source, line = _outside()
    payload = _layer(_core.read_record, name, encoded, name, number, source, line)
    # The host's byte order, the bits unchanged.
    values = np.frombuffer(payload, dtype="<f4", count=min(len(payload) // 4, 2 * _COMPACT_VALUES)).astype(np.float32)
    if len(payload) == _FULL_BYTES:
        variables, coords, attrs = _output(xr, values)
    elif len(payload) >= _INPUT_BYTES:
        variables, coords, attrs = _input(xr, values, raw)
        own = int(np.isnan(values[:_COMPACT_VALUES]).sum())
        if own and not raw:
            warnings.warn_explicit(f"{os.fsdecode(name)}: record {number + 1}: {own} heights are NaN in the file, "
                                   "which the decoded dataset cannot tell from the missing ones (999999.0); "
                                   "raw=True keeps them apart", RuntimeWarning, source, line)
    else:
        raise ValueError(f"{os.fsdecode(name)}: record {number + 1} holds {len(payload)} bytes: neither the tool's "
                         f"output ({_FULL_BYTES} bytes, {FULL_SHAPE[1]} x {FULL_SHAPE[0]} float32) nor an input "
                         f"(at least {_INPUT_BYTES} bytes, 2 x {COMPACT_SHAPE[1]} x {COMPACT_SHAPE[0]} float32)")
    record = number + 1
    attrs.update(file=os.fsdecode(name), record=np.int32(record) if record < 2 ** 31 else np.int64(record))
    coords = {"j": xr.Variable("j", _J, {"long_name": "row of the grid, from 1"}), **coords}
    return xr.Dataset(variables, coords=coords, attrs=attrs)


_J = np.arange(1, FULL_SHAPE[0] + 1, dtype=np.int32)
_HEIGHT = {"long_name": "terrain height", "units": "m"}
_GRID = {"grid": "Arakawa E-grid", "im": np.int32(FULL_SHAPE[1]), "jm": np.int32(FULL_SHAPE[0])}


def _output(xr, values):
    """The variables, coordinates and attributes of the tool's output."""
    i = np.arange(1, FULL_SHAPE[1] + 1, dtype=np.int32)
    h_point = (i[np.newaxis, :] + _J[:, np.newaxis]) % 2 == 0
    variables = {"height": xr.Variable(("j", "i"), values.reshape(FULL_SHAPE), _HEIGHT, {"_FillValue": None})}
    coords = {
        "i": xr.Variable("i", i, {"long_name": "point of the row, from 1"}),
        "h_point": xr.Variable(("j", "i"), h_point, {"long_name": "an H point (a height); else a V point"}),
    }
    attrs = {"content": "output of quelbrandt: the full E-grid field", **_GRID,
             "storage_order": "i fastest: point (i, j) is value (i - 1) + (j - 1) * im of the record"}
    return variables, coords, attrs


def _input(xr, values, raw):
    """The variables, coordinates and attributes of an input; the missing heights NaN
    unless raw."""
    k = np.arange(1, COMPACT_SHAPE[1] + 1, dtype=np.int32)
    heights, second = values[:_COMPACT_VALUES].reshape(COMPACT_SHAPE), values[_COMPACT_VALUES:].reshape(COMPACT_SHAPE)
    if raw:
        height = xr.Variable(("j", "k"), heights, {**_HEIGHT, "_FillValue": SPVAL})
    else:
        decoded = np.where(heights == SPVAL, np.float32(np.nan), heights)
        height = xr.Variable(("j", "k"), decoded, _HEIGHT, {"_FillValue": SPVAL})
    variables = {
        "height": height,
        "second": xr.Variable(("j", "k"), second, {"long_name": "second field, read by the tool and never used"},
                              {"_FillValue": None}),
    }
    # The k-th value of an odd row is the H point at i = 2k - 1, of an even row the
    # one at i = 2k; the last of an even row lies outside the grid.
    i_of = (2 * k[np.newaxis, :] - _J[:, np.newaxis] % 2).astype(np.int32)
    coords = {
        "k": xr.Variable("k", k, {"long_name": "H point of the row, from 1"}),
        "i": xr.Variable(("j", "k"), i_of, {"long_name": "point of the row of the full grid: 2k - 1 in odd rows, 2k in "
                                                         f"even ones ({2 * COMPACT_SHAPE[1]}: outside the grid)"}),
    }
    attrs = {"content": "input of quelbrandt: compact E-grid heights and the second field", **_GRID,
             "imh": np.int32(COMPACT_SHAPE[1]),
             "storage_order": "k fastest: value (k, j) of a field is value (k - 1) + (j - 1) * imh of it"}
    return variables, coords, attrs


# --- Back to the tool's records ----------------------------------------------------

def _xarray_kind(value):
    """"Dataset" or "DataArray" for an xarray object, else None; xarray is not imported for it."""
    xr = sys.modules.get("xarray")
    if xr is None:
        return None
    if isinstance(value, xr.Dataset):
        return "Dataset"
    if isinstance(value, xr.DataArray):
        return "DataArray"
    return None


def _field_values(name: str, array, dims: Tuple[str, str], missing: bool):
    """The values of a DataArray in the record's order (its dims turned to `dims` when it
    has those in another order); with `missing`, its NaNs are missing heights, 999999.0,
    unless it holds raw values (a _FillValue among its attributes, as raw=True gives)."""
    if set(array.dims) == set(dims):
        array = array.transpose(*dims)
    values = array.values
    if missing and "_FillValue" not in array.attrs and values.dtype.kind == "f" and np.isnan(values).any():
        values = np.where(np.isnan(values), values.dtype.type(SPVAL), values)
    return values


def heights_of(heights, second):
    """write_heights' arguments as arrays: a Dataset of an input (its height and second,
    unless second is given) or DataArrays of one; anything else as it is."""
    if _xarray_kind(heights) == "Dataset":
        dataset = heights
        if "height" not in dataset:
            raise ValueError("heights: the Dataset holds no variable 'height'")
        heights = dataset["height"]
        if second is None and "second" in dataset:
            second = dataset["second"]
    if _xarray_kind(heights) == "DataArray":
        heights = _field_values("heights", heights, ("j", "k"), missing=True)
    if _xarray_kind(second) == "DataArray":
        second = _field_values("second", second, ("j", "k"), missing=False)
    return heights, second


def record_of(data):
    """write_record's data as an array: the height of a Dataset of the tool's output, or a
    DataArray in the order of its dims ("j", "i"); anything else as it is."""
    if _xarray_kind(data) == "Dataset":
        if "second" in data:
            raise TypeError("data is a Dataset of an input (height and second): write it with write_heights")
        if "height" not in data:
            raise ValueError("data: the Dataset holds no variable 'height'")
        data = data["height"]
    if _xarray_kind(data) == "DataArray":
        data = _field_values("data", data, ("j", "i"), missing=False)
    return data


# --- The xarray engine ---------------------------------------------------------------

def can_open(filename_or_obj) -> bool:
    """Whether a path names a regular file whose first record is whole and of the size of
    the tool's output or input: a look at its length words, nothing more."""
    try:
        path = os.fspath(filename_or_obj)
        if not os.path.isfile(path):
            return False
        with open(path, "rb") as f:
            lead = int.from_bytes(f.read(4), "little")
            length = lead & 0x7FFFFFFF
            if lead >> 31 or not (length == _FULL_BYTES or length >= _INPUT_BYTES):
                return False
            f.seek(4 + length)
            return int.from_bytes(f.read(4), "little") == length
    except (TypeError, ValueError, OSError):
        return False


def open_for_xarray(filename_or_obj, drop_variables: Optional[Union[str, Iterable[str]]], mask_and_scale: bool,
                    index: Any) -> "xarray.Dataset":
    """What the engine gives xr.open_dataset: open_dataset's Dataset, mask_and_scale=False
    being raw=True."""
    if not isinstance(filename_or_obj, (str, bytes, os.PathLike)):
        raise TypeError("the quelbrandt engine reads a file named by a path (str, bytes or os.PathLike), "
                        f"not {type(filename_or_obj).__name__}")
    dataset = _read(filename_or_obj, index, raw=not mask_and_scale)
    if drop_variables is not None:
        dataset = dataset.drop_vars(drop_variables, errors="ignore")
    return dataset
