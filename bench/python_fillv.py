"""FILLV from Python on a large field against numpy's copies of the same output: each call
paired with the copy a caller would compare it with, the median of the pairs' ratios.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_fillv.py [--points 4001] [--rows 4001] [--runs 30]

Each run times every pair in turn, the copy and then the call, so that the machine's
load falls on both alike:
  call          quelbrandt.fillv(heights)             x copy    full.copy(): a new array of
                                                                 the output's bytes
  out           quelbrandt.fillv(heights, out=full)   x copyto  np.copyto(full, other): the
                                                                 output's bytes, into an array
  routine       fillv(work, out=full, in_place=True)  x copyto  the routine alone
  call missing, out missing: the same calls on heights with one value missing (SPVAL),
                which EFILL fills in a copy, the caller's heights staying as they were.
Budgets at 4001 x 4001: call at most 1.1 x copy and out at most 1.0 x copyto.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

import quelbrandt


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=4001, help="points per full row, im (odd)")
    parser.add_argument("--rows", type=int, default=4001, help="rows, jm")
    parser.add_argument("--runs", type=int, default=30, help="runs of each pair")
    args = parser.parse_args()
    im, jm = args.points, args.rows
    rng = np.random.default_rng(1)
    heights = rng.uniform(-500.0, 3000.0, size=(jm, (im + 1) // 2)).astype(np.float32)
    missing = heights.copy()
    missing[jm // 2, heights.shape[1] // 2] = quelbrandt.SPVAL
    work = heights.copy()
    full = np.empty((jm, im), dtype=np.float32)
    other = np.ones((jm, im), dtype=np.float32)

    bases = {
        "copy": lambda: full.copy(),
        "copyto": lambda: np.copyto(full, other),
    }
    pairs = {
        "call": ("copy", lambda: quelbrandt.fillv(heights)),
        "out": ("copyto", lambda: quelbrandt.fillv(heights, out=full)),
        "routine": ("copyto", lambda: quelbrandt.fillv(work, out=full, in_place=True)),
        "call missing": ("copy", lambda: quelbrandt.fillv(missing)),
        "out missing": ("copyto", lambda: quelbrandt.fillv(missing, out=full)),
    }
    before = missing.copy()
    for base, f in pairs.values():   # warm: pages touched, code loaded
        bases[base]()
        f()
    times = {name: ([], []) for name in pairs}
    for _ in range(args.runs):
        for name, (base, f) in pairs.items():
            start = time.perf_counter()
            bases[base]()
            middle = time.perf_counter()
            f()
            end = time.perf_counter()
            times[name][0].append(middle - start)
            times[name][1].append(end - middle)
    if not np.array_equal(missing.view(np.uint32), before.view(np.uint32)):
        sys.exit("python_fillv: the call changed its heights")

    load = os.getloadavg()[0]
    print(f"{im} x {jm} full field ({full.nbytes / 2 ** 20:.1f} MiB), {args.runs} pairs each, load {load:.1f}; "
          f"Python {sys.version.split()[0]}, numpy {np.__version__}")
    print(f"  {'call':14s} {'median':>9s}   {'against':8s} {'median':>9s}   ratio: median [p10, p90] of the pairs")
    for name, (base, _) in pairs.items():
        base_times, call_times = times[name]
        ratios = [c / b for b, c in zip(base_times, call_times)]
        print(f"  {name:14s} {statistics.median(call_times) * 1e3:6.3f} ms   {base:8s} "
              f"{statistics.median(base_times) * 1e3:6.3f} ms   {statistics.median(ratios):5.2f} "
              f"[{percentile(ratios, 0.1):.2f}, {percentile(ratios, 0.9):.2f}] x {base}")


if __name__ == "__main__":
    main()
