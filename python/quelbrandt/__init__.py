"""quelbrandt's E-grid routines and record files, from the same compiled code as the tool.

Fields are numpy float32 arrays shaped (rows, points per row): field[j - 1, i - 1] is
point (i, j), the first index i running fastest in storage as in the files. Every
routine gives the tool's own bits: its sums grouped as the tool groups them, its
comparisons ordered, NaN payloads and -0.0 kept.

    >>> import quelbrandt
    >>> heights = quelbrandt.read_heights("vurtopo.dat")         # (159, 101)
    >>> full, lines = quelbrandt.fillv(heights)                   # (159, 201), mode 1
    >>> quelbrandt.clip_negative(full, in_place=True)
    >>> quelbrandt.write_record("mine.92", full)                  # what the tool writes

The routines return new arrays and leave their arguments as they are, unless out= or
in_place=True asks otherwise. An array-like (a list, an xarray DataArray) goes through
numpy.asarray; an array of another byte order, or one that is not contiguous, is
converted; any other dtype than float32 is refused. The console lines that
FILLV and EFILL write come back as lists of str and never reach standard output. From
WITHOUT_GIL_FROM values on (65536), a routine runs without the GIL.

Record files are read and written by the tool's own unit I/O layer: read_record gives a
record's payload with its subrecords joined, read_heights and read_field read fields as
the tool reads them, write_record writes a record as the tool writes one (a file that
holds more is cut after it), and write_heights writes the input that the tool reads.
Readers hold a shared lock on a regular file while they read, so that a run that is
writing it is waited for; writers take the run's exclusive lock. A wait for a lock held
elsewhere is announced by a LockWarning that names the file, and Ctrl-C ends it with
KeyboardInterrupt, nothing read or cut; so it does a long pass over the records before
`index` (a device such as /dev/zero holds empty records without end). A damaged file
raises RecordError, which names the file as Python's own errors do and keeps the layer's
failure report: the operation, the record in transfer, and the line of the caller that
asked for it.

With xarray, open_dataset gives a record of either file as an xarray Dataset, with its
grid's coordinates and attributes, ready for to_netcdf; xr.open_dataset(path,
engine="quelbrandt") does the same. `python3 -m quelbrandt inspect FILE...` shows the
records of any file and what a run of the tool would make of it.
"""

import operator as _operator
import os as _os
import sys as _sys
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as _np

from . import _core

try:
    from typing import SupportsIndex as _Index
except ImportError:   # before Python 3.8
    _Index = int  # type: ignore
try:
    from numpy.typing import ArrayLike as _ArrayLike, NDArray as _NDArray
    _Field = _NDArray[_np.float32]
except ImportError:   # before numpy 1.21
    _ArrayLike = Any  # type: ignore
    _Field = Any  # type: ignore

# What the record files' functions take for a path, as open() does.
_Path = Union[str, bytes, "_os.PathLike[str]", "_os.PathLike[bytes]"]

__version__ = _core.__version__

__all__ = [
    "fillv", "efill", "minmax", "clip_negative", "coefi", "coefj",
    "read_record", "write_record", "read_heights", "write_heights", "read_field", "open_dataset",
    "RecordError", "LockWarning", "SPVAL", "COMPACT_SHAPE", "FULL_SHAPE", "FAILURE_CODES", "WITHOUT_GIL_FROM",
]

SPVAL: _np.float32 = _np.float32(_core.SPVAL)        # a missing height, 999999.0
COMPACT_SHAPE: Tuple[int, int] = _core.COMPACT_SHAPE  # the tool's heights: rows, H points per row, (159, 101)
FULL_SHAPE: Tuple[int, int] = _core.FULL_SHAPE        # the tool's full field: rows, points per row, (159, 201)
# The failure codes of the unit I/O layer and their texts, as a RecordError's code holds them.
FAILURE_CODES: Dict[int, str] = dict(_core.FAILURE_CODES)
WITHOUT_GIL_FROM: int = _core.WITHOUT_GIL_FROM

