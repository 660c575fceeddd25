"""FILLV from Python on a large field against numpy's copy of the same output (np.copyto,
a memcpy of the full field): the median and best wall times of each, and their ratios.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_fillv.py [--points 4001] [--rows 4001] [--runs 30]

Measured alternately in one loop, so that the machine's load falls on both alike:
  copyto   np.copyto(full, other): the output field's bytes, copied once;
  routine  quelbrandt.fillv(compact, out=full, in_place=True): the routine alone;
  call     quelbrandt.fillv(compact): as a caller writes it, the compact field copied
           (EFILL must not change the caller's array) and the full field made new.
"""

import argparse
import statistics
import sys
import time

import numpy as np

import quelbrandt


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=4001, help="points per full row, im (odd)")
    parser.add_argument("--rows", type=int, default=4001, help="rows, jm")
    parser.add_argument("--runs", type=int, default=30, help="runs of each")
    args = parser.parse_args()
    im, jm = args.points, args.rows
    rng = np.random.default_rng(1)
    heights = rng.uniform(-500.0, 3000.0, size=(jm, (im + 1) // 2)).astype(np.float32)
    compact = heights.copy()
    full = np.empty((jm, im), dtype=np.float32)
    other = np.ones((jm, im), dtype=np.float32)

    def copyto():
        np.copyto(full, other)

    def routine():
        quelbrandt.fillv(compact, out=full, in_place=True)

    def call():
        quelbrandt.fillv(heights)

    cases = {"copyto": copyto, "routine": routine, "call": call}
    times = {name: [] for name in cases}
    for f in cases.values():   # warm: pages touched, code loaded
        f()
    for _ in range(args.runs):
        for name, f in cases.items():
            start = time.perf_counter()
            f()
            times[name].append(time.perf_counter() - start)

    base_best, base_median = min(times["copyto"]), statistics.median(times["copyto"])
    print(f"{im} x {jm} full field ({full.nbytes / 2 ** 20:.1f} MiB), {args.runs} runs each, "
          f"best / median; Python {sys.version.split()[0]}, numpy {np.__version__}")
    for name, got in times.items():
        best, median = min(got), statistics.median(got)
        print(f"  {name:8s} {best * 1e3:9.3f} / {median * 1e3:9.3f} ms   "
              f"{best / base_best:5.2f} / {median / base_median:5.2f} x copyto")


if __name__ == "__main__":
    main()
