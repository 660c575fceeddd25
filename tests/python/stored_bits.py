"""The stored bits of the E-grid routines, made by the quelbrandt package that is first on
the path: prints "routine case digest" for each routine of the table that the package
offers (all but FILLV_over), on the fields that `egrid_stored_bits fields DIR` wrote, with
the digests as tests/egrid/stored_bits.txt defines them.

    python3 stored_bits.py FIELDS_DIR
"""

import hashlib
import os
import re
import sys

import numpy as np

import quelbrandt


def digest(*parts):
    h = hashlib.sha256()
    for part in parts:
        if isinstance(part, list):
            h.update("".join(line + "\n" for line in part).encode("ascii"))
        else:
            h.update(np.ascontiguousarray(part, dtype="<f4").tobytes())
    return h.hexdigest()[:16]


def expansions(name, im, compact, show):
    for mode in (0, 1, 2, 3):
        work = compact.copy()
        full, lines = quelbrandt.fillv(work, mode, im, in_place=True)
        show(f"FILLV_mode_{mode}", name, digest(work, full, lines))
    full, lines = quelbrandt.fillv(compact, 1, im)
    show("FILLV_keeping_mode_1", name, digest(full, lines))
    filled, lines = quelbrandt.efill(compact)
    show("EFILL", name, digest(filled, lines))
    show("MINMAX", name, digest(np.array(quelbrandt.minmax(compact), dtype=np.float32)))
    show("clip_negative", name, digest(quelbrandt.clip_negative(compact)))


def stencils(name, field, show):
    jm, im = field.shape
    rows, columns = [], []
    for j in range(1, jm + 1):
        for i in range(1, im + 1):
            if i + 6 <= im:
                rows.extend(quelbrandt.coefi(field, i, j))
            if j + 6 <= jm:
                columns.extend(quelbrandt.coefj(field, i, j))
    show("COEFI", name, digest(np.array(rows, dtype=np.float32)))
    show("COEFJ", name, digest(np.array(columns, dtype=np.float32)))


def main(folder):
    show = lambda routine, name, d: print(routine, name, d)
    for entry in sorted(os.listdir(folder)):
        name = entry[:-len(".f32")]
        values = np.fromfile(os.path.join(folder, entry), dtype="<f4").astype(np.float32)
        expansion = re.fullmatch(r"[a-z_]+_(\d+)x(\d+)", name)
        if name.startswith("stencil_"):
            stencils(name, values.reshape(15, 15), show)
        elif expansion:
            im, jm = int(expansion[1]), int(expansion[2])
            expansions(name, im, values.reshape(jm, (im + 1) // 2), show)
        else:
            raise SystemExit(f"stored_bits.py: no case is named {name}")


if __name__ == "__main__":
    main(sys.argv[1])