_INT32 = 2 ** 31
_FLOAT32 = _np.dtype(_np.float32)


# --- Arguments --------------------------------------------------------------

def _numbers(name, value):
    """value as a numpy array of float32, any shape: an array as it is, an array-like (a
    list, an xarray DataArray) through numpy.asarray; any other dtype is refused."""
    array = value
    if not isinstance(value, _np.ndarray):
        array = _np.asarray(value)
        if array.dtype.kind not in "biufc":
            raise TypeError(f"{name} must be a numpy array of float32 or an array-like of numbers, "
                            f"not {type(value).__name__}")
    if array.dtype.kind != "f" or array.dtype.itemsize != 4:
        fix = f"{name}.astype(numpy.float32)" if array is value else f"numpy.asarray({name}).astype(numpy.float32)"
        raise TypeError(f"{name} must be an array of float32, not {array.dtype}: convert it with {fix}")
    return array


def _native(array):
    """A float32 array as the compiled routines can take it as it is: C-contiguous,
    aligned and in the host's byte order, converted (bits unchanged) when it is not."""
    if _direct(array, writable=False):
        return array
    return _np.array(array, dtype=_FLOAT32, order="C")


def _field(name, value):
    """value as a 2-D float32 array that the routines can take as it is (_native)."""
    array = _numbers(name, value)
    if array.ndim != 2:
        raise ValueError(f"{name} must have 2 dimensions (rows, points per row), not {array.ndim}")
    for axis, what in ((0, "rows"), (1, "points per row")):
        if array.shape[axis] >= _INT32:
            raise ValueError(f"{name} has {array.shape[axis]} {what}, more than a 32-bit extent")
    return _native(array)


def _direct(a, writable=True):
    """Whether the compiled routines can read (and write) a float32 array as it is."""
    return (a.dtype == _FLOAT32 and a.dtype.isnative and a.flags.c_contiguous and a.flags.aligned
            and (a.flags.writeable or not writable))


def _int32(name: str, value: Any) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        value = _operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not -_INT32 <= value < _INT32:
        raise ValueError(f"{name} = {value} is outside the 32-bit integers")
    return value


def _output(name, out, shape):
    """Checks an array given for a result: float32, the result's shape, writable."""
    if not isinstance(out, _np.ndarray):
        raise TypeError(f"{name} must be a numpy array of float32, not {type(out).__name__}")
    if out.dtype.kind != "f" or out.dtype.itemsize != 4:
        raise TypeError(f"{name} must be an array of float32, not {out.dtype}")
    if out.shape != tuple(shape):
        raise ValueError(f"{name} must have the shape {tuple(shape)}, not {out.shape}")
    if not out.flags.writeable:
        raise ValueError(f"{name} is read-only")


def _work(name, given, source, out, in_place):
    """For a routine that changes a field in place: the array it runs on, holding the
    values of `given` (source is `given` as _field returned it), and the array that is
    to receive the result afterwards, if that is another one."""
    if in_place and out is not None:
        raise ValueError(f"{name}: give out= or in_place=True, not both")
    if in_place:
        if not isinstance(given, _np.ndarray):
            raise TypeError(f"{name} must be a numpy array to be changed in place, not {type(given).__name__}")
        out = given
    if out is not None:
        _output(name if in_place else "out", out, source.shape)
        if _direct(out):
            if out is not given:
                _np.copyto(out, source)
            return out, None
        return (source.copy() if _np.may_share_memory(source, given) else source), out
    return (source.copy() if _np.may_share_memory(source, given) else source), None


def _done(work, target):
    if target is None:
        return work
    _np.copyto(target, work)
    return target


# --- Routines -----------------------------------------------------------------

