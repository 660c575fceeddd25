"""A look inside record files: `python3 -m quelbrandt inspect FILE...`.

For each file: its records as its length words frame them (a scan of its own, which only
describes), each record's values read as float32, and then what a run of the tool would
make of the file. That verdict is not worked out here: the tool's own steps run on the
file through the unit I/O layer and the routines (_core.run_on_input), and as an output
the file is read by the package's read_field, so a refusal is the run's own code, text
and report.
"""

import errno
import fcntl
import mmap
import os
import stat
import sys
import tempfile
from typing import Any, Dict, List, Optional

import numpy as np

from . import FULL_SHAPE, SPVAL, RecordError, _core, _layer, _path, read_field

_CONTINUATION = 0x80000000
_LENGTH = 0x7FFFFFFF
_ITEMS, _ITEM_VALUES = _core.RUN_READS     # the run's read statement: 2 items of 16059 values
_FULL_VALUES = FULL_SHAPE[0] * FULL_SHAPE[1]


# --- The records as the length words frame them --------------------------------

def _word(data, at):
    return int.from_bytes(data[at:at + 4], "little")


def _records(data, size) -> List[Dict[str, Any]]:
    """The records of a file's bytes, as a reader that follows the continuation bits of
    leading length words walks them; each with its subrecords, and where it is cut or a
    length word disagrees with its partner."""
    records: List[Dict[str, Any]] = []
    at = 0
    while at < size:
        record: Dict[str, Any] = {"record": len(records) + 1, "at": at, "subrecords": [], "length": 0,
                                  "bytes": 0, "damage": None}
        pieces = []
        while True:
            sub: Dict[str, Any] = {"at": at}
            record["subrecords"].append(sub)
            continues = len(record["subrecords"]) > 1
            if at + 4 > size:
                record["damage"] = (f"cut: the file ends at byte {size}, inside the leading length word of "
                                    f"subrecord {len(record['subrecords'])}")
                at = size
                break
            lead = _word(data, at)
            length = lead & _LENGTH
            sub.update(leading=lead, length=length)
            record["length"] += length
            start, end = at + 4, at + 4 + length
            if end + 4 > size:
                pieces.append(data[start:min(end, size)])
                record["damage"] = _cut(data, size, sub, start, end)
                at = size
                break
            pieces.append(data[start:end])
            trail = _word(data, end)
            sub["trailing"] = trail
            if trail != length | (_CONTINUATION if continues else 0):
                record["damage"] = (f"damaged length word: the trailing length word at byte {end} is {trail:#010x} "
                                    f"where the leading one at byte {at} ({lead:#010x}) asks for "
                                    f"{length | (_CONTINUATION if continues else 0):#010x}")
            at = end + 4
            if not lead & _CONTINUATION:
                break
        payload = b"".join(pieces)
        record["bytes"] = len(payload)
        record["end"] = at
        record["float32"] = _values(payload)
        records.append(record)
    return records


def _cut(data, size, sub, start, end):
    """What a subrecord that the file's end cuts short looks like: cut, or framed by a
    damaged leading length word when the file's last word would end it exactly there."""
    last = _word(data, size - 4) if size - 4 >= start else None
    there = size - start
    if last is not None and end > size and (last & _LENGTH) == size - 4 - start:
        return (f"damaged length word: the leading length word at byte {sub['at']} asks for {sub['length']} bytes, "
                f"past the end of the file at byte {size}, where the last word ({last:#010x}) would end a "
                f"subrecord of {there - 4} bytes")
    if end <= size:
        return f"cut: the file ends at byte {size}, inside the trailing length word at byte {end}"
    return (f"cut: the leading length word at byte {sub['at']} asks for {sub['length']} bytes; the file ends at "
            f"byte {size}, after {there} of them")


