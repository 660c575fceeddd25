#!/usr/bin/env bash
# The whole run against the I/O floor, in the steady state (fort.92 already
# there): quelbrandt and io_floor alternate in one loop on the sample input,
# standard output a regular file as in a modeller's script; prints median wall
# time, peak resident memory and minor faults with the ratios quelbrandt /
# floor (budget: the median of the pairs' ratios at most 1.10 against the
# static floor), the user-space instructions, and the system calls of one
# run.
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
(cd "$scratch" && "$quelbrandt" > /dev/null)  # the steady state: fort.92 is there

echo "== wall time, peak resident memory and minor faults, $iterations alternating runs each"
"$bin/bench/e2e_bench" "$iterations" "$scratch" "$quelbrandt" "$floor_static"
echo "-- for reference, the floor linked dynamically:"
"$bin/bench/e2e_bench" "$iterations" "$scratch" "$quelbrandt" "$floor"

# Instructions: hardware counters where the machine has them, else valgrind's
# count in an empty environment (the environment's size moves the count).
count_instructions() {
  local program="$1"
  if perf stat -x, -e instructions:u true 2>&1 | grep -q '^[0-9]'; then
    (cd "$scratch" && perf stat -x, -e instructions:u "$program" 2>&1 > /dev/null | awk -F, '/instructions/{print $1}')
  else
    (cd "$scratch" && env -i valgrind --tool=callgrind --callgrind-out-file=/dev/null "$program" 2>&1 > /dev/null |
       awk '/refs:/{gsub(",", "", $4); print $4}')
  fi
}
if perf stat -x, -e instructions:u true 2>&1 | grep -q '^[0-9]'; then how="perf stat"; else how="valgrind (callgrind)"; fi
iq=$(count_instructions "$quelbrandt")
is=$(count_instructions "$floor_static")
echo "== instructions, user space, by $how"
printf '%-28s %10d\n' quelbrandt "$iq" io_floor_static "$is"

# System calls of one run as strace records them, execve and exit_group
# included, standard output and error in regular files.
if command -v strace > /dev/null; then
  count_calls() {
    (cd "$scratch" && strace -o calls "$1" > out 2> err && grep -vc '^+++' calls)
  }
  echo "== system calls of one run, by strace"
  printf '%-28s %10d\n' quelbrandt "$(count_calls "$quelbrandt")" io_floor_static "$(count_calls "$floor_static")"
else
  echo "== system calls: strace is not installed (tools/install-deps tests installs it)"
fi