def fillv(compact: _ArrayLike, mode: _Index = 1, im: Optional[_Index] = None, *,
          out: Optional[_np.ndarray] = None, in_place: bool = False) -> Tuple[_Field, List[str]]:
    """Expands a compact E-grid field onto the full E-grid, as FILLV does in the tool.

    compact: float32, shape (jm, imh): the H points of each row. im (values per full
    row) defaults to 2 * imh - 1 and may be 2 * imh; jm is the number of rows. First the
    SPVAL of compact are filled (EFILL, on a copy, made only when EFILL changes the
    heights, unless in_place=True), then every H
    point takes its value and every V point the mean of its two or four neighbouring H
    points, and V points below zero become +0.0 (mode 1) or 1.0E-5 (mode 2); any other
    mode leaves them. out: an array of shape (jm, im) for the full field.

    Returns (full, lines): the full field (out when given) and the console lines that
    FILLV and EFILL wrote, as a list of str.
    """
    source = _field("compact", compact)
    number = _int32("mode", mode)
    jm, imh = source.shape
    if imh == 0:
        raise ValueError("compact must hold at least one point per row")
    if im is None:
        points = 2 * imh - 1
    else:
        points = _int32("im", im)
        if points < 1 or (points + 1) // 2 != imh:
            raise ValueError(f"im = {points} does not fit compact rows of {imh} points: "
                             f"im must be {2 * imh - 1} or {2 * imh}")
    if points >= _INT32:
        raise ValueError(f"im = {points} is outside the 32-bit integers")
    if in_place:
        work, compact_target = _work("compact", compact, source, None, in_place)
        filled = None
    else:
        # The caller's own heights are only read: the routine fills a copy of
        # them in `filled` only when EFILL changes them (an array that is never
        # written takes no memory). A converted array is ours to fill.
        work, compact_target = source, None
        filled = _np.empty_like(source) if _np.may_share_memory(source, compact) else None
    full_target = None
    if out is None:
        full = _np.empty((jm, points), dtype=_FLOAT32)
    else:
        _output("out", out, (jm, points))
        if _direct(out) and not _np.may_share_memory(out, work):
            full = out
        else:
            full, full_target = _np.empty((jm, points), dtype=_FLOAT32), out
    lines = _core.fillv(work, full, number, points, jm, filled)
    _done(work, compact_target)
    return _done(full, full_target), lines


def efill(field: _ArrayLike, *, out: Optional[_np.ndarray] = None,
          in_place: bool = False) -> Tuple[_Field, List[str]]:
    """Fills the SPVAL of a field with the mean of its other values, as EFILL does.

    Only when the largest value that is not NaN equals SPVAL: every SPVAL then becomes
    the mean of the other values that are not NaN (summed in double precision in storage
    order, rounded once). A field of SPVAL only is left as it is, and then, and only then,
    EFILL writes its line.

    Returns (filled, lines): the filled field (a copy, out, or field itself with
    in_place=True) and EFILL's console line in a list, empty when it wrote none.
    """
    source = _field("field", field)
    work, target = _work("field", field, source, out, in_place)
    lines = _core.efill(work)
    return _done(work, target), lines


def minmax(field: _ArrayLike) -> Tuple[_np.float32, _np.float32]:
    """(vmin, vmax) of a field as MINMAX finds them, as numpy float32 values.

    Ordered comparisons in storage order from 1.0E30 and -1.0E30: a NaN never becomes
    vmax; it does become vmin until the next value replaces it.
    """
    vmin, vmax = _core.minmax(_field("field", field))
    return vmin, vmax


def clip_negative(field: _ArrayLike, *, out: Optional[_np.ndarray] = None, in_place: bool = False) -> _Field:
    """The tool's clip pass: every value below zero becomes +0.0; -0.0, NaN and the
    rest stay. Value by value, so field may have any shape. Returns the clipped field
    (a copy, out, or field itself with in_place=True)."""
    source = _native(_numbers("field", field))
    work, target = _work("field", field, source, out, in_place)
    _core.clip_negative(work)
    return _done(work, target)


