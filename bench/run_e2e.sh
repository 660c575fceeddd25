#!/usr/bin/env bash
# The whole run against the I/O floor: quelbrandt and io_floor alternate in one
# loop on the sample input; prints median wall time, peak resident memory,
# instructions, and the ratios quelbrandt / floor.
# Usage: bench/run_e2e.sh [ITERATIONS]   (default 41, at least 30 is sensible)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
iterations="${1:-41}"

cmake --preset release > /dev/null
cmake --build --preset release --target quelbrandt io_floor io_floor_static e2e_bench > /dev/null
bin="$root/build/release"
quelbrandt="$bin/driver/quelbrandt"
floor="$bin/bench/io_floor"
floor_static="$bin/bench/io_floor_static"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/quelbrandt-bench-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
cp examples/vurtopo.dat "$scratch/"

echo "== wall time and peak resident memory, $iterations alternating runs each"
"$bin/bench/e2e_bench" "$iterations" "$scratch" "$quelbrandt" "$floor"
echo "-- for reference, the floor linked statically like quelbrandt:"
"$bin/bench/e2e_bench" "$iterations" "$scratch" "$quelbrandt" "$floor_static"

# Instructions: hardware counters where the machine has them, else valgrind's count.
count_instructions() {
  local program="$1"
  if perf stat -x, -e instructions:u true 2>&1 | grep -q '^[0-9]'; then
    (cd "$scratch" && perf stat -x, -e instructions:u "$program" 2>&1 > /dev/null | awk -F, '/instructions/{print $1}')
  else
    (cd "$scratch" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$program" 2>&1 > /dev/null |
       awk '/refs:/{gsub(",", "", $4); print $4}')
  fi
}
if perf stat -x, -e instructions:u true 2>&1 | grep -q '^[0-9]'; then how="perf stat"; else how="valgrind (callgrind)"; fi
iq=$(count_instructions "$quelbrandt")
if_=$(count_instructions "$floor")
is=$(count_instructions "$floor_static")
echo "== instructions, user space, by $how"
printf '%-28s %10d\n' quelbrandt "$iq" io_floor "$if_" io_floor_static "$is"
awk -v q="$iq" -v f="$if_" -v s="$is" 'BEGIN { printf "ratio instructions %.3f   (against the static floor %.3f)\n", q / f, q / s }'