def _values(payload) -> Dict[str, Any]:
    """A payload read as float32: its count, least and greatest finite value, and the
    counts of NaN, +inf, -inf and 999999.0; with a note when the bytes read better as
    float64."""
    v = np.frombuffer(payload, dtype="<f4", count=len(payload) // 4)
    finite = v[np.isfinite(v)]
    described: Dict[str, Any] = {
        "count": int(v.size),
        "least": float(finite.min()) if finite.size else None,
        "greatest": float(finite.max()) if finite.size else None,
        "nan": int(np.isnan(v).sum()),
        "+inf": int(np.isposinf(v).sum()),
        "-inf": int(np.isneginf(v).sum()),
        "999999.0": int((v == SPVAL).sum()),
        "bytes_left": len(payload) % 4,
    }
    d = np.frombuffer(payload, dtype="<f8", count=len(payload) // 8)
    if len(payload) % 8 == 0 and d.size and np.any(d != 0):
        a = np.abs(d)
        # Heights as float64 read as float64 are finite and of the heights' size; as
        # float32 the same bytes are halves of numbers, which rarely are.
        plausible = np.isfinite(d) & (a <= 1e7) & ((a == 0) | (a >= 1e-6))
        if plausible.mean() >= 0.99:
            described["as_float64"] = {"count": int(d.size), "least": float(d[plausible].min()),
                                       "greatest": float(d[plausible].max())}
    return described


# --- What a run would make of the file -------------------------------------------

def _failure(e: RecordError) -> Dict[str, Any]:
    return {"code": e.code, "text": e.text, "operation": e.operation, "record": e.record, "report": e.report}


def _as_input(path) -> Dict[str, Any]:
    """The run's steps on the file as its vurtopo.dat."""
    encoded, given = _path(path)
    try:
        read, filled, full, printed = _layer(_core.run_on_input, given, encoded, given, "", 0)
    except RecordError as e:
        return {"valid": False, **_failure(e)}
    missing = read == SPVAL
    result = {"valid": True, "missing_heights": int(missing.sum()), "filled_with": None,
              "nan_in_field": int(np.isnan(full).sum()), "lines": printed}
    if missing.any() and not missing.all():
        result["filled_with"] = float(filled[missing][0])
    return result


def _fifo_as_input() -> Dict[str, Any]:
    """The run's steps on a FIFO of this call's own, with no writer: what a run does with
    any FIFO, found without opening the caller's, where a program waiting to write it
    would take the open for its reader and go on."""
    with tempfile.TemporaryDirectory(prefix="quelbrandt-inspect-") as folder:
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo, 0o600)
        verdict = _as_input(fifo)
    verdict["report"] = None   # it would name this FIFO, not the caller's
    return verdict


def _as_output(path, records) -> Dict[str, Any]:
    """Whether the file is what the tool writes: read whole by read_field as one record of
    the full field, with no further record, in one subrecord with its length words whole."""
    try:
        read_field(path)
        read = True
    except (RecordError, ValueError):   # shorter, cut, or longer
        read = False
    first = records[0]
    if read and not first["damage"] and len(first["subrecords"]) == 1 and len(records) == 1:
        return {"whole": True, "why": None}
    if first["damage"]:
        why = f"record 1: {first['damage']}"
    elif read and len(first["subrecords"]) > 1:
        why = f"record 1 is in {len(first['subrecords'])} subrecords, where the tool writes one"
    elif read:
        more = len(records) - 1
        why = f"{more} more record follows the first" if more == 1 else f"{more} more records follow the first"
        damaged = next((r for r in records if r["damage"]), None)
        if damaged:
            why += f"; record {damaged['record']}: {damaged['damage']}"
    else:
        why = (f"record 1 holds {first['length']} bytes, where the tool writes {_FULL_VALUES * 4} "
               f"({FULL_SHAPE[1]} x {FULL_SHAPE[0]} float32)")
    return {"whole": False, "why": why}


def _where(described, failure) -> Optional[str]:
    """Where in the file a refused read fails, as the records show it."""
    records = described.get("records")
    if records is None:
        return None
    if not records:
        return "the file is empty"
    number = failure.get("record") or 0
    if not 1 <= number <= len(records):
        return None
    record = records[number - 1]
    if failure["code"] == 219:
        pieces = len(record["subrecords"])
        subs = f" in {pieces} subrecords" if pieces > 1 else ""
        return (f"record {number} holds {record['length']} bytes ({record['length'] // 4} values){subs}; "
                f"the run reads {_ITEMS} x {_ITEM_VALUES} values ({_ITEMS * _ITEM_VALUES * 4} bytes)")
    return f"record {number}: {record['damage']}" if record["damage"] else None


# --- One file ----------------------------------------------------------------------

def inspect_file(path) -> Dict[str, Any]:
    """What inspect says of one file, as its JSON holds it."""
    described: Dict[str, Any] = {"file": os.fsdecode(path), "kind": None, "error": None}
    name = described["file"]
    if name != name.strip(" "):
        described["error"] = "a name that begins or ends with a blank, which a run's OPEN trims: not inspected"
        return described
    try:
        st = os.stat(path)
    except OSError as e:
        missing = e.errno in (errno.ENOENT, errno.ENOTDIR)
        described.update(kind="missing" if missing else "unknown", error=e.strerror, input=_as_input(path))
        return described
    if stat.S_ISFIFO(st.st_mode):
        described.update(kind="fifo", error="a FIFO, not opened, since a program waiting to write it would take "
                                            "the open for its reader", input=_fifo_as_input())
        return described
    if stat.S_ISDIR(st.st_mode):
        described.update(kind="directory", error="a directory", input=_as_input(path))
        return described
    if not stat.S_ISREG(st.st_mode):
        device = stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode)
        described.update(kind="device" if device else "other", error="not a regular file, not opened")
        return described
    described["kind"] = "file"
    try:
        # Not waiting at the open, should a FIFO have taken the file's place meanwhile.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        described.update(error=e.strerror, input=_as_input(path))
        return described
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            described["error"] = "no longer a regular file, not read"
            return described
        _share(f, path)
        try:
            size = os.fstat(fd).st_size
            records: List[Dict[str, Any]] = []
            if size:   # mmap maps no empty file
                with mmap.mmap(fd, size, prot=mmap.PROT_READ) as data:
                    records = _records(data, size)
        except OSError as e:   # an error of the disk, say
            described["error"] = e.strerror
            return described
        described.update(size=size, records=records, input=_as_input(path))
        described["output"] = (_as_output(path, records) if records else
                               {"whole": False, "why": "the file is empty"})
    return described


