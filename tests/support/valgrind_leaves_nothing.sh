#!/usr/bin/env bash
# Valgrind as the tests run it leaves nothing in the temporary folder when its
# program is killed from outside, as the fault tests' SIGKILL and SIGPIPE do:
# for each tool, a program that waits is started under it with TMPDIR a
# folder of the check's own, killed once it runs, and that folder must be
# empty then.
#
# usage: valgrind_leaves_nothing.sh VALGRIND [OPTION...]
# Exit status 0: nothing was left; 1: something was, or a run went wrong.
set -uo pipefail

work=$(mktemp -d "${TMPDIR:-/tmp}/quelbrandt-valgrind-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

failures=0
for tool in memcheck helgrind; do
    rm -rf "$work/tmp" "$work/running" && mkdir "$work/tmp" || exit 1
    env -i PATH=/usr/bin:/bin TMPDIR="$work/tmp" "$@" --tool="$tool" \
        /bin/sh -c ': > "$0"; while :; do sleep 1; done' "$work/running" 2> "$work/stderr" &
    run=$!
    for _ in $(seq 600); do
        [ -e "$work/running" ] && break
        sleep 0.1
    done
    if [ ! -e "$work/running" ]; then
        echo "FAIL: $tool: the program never ran: $(cat "$work/stderr")"
        failures=$((failures + 1))
    fi
    kill -KILL "$run"
    wait "$run" 2> /dev/null
    left=$(ls -A "$work/tmp")
    if [ -n "$left" ]; then
        echo "FAIL: $tool, killed, left in its temporary folder:" $left
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] || exit 1
echo "valgrind killed under memcheck and helgrind left nothing in its temporary folder"
