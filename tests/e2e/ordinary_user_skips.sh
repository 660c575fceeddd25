#!/usr/bin/env bash
# The end-to-end tests as an ordinary user meets them: the cases whose
# permission checks need a run as another user skip, each saying why, and
# every other case passes. Run as uid 65534 and, as root, once more as a root
# that has no right to change user; as any other user, as that user.
#
# usage: ordinary_user_skips.sh QUELBRANDT TEST_BINARY...
# Exit status 0: all is well; 1: a check failed; 77: no way to run as another user.
set -uo pipefail

quelbrandt=$1
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/quelbrandt-ordinary-user-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# Copies that uid 65534 can reach wherever the build tree is, and a folder of
# its own for the runs' scratch directories.
chmod 755 "$work"
mkdir "$work/bin" "$work/tmp"
chmod 1777 "$work/tmp"
cp "$quelbrandt" "$work/bin/quelbrandt"
for t in "$@"; do cp "$t" "$work/bin/"; done
chmod 755 "$work/bin" "$work/bin/"*

# The cases that need a run as uid 65534, by test binary.
declare -A needs_another_user=(
    [e2e_surroundings_test]="Runs/SurroundingTest.KeepsTheInputAndReportsExactly/directory_not_searchable"
    [e2e_failures_test]="Input.ReadOnlyInputIsEnough Outputs/OutputFailureTest.ReportsAndStops/unwritable_directory Outputs/OutputFailureTest.ReportsAndStops/unwritable_fort92 Outputs/OutputFailureTest.ReportsAndStops/unwritable_empty_fort92"
)

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Runs every test binary as `how` says and checks its outcome; `reason` is
# what the skips must say.
check_as() {
    local how=$1 reason=$2
    shift 2
    local t name out status
    for t in "$@"; do
        name=$(basename "$t")
        out="$work/$name.$how.out"
        (cd "$work/tmp" && env TMPDIR="$work/tmp" QUELBRANDT_E2E_BINARY="$work/bin/quelbrandt" \
            "${runner[@]}" "$work/bin/$name") > "$out" 2>&1
        status=$?
        [ "$status" -eq 0 ] || { fail "$name $how: status $status"; sed 's/^/    /' "$out" | grep -E 'FAILED|Failure' | head -20; }
        for case in ${needs_another_user[$name]-}; do
            grep -qxF "[  SKIPPED ] $case" "$out" || fail "$name $how: $case did not skip"
        done
        local expected skipped_with_reason
        expected=$(wc -w <<< "${needs_another_user[$name]-}")
        skipped_with_reason=$(grep -cF "$reason" "$out")
        [ "$skipped_with_reason" -eq "$expected" ] ||
            fail "$name $how: $skipped_with_reason skips say '$reason', $expected should"
        echo "$name $how: status $status; $skipped_with_reason of the $expected cases that need another user skipped saying why"
    done
}

if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv > /dev/null || { echo "SKIPPED: setpriv is missing (Debian: util-linux)"; exit 77; }
    runner=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    check_as uid-65534 "cannot start a run as another user" "$@"
    runner=(setpriv --bounding-set=-setuid,-setgid --inh-caps=-setuid,-setgid)
    check_as root-without-setuid "no right to change user" "$@"
else
    runner=()
    check_as "uid-$(id -u)" "cannot start a run as another user" "$@"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