def _stencil(routine, field, i, j, along_row):
    source = _field("field", field)
    jm, im = source.shape
    i, j = _int32("i", i), _int32("j", j)
    # The four samples lie two points apart from (i, j) on, and all in the field.
    if along_row:
        if not (1 <= i and i + 6 <= im):
            raise IndexError(f"i = {i} is outside 1 to {im - 6}: the samples (i, j) to (i + 6, j) "
                             f"must lie in rows of {im} points")
        if not 1 <= j <= jm:
            raise IndexError(f"j = {j} is outside 1 to {jm}, the rows of field")
    else:
        if not 1 <= i <= im:
            raise IndexError(f"i = {i} is outside 1 to {im}, the points of a row of field")
        if not (1 <= j and j + 6 <= jm):
            raise IndexError(f"j = {j} is outside 1 to {jm - 6}: the samples (i, j) to (i, j + 6) "
                             f"must lie in the {jm} rows of field")
    a, b, c, d = routine(source, i, j)
    return a, b, c, d


def coefi(field: _ArrayLike, i: _Index, j: _Index) -> Tuple[_np.float32, _np.float32, _np.float32, _np.float32]:
    """(a, b, c, d), float32, of the cubic a t^3 + b t^2 + c t + d through the four samples
    (i, j), (i + 2, j), (i + 4, j), (i + 6, j) of field at t = 1, 2, 3, 4, as COEFI gives
    them. i and j count from 1, as the tool counts them."""
    return _stencil(_core.coefi, field, i, j, along_row=True)


def coefj(field: _ArrayLike, i: _Index, j: _Index) -> Tuple[_np.float32, _np.float32, _np.float32, _np.float32]:
    """As coefi, along a column: the samples (i, j), (i, j + 2), (i, j + 4), (i, j + 6)."""
    return _stencil(_core.coefj, field, i, j, along_row=False)


# --- Record files -------------------------------------------------------------

class RecordError(OSError):
    """A record file that the unit I/O layer could not read or write.

    str() names the file as Python's own OSErrors do: "[Errno 2] No such file or
    directory: 'nope.dat'" for a failure of the system, "[Code 217] attempt to read past
    end of file: 'cut.dat', record 1" for one of the layer's own codes. Attributes: code
    (200 and above: the layer's own code; below: the system's error number), operation,
    unit, record (the record in transfer, counted from 1, or None), report (the layer's
    whole failure report, as the tool writes it on standard error: its heading, the
    file's line with the record in transfer, and the place of the statement, which is
    the caller's file and line), strerror (the text of the error number, else of the
    code), text (the code's text as the report prints it: for 209 the layer's own, where
    strerror is the system's), errno (the system's error number, for 209 the one that
    the open of the missing file met; else None) and filename (the path as given). They
    are the parts of the layer's failure, as its report prints them.

    A failure with an error number is also the built-in OSError subclass of that number:
    a missing file is a FileNotFoundError, a directory an IsADirectoryError.
    """

    code: int
    text: str
    operation: str
    unit: int
    record: Optional[int]
    report: str

    def __init__(self, code: int, operation: str, unit: int, report: str, filename: Any, *,
                 record: Optional[int] = None, text: str = "", system_error: int = 0) -> None:
        number = system_error or None
        super().__init__(number, _os.strerror(number) if number is not None else text, filename)
        self.code, self.operation, self.unit, self.report, self.record = code, operation, unit, report, record
        self.text = text or self.strerror

    def __str__(self) -> str:
        if self.errno is not None:
            return super().__str__()
        record = "" if self.record is None else f", record {self.record}"
        return f"[Code {self.code}] {self.strerror}: {self.filename!r}{record}"

    def __reduce__(self):
        return _record_error, (self.code, self.operation, self.unit, self.record, self.text,
                               self.errno or 0, self.report, self.filename)


LockWarning = _core.LockWarning   # made with the compiled part, whose waits raise it

