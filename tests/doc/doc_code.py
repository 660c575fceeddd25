"""The code that the documents show a user, as a user would copy it: the fenced blocks and
inline code of the Markdown pages, and the displays and quoted commands of the manual page,
its escapes undone.

Usage: doc_code.py c-reader PAGE   prints the manual page's reader in C
"""

import os
import re
import sys
from typing import List, NamedTuple

# What a roff escape in a display or a quoted command stands for. Anything else stops the
# reading: code that cannot be read back as typed is not run.
ROFF_ESCAPES = {r"\-": "-", r"\(aq": "'", r"\(dq": '"', r"\e": "\\", r"\&": "", r"\~": " ",
                r"\ ": " ", r"\fB": "", r"\fI": "", r"\fR": "", r"\fP": ""}
ROFF_ESCAPE = re.compile(r"\\(\(..|f.|.)")


class Code(NamedTuple):
    where: str      # file:line of its first line
    language: str   # "sh", "python" or "c"
    text: str
    shown: bool     # a block or display of its own, not code within a sentence


def unescape(line, where):
    def one(m):
        if m.group(0) not in ROFF_ESCAPES:
            raise ValueError(f"{where}: the escape {m.group(0)} has no plain text here")
        return ROFF_ESCAPES[m.group(0)]
    return ROFF_ESCAPE.sub(one, line)


def page_code(page):
    """The displays of a manual page (.nf to .fi) and the quoted arguments of its font
    macros, as code: C where a display includes a header, Python where it imports, shell
    otherwise (its "$ " prompts taken off)."""
    name = os.path.basename(page)
    found: List[Code] = []
    display, start = None, 0
    with open(page, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines, 1):
        where = f"{name}:{number}"
        if display is not None:
            if line.startswith(".fi"):
                text = "\n".join(display)
                if re.search(r"^#include ", text, re.M):
                    language = "c"
                elif re.search(r"^import ", text, re.M):
                    language = "python"
                else:
                    language = "sh"
                    if any(line.startswith("$ ") for line in display):
                        text = "\n".join(line[2:] for line in display if line.startswith("$ "))
                found.append(Code(f"{name}:{start}", language, text + "\n", True))
                display = None
            elif not line.startswith("."):
                display.append(unescape(line, where))
        elif line.startswith(".nf"):
            display, start = [], number + 1
        elif re.match(r"\.[BIR]{1,2} ", line):
            for quoted in re.findall(r'"([^"]*)"', line):
                found.append(Code(where, "sh", unescape(quoted, where) + "\n", False))
    return found


def markdown_code(path, root):
    """The fenced blocks of a Markdown page, by the language their fence names, and its
    inline code spans, as shell."""
    name = os.path.relpath(path, root)
    found: List[Code] = []
    block, language, start = None, "", 0
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines, 1):
        if block is not None:
            if line.startswith("```"):
                found.append(Code(f"{name}:{start}", language, "\n".join(block) + "\n", True))
                block = None
            else:
                block.append(line)
        elif line.startswith("```"):
            block, language, start = [], line[3:].strip(), number + 1
        else:
            for span in re.findall(r"`([^`]+)`", line):
                found.append(Code(f"{name}:{number}", "sh", span + "\n", False))
    return found


def documents(root):
    """Every document of the tree that shows code: the README, docs/*.md and the manual
    page."""
    pages = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    pages += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    return pages, os.path.join(docs, "quelbrandt.1")


def all_code(root):
    pages, manual = documents(root)
    found = [c for page in pages for c in markdown_code(page, root)]
    return found + page_code(manual)


def c_reader(page):
    """The manual page's one display in C."""
    readers = [c for c in page_code(page) if c.language == "c"]
    if len(readers) != 1:
        raise ValueError(f"{page} shows {len(readers)} displays in C, not one")
    return readers[0].text


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "c-reader":
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    try:
        sys.stdout.write(c_reader(sys.argv[2]))
    except (OSError, ValueError) as e:
        sys.exit(f"doc_code.py: {e}")
