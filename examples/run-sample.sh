#!/usr/bin/env bash
# Builds quelbrandt and runs it on a copy of the sample input in a scratch
# folder of its own, with FOR092 unset, and says where the record went. With
# --plot PNG, then draws the sample's input and output to PNG (tools/plot).
#
# usage: examples/run-sample.sh [--plot PNG]
# Exit status: 0 the sample ran (and the picture was drawn); 1 a package, the
# build, the scratch folder or the picture failed; 2 a wrong command line or
# no folder for PNG, found before anything is built; 127 the run of
# quelbrandt failed, its report above.
set -uo pipefail
unset CDPATH

fail() {
    echo "run-sample.sh: $2" >&2
    exit "$1"
}

usage="usage: examples/run-sample.sh [--plot PNG]"
root=$(cd "$(dirname "$0")/.." && pwd -P) || fail 1 "cannot enter the source tree"
picture=""
if [ $# -gt 0 ]; then
    { [ $# -eq 2 ] && [ "$1" = "--plot" ]; } || fail 2 "$usage"
    case $2 in "" | */ | */. | */.. | . | ..) fail 2 "--plot needs the name of a file, not '$2'" ;; esac
    folder=$(dirname -- "$2")
    # A statement of its own: a folder that is not there must stop the script.
    resolved=$(cd -- "$folder" 2> /dev/null && pwd -P) || fail 2 "no folder '$folder' for the picture $2"
    picture="$resolved/$(basename -- "$2")"
    [ ! -d "$picture" ] || fail 2 "--plot needs the name of a file; '$2' is a folder"
fi

groups=(build)
[ -z "$picture" ] || groups+=(plot)
bash "$root/tools/install-deps" "${groups[@]}" || exit 1  # it said what is missing

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quelbrandt-sample-XXXXXX") || fail 1 "cannot make a scratch folder in ${TMPDIR:-/tmp}"
scratch=$(cd "$scratch" && pwd -P) || fail 1 "cannot enter the scratch folder $scratch"
log="$scratch/build.log"
targets=(quelbrandt)
# The plot reads the two files with the Python package, from this build tree.
[ -z "$picture" ] || targets+=(quelbrandt_python)
(cd "$root" && cmake --preset release && cmake --build --preset release --target "${targets[@]}") > "$log" 2>&1 ||
    fail 1 "building quelbrandt failed; the build's log is $log"
cp "$root/examples/vurtopo.dat" "$scratch/" || fail 1 "cannot copy the sample input into $scratch"

# The sample is a fixed demonstration: its record goes to the scratch folder,
# never to a file that an inherited FOR092 names.
unset FOR092
cd "$scratch" || fail 1 "cannot enter the scratch folder $scratch"
status=0
"$root/build/release/driver/quelbrandt" || status=$?
echo "exit status: $status"
[ "$status" -eq 0 ] || fail "$status" "quelbrandt failed with status $status (its report is above)"
echo "the record went to $scratch/fort.92 ($(stat -c %s fort.92) bytes)"
if [ -n "$picture" ]; then
    "$root/tools/plot" vurtopo.dat fort.92 -o "$picture" > /dev/null || exit 1  # it said why
    echo "the picture went to $picture"
fi