_KINDS: Dict[type, type] = {}   # the RecordError classes that are also a built-in OSError subclass


def _record_error(code, operation, unit, record, text, system_error, report, filename):
    """The RecordError for a failure's parts, of the class that also names its error
    number."""
    builtin = type(OSError(system_error, "")) if system_error else OSError
    kind = RecordError
    if builtin is not OSError:
        kind = _KINDS.get(builtin)
        if kind is None:
            kind = _KINDS[builtin] = type(builtin.__name__.replace("Error", "") + "RecordError",
                                          (RecordError, builtin), {"__module__": __name__})
    return kind(code, operation, unit, report, filename, record=record, text=text, system_error=system_error)


def _path(path):
    """The bytes of a path as the system takes them, and the path as given."""
    try:
        given = _os.fspath(path)
    except TypeError:
        raise TypeError(f"path must be a str, bytes or os.PathLike, not {type(path).__name__}") from None
    encoded = _os.fsencode(given)
    if b"\0" in encoded:
        raise ValueError("path: embedded null byte")
    return encoded, given


def _caller():
    """The place that a failure report names: the file and line of the caller's call."""
    try:
        frame = _sys._getframe(2)
    except ValueError:   # called with no Python frame above
        return "", 0
    return frame.f_code.co_filename, min(frame.f_lineno or 0, _INT32 - 1)


def _index(index):
    """index as an int; whether it counts a record is the compiled part's to say."""
    if isinstance(index, bool):
        raise TypeError("index must be an integer, not bool")
    try:
        return _operator.index(index)
    except TypeError:
        raise TypeError(f"index must be an integer, not {type(index).__name__}") from None


def _layer(call, given, *args):
    try:
        return call(*args)
    except _core.LayerFailure as failure:
        parts = dict(failure.args[0], report=_os.fsdecode(failure.args[0]["report"]))
        raise _record_error(**parts, filename=given) from None


def read_record(path: _Path, index: _Index = 0) -> bytes:
    """The payload bytes of record `index` (from 0 to 2**63 - 1) of a record file, its
    subrecords joined. Raises RecordError for a file that ends before it or in it."""
    encoded, given = _path(path)
    source, line = _caller()
    return _layer(_core.read_record, given, encoded, given, _index(index), source, line)


def write_record(path: _Path, data: Union[_ArrayLike, bytes, bytearray, memoryview]) -> None:
    """Writes data as one record to the file at path, as the tool writes its output: the
    file is created (0666 less the umask) or cut after the record, under an exclusive
    lock. data: an array (or array-like) of 4-byte numbers, such as float32, whose values
    are written little-endian whatever the host (as the tool writes its field); or raw
    bytes (bytes, bytearray, a memoryview of bytes), written as they are. An array of
    other values is refused, since the tool would read its bytes as float32: give
    data.astype(numpy.float32), or data.tobytes() for its bytes as they are. An xarray
    Dataset of the tool's output, as open_dataset gives it, or its height, is written as
    the tool writes the field."""
    data = _dataset.record_of(data)
    encoded, given = _path(path)
    source, line = _caller()
    _write(given, encoded, [_record_bytes(data)], source, line)


def _record_bytes(data):
    """The bytes of data as a record holds them (write_record)."""
    if isinstance(data, (bytes, bytearray)):
        return memoryview(data)
    if isinstance(data, memoryview) and data.format in ("B", "b", "c"):
        return data if data.c_contiguous else memoryview(data.tobytes())
    if isinstance(data, _np.ndarray):
        array = data
        if array.dtype.hasobject:
            raise TypeError("data must hold numbers, not Python objects")
    else:
        array = None if isinstance(data, str) else _np.asarray(data)
        if array is None or array.dtype.kind not in "biufc":
            raise TypeError(f"data must be bytes-like or a numpy array, not {type(data).__name__}")
    if array.dtype.kind not in "iuf" or array.dtype.itemsize != 4:
        of = "data" if array is data else "numpy.asarray(data)"
        size = "1 byte" if array.dtype.itemsize == 1 else f"{array.dtype.itemsize} bytes"
        raise TypeError(f"data holds {array.dtype} values of {size} each, where a record "
                        f"holds 4-byte values and the tool reads them as float32: give {of}.astype(numpy.float32), "
                        f"or its bytes as they are ({of}.tobytes())")
    little = _np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("<"))
    return memoryview(little).cast("B")


