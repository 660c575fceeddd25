#!/usr/bin/env bash
# Builds quelbrandt and runs it on a copy of the sample input in a scratch folder.
# With --plot PNG, then draws the sample's input and output to PNG (tools/plot).
# Usage: examples/run-sample.sh [--plot PNG]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
picture=""
if [ $# -gt 0 ]; then
  if [ $# -ne 2 ] || [ "$1" != "--plot" ]; then
    echo "usage: examples/run-sample.sh [--plot PNG]" >&2
    exit 2
  fi
  picture="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
fi
cd "$root"
bash tools/install-deps
cmake --preset release > /dev/null
cmake --build --preset release --target quelbrandt > /dev/null
scratch="$(mktemp -d "${TMPDIR:-/tmp}/quelbrandt-sample-XXXXXX")"
cp examples/vurtopo.dat "$scratch/"
cd "$scratch"
status=0
"$root/build/release/driver/quelbrandt" || status=$?
echo "exit status: $status"
[ -f fort.92 ] && echo "fort.92 went to $scratch/fort.92 ($(stat -c %s fort.92) bytes)"
if [ -n "$picture" ] && [ "$status" -eq 0 ]; then
  "$root/tools/plot" vurtopo.dat fort.92 -o "$picture"
  echo "the picture went to $picture"
fi
exit "$status"
