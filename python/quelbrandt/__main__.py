"""python3 -m quelbrandt inspect [--json] FILE...: the records of each file, and what a run
of the tool would make of it as its input and whether it is the tool's output.

Exit status: 0 every file was read whole and would serve the tool, as its input or as
its output; 1 a file is missing, not a regular file, damaged, or neither (a refused
input, or one of which a run would make a field of bad data); 2 a wrong command line;
130 interrupted.
"""

import argparse
import json
import os
import sys
import warnings

from . import LockWarning
from ._inspect import error_line, inspect_file, text, verdict_ok


def _parser():
    parser = argparse.ArgumentParser(prog="python3 -m quelbrandt",
                                     description="Looks at the tool's record files.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    inspect = commands.add_parser(
        "inspect", help="the records of each file, and what a run of the tool would make of it",
        description="For each file: its records (length words, subrecords, continuation bits, where a "
                    "record is cut or a length word damaged) and each record's values read as float32; then "
                    "what a run of the tool would make of it as its vurtopo.dat (its missing heights and "
                    "console lines, or the failure it would stop with, and its report), and whether it is "
                    "the tool's fort.92. Status 0 when every file was read whole and would serve the tool, "
                    "1 when one is missing, not a regular file, damaged or would serve as neither (refused, "
                    "or made by a run into a field of bad data: values that read as float64, every height "
                    "missing, NaNs), 2 on a wrong command line.")
    inspect.add_argument("files", nargs="+", metavar="FILE", help="a record file")
    inspect.add_argument("--json", action="store_true", help="one JSON document on standard output, for scripts")
    return parser


def _show_lock_waits(message, category, filename, lineno, file=None, line=None):
    # A wait for a run's lock is said in one line, as the tool says it.
    if issubclass(category, LockWarning):
        print(message, file=sys.stderr, flush=True)
    else:
        _shown(message, category, filename, lineno, file, line)


_shown = warnings.showwarning


class _OutputFailed(Exception):
    """Standard output could not be written."""


def _out(line):
    try:
        print(line, flush=True)
    except OSError as e:
        raise _OutputFailed(e.strerror) from None


def main(argv=None) -> int:
    arguments = _parser().parse_args(argv)
    warnings.showwarning = _show_lock_waits
    files = []
    for k, path in enumerate(arguments.files):
        described = inspect_file(path)
        if described["error"] is not None:
            print(error_line(described), file=sys.stderr, flush=True)
        elif not arguments.json:
            _out("\n".join(text(described)) + ("\n" if k + 1 < len(arguments.files) else ""))
        files.append(described)
    if arguments.json:
        _out(json.dumps({"files": files}, indent=2))
    return 0 if all(verdict_ok(d) for d in files) else 1


def _run():
    try:
        status = main()
    except KeyboardInterrupt:
        print("quelbrandt inspect: interrupted", file=sys.stderr)
        status = 130
    except _OutputFailed as e:
        # What is left in the stream's buffer can go nowhere either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        print(f"quelbrandt inspect: standard output: {e}", file=sys.stderr)
        status = 1
    sys.exit(status)


if __name__ == "__main__":
    _run()