def _write(given, encoded, items, source, line):
    _layer(_core.write_record, given, encoded, given, items, source, line)


def write_heights(path: _Path, heights: _ArrayLike, second: Optional[_ArrayLike] = None) -> None:
    """Writes a vurtopo.dat record as the tool reads it, as the one record of the file at
    path (created, or cut after it, as write_record does): the heights and then the
    second field, which the tool reads and never uses (zeros unless given). Each is
    float32 of the compact shape COMPACT_SHAPE, (159, 101): rows, H points per row;
    anything else is refused (a float64 array: give heights.astype(numpy.float32)).

    heights may be an xarray Dataset of an input, as open_dataset gives it (its height
    and second), or its height alone: written back, nothing changed, it gives the bytes
    of the record it came from. A NaN of an xarray height is a missing height, 999999.0,
    unless the height holds raw values (open_dataset(..., raw=True))."""
    heights, second = _dataset.heights_of(heights, second)
    encoded, given = _path(path)
    source, line = _caller()
    fields = [_compact("heights", heights), _compact("second", second) if second is not None
              else _np.zeros(COMPACT_SHAPE, dtype="<f4")]
    _write(given, encoded, [memoryview(f).cast("B") for f in fields], source, line)


def _compact(name, value):
    """A field of the tool's input as its record holds it: float32 of COMPACT_SHAPE,
    little-endian and contiguous."""
    array = _numbers(name, value)
    if array.shape != COMPACT_SHAPE:
        raise ValueError(f"{name} must have the compact shape {COMPACT_SHAPE} that the tool reads, "
                         f"not {array.shape}")
    return _np.ascontiguousarray(array, dtype="<f4")


def _shape(shape):
    """shape as two ints; whether they make one item of a record is the compiled part's
    to say."""
    try:
        rows, points = (_operator.index(n) for n in shape)
    except (TypeError, ValueError):
        raise TypeError(f"shape must be two whole numbers (rows, points per row), not {shape!r}") from None
    return rows, points


def read_heights(path: _Path, index: _Index = 0, shape: Tuple[_Index, _Index] = COMPACT_SHAPE) -> _Field:
    """The height field of a vurtopo.dat record (record `index`, from 0), read as the tool
    reads it: the record holds the heights and a second field of the same shape (read,
    not returned); a longer record is read in part, a shorter one raises RecordError
    (219), before memory is taken for the shape asked for."""
    encoded, given = _path(path)
    source, line = _caller()
    rows, points = _shape(shape)
    heights, _ = _layer(_core.read_fields, given, encoded, given, _index(index), rows, points, 2, False,
                        source, line)
    return heights


def read_field(path: _Path, index: _Index = 0, shape: Tuple[_Index, _Index] = FULL_SHAPE) -> _Field:
    """The full field of a fort.92 record (record `index`, from 0): a record of exactly
    one field of the given shape. A shorter record raises RecordError (219), before memory
    is taken for the shape asked for; a longer one ValueError."""
    encoded, given = _path(path)
    source, line = _caller()
    rows, points = _shape(shape)
    field, more = _layer(_core.read_fields, given, encoded, given, _index(index), rows, points, 1, True,
                         source, line)
    if more:
        raise ValueError(f"{given}: record {_index(index) + 1} holds more than the {rows * points * 4} "
                         f"bytes of a {rows} x {points} field")
    return field


from . import _dataset  # noqa: E402  (it stands on the calls above)
from ._dataset import open_dataset  # noqa: E402
