#!/usr/bin/env bash
# Builds quelbrandt (the release preset, CMAKE_BUILD_PARALLEL_LEVEL jobs or
# one a processor) and runs it on a copy of the sample input in a scratch
# folder of its own, with FOR092 unset, and says where the record went. With
# --plot PNG, then draws the sample's input and output to PNG (tools/plot).
# It says what it does as it goes, and ends by naming the binary and how to
# install it.
#
# usage: examples/run-sample.sh [--plot PNG]
# Exit status: 0 the sample ran (and the picture was drawn); 1 a package, the
# build, the scratch folder or the picture failed; 2 a wrong command line, no
# folder for PNG, or a PNG that is the file of standard output, found before
# anything is built; 127 the run of quelbrandt failed, its report above.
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
    # The picture and the lines of the run would end up in one file.
    [ ! "$picture" -ef /dev/stdout ] ||
        fail 2 "--plot $2 names the standard output, where the run's lines go; name a file of its own"
fi
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-}
case $jobs in '' | *[!0-9]* | 0) jobs=$(nproc 2> /dev/null) || jobs=1 ;; esac

groups=(build)
[ -z "$picture" ] || groups+=(plot)
bash "$root/tools/install-deps" "${groups[@]}" || exit 1  # it said what is missing

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quelbrandt-sample-XXXXXX") || fail 1 "cannot make a scratch folder in ${TMPDIR:-/tmp}"
scratch=$(cd "$scratch" && pwd -P) || fail 1 "cannot enter the scratch folder $scratch"
log="$scratch/build.log"
targets=(quelbrandt)
# The plot reads the two files with the Python package, from this build tree.
[ -z "$picture" ] || targets+=(quelbrandt_python)
what="quelbrandt"
[ -z "$picture" ] || what+=" (and the Python package the plot reads with)"
echo "building $what in $root/build/release with $jobs jobs; the build's log is $log"
(cd "$root" && cmake --preset release && cmake --build --preset release -j "$jobs" --target "${targets[@]}") > "$log" 2>&1 ||
    fail 1 "building quelbrandt failed; the build's log is $log"
binary="$root/build/release/driver/quelbrandt"
cp "$root/examples/vurtopo.dat" "$scratch/" || fail 1 "cannot copy the sample input into $scratch"
echo "running quelbrandt on a copy of the sample input in $scratch"

# The sample is a fixed demonstration: its record goes to the scratch folder,
# never to a file that an inherited FOR092 names.
unset FOR092
cd "$scratch" || fail 1 "cannot enter the scratch folder $scratch"
status=0
"$binary" || status=$?
echo "exit status: $status"
[ "$status" -eq 0 ] || fail "$status" "quelbrandt failed with status $status (its report is above)"
echo "the record went to $scratch/fort.92 ($(stat -c %s fort.92) bytes)"
if [ -n "$picture" ]; then
    echo "drawing the sample's heights and its record with tools/plot"
    "$root/tools/plot" vurtopo.dat fort.92 -o "$picture" > /dev/null || exit 1  # it said why
    echo "the picture went to $picture"
fi
# Linked statically, the binary needs nothing beside it.
echo "the binary is $binary"
printf 'to install it: install -D -m 755 %q ~/.local/bin/quelbrandt\n' "$binary"