def _share(f, path):
    """Holds the shared lock that the tool's readers hold, so that a run writing the file
    is waited for and no run writes it while it is looked at."""
    try:
        fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"quelbrandt inspect: waiting for another run's lock on {os.fsdecode(path)}", file=sys.stderr,
              flush=True)
        fcntl.flock(f, fcntl.LOCK_SH)
    except OSError:
        pass   # a file system without locks: looked at without one, as the tool's readers do


def verdict_ok(described) -> bool:
    """Whether the file was read whole and would serve the tool: as its input, or as the
    output it writes. Not when the run would end well with a field made of bad data,
    which it hands over without a word: values that read as float64, every height
    missing, NaNs in its field."""
    if described["error"] is not None:
        return False
    if any(r["damage"] or "as_float64" in r["float32"] for r in described["records"]):
        return False
    verdict = described["input"]
    sound = verdict["valid"] and verdict["nan_in_field"] == 0 and not (
        verdict["missing_heights"] and verdict["filled_with"] is None)
    return sound or described["output"]["whole"]


# --- Plain text ----------------------------------------------------------------------

def _num(value):
    return str(np.float32(value))


def _values_line(v):
    if not v["count"]:
        text = "no float32 values"
    else:
        span = (f" from {_num(v['least'])} to {_num(v['greatest'])}" if v["least"] is not None
                else ", none of them finite")
        text = (f"{v['count']} float32 values{span}; NaN {v['nan']}, +inf {v['+inf']}, -inf {v['-inf']}, "
                f"999999.0 {v['999999.0']}")
    if v["bytes_left"]:
        text += f"; {v['bytes_left']} byte" + ("" if v["bytes_left"] == 1 else "s") + " left over"
    lines = [text]
    f64 = v.get("as_float64")
    if f64:
        lines.append(f"these bytes read better as {f64['count']} float64 values, from {f64['least']:g} to "
                     f"{f64['greatest']:g}: the tool reads float32")
    return lines


