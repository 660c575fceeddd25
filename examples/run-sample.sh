#!/usr/bin/env bash
# Builds quelbrandt and runs it on a copy of the sample input in a scratch folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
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
exit "$status"