def _subrecord_line(k, sub):
    if "leading" not in sub:
        return f"subrecord {k} at byte {sub['at']}: cut inside its leading length word"
    lead = f"leading word {sub['leading']:#010x}" + (" (more follows)" if sub["leading"] & _CONTINUATION else "")
    if "trailing" not in sub:
        return f"subrecord {k} at byte {sub['at']}: {sub['length']} bytes asked for, {lead}, no trailing word"
    trail = f"trailing word {sub['trailing']:#010x}" + (" (continues)" if sub["trailing"] & _CONTINUATION else "")
    return f"subrecord {k} at byte {sub['at']}: {sub['length']} bytes, {lead}, {trail}"


def _input_lines(described) -> List[str]:
    verdict = described["input"]
    if verdict["valid"]:
        missing = verdict["missing_heights"]
        if missing == 0:
            said = "no missing heights"
        elif verdict["filled_with"] is None:
            said = "every height is 999999.0: the run leaves them, and its field is 999999.0 everywhere"
        else:
            said = f"{missing} missing heights (999999.0), which the run fills with {_num(verdict['filled_with'])}"
        if verdict["nan_in_field"]:
            said += f"; its field holds {verdict['nan_in_field']} NaN values"
        return [f"as an input: a run reads it, {said}; it prints", *("  " + line for line in verdict["lines"])]
    where = _where(described, verdict)
    stop = f"a run would stop with {verdict['code']} ({verdict['text']}) at {verdict['operation']}"
    return [f"as an input: refused: {where}: {stop}" if where else f"as an input: refused: {stop}",
            *("  " + line for line in verdict["report"].splitlines())]


def text(described) -> List[str]:
    """The lines that inspect prints for one file."""
    name = described["file"]
    records = described["records"]
    count = f"{len(records)} record" + ("" if len(records) == 1 else "s")
    out = [f"{name}: {described['size']} bytes, {count}"]
    for r in records:
        subs = r["subrecords"]
        held = f"{r['bytes']} bytes" if r["bytes"] == r["length"] else f"{r['bytes']} of its {r['length']} bytes"
        head = f"  record {r['record']} at byte {r['at']}: {held}"
        if len(subs) == 1 and not r["damage"]:
            out.append(f"{head}, one subrecord, length words {subs[0]['leading']:#010x}")
        else:
            out.append(f"{head} in {len(subs)} subrecord" + ("" if len(subs) == 1 else "s"))
            out.extend(f"    {_subrecord_line(k, sub)}" for k, sub in enumerate(subs, 1))
            if r["damage"]:
                out.append(f"    {r['damage']}")
        out.extend(f"    {line}" for line in _values_line(r["float32"]))
    out.extend(f"  {line}" for line in _input_lines(described))
    output = described["output"]
    if output["whole"]:
        out.append(f"  as an output: the tool's: one record of the full field, {FULL_SHAPE[1]} x {FULL_SHAPE[0]} float32")
    else:
        out.append(f"  as an output: not the tool's: {output['why']}")
    return out


def error_line(described) -> str:
    """The one line for a file that was not read: why, and what a run would do with it."""
    line = f"quelbrandt inspect: {described['file']}: {described['error']}"
    verdict = described.get("input")
    if verdict is not None and not verdict["valid"]:
        line += f"; a run would stop with {verdict['code']} ({verdict['text']}) at {verdict['operation']}"
    return line
