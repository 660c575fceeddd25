#!/usr/bin/env bash
# Renders the manual page as groff and man do for a user and fails on any
# warning; then checks that the page and the tool agree:
# - SYNOPSIS and OPTIONS against the options of the usage line that --help
#   begins with;
# - ENVIRONMENT and EXIT STATUS against the variables and statuses that
#   --help lists, both ways;
# - DESCRIPTION quotes the console lines of real runs (with and without the
#   line of a field that is all 999999.0), and FILES the size of the record;
# - DIAGNOSTICS quotes, as the tool prints them, the reports and notices of
#   real runs in a scratch folder (no input, an empty or short one, a FIFO,
#   FOR092 empty or the input itself, standard output or error into the
#   output, standard output closed, the output's lock held), the statement
#   lines they name, and the allocation reports of the fault tests' table;
#   every code it quotes is one of the unit layer's table, with its text;
# - codes 260 to 263 stay in English under LANG=japan, and others do not;
# - the reader in C compiles without a warning as C99, as C11 and in the
#   compiler's own default, with CC and with each of gcc and clang at hand;
# - the version the page shows is the one --version prints.
#
# usage: check_manpage.sh PAGE TOOL SOURCE_DIR CODE_TABLE [CC]
# (CODE_TABLE: the program that lists the unit layer's failure codes)
# Exit status 0: all is well; 1: a check failed; 77: groff is missing.
set -uo pipefail

# The runs change folder: every path made absolute first.
page=$(realpath -e -- "$1") || exit 1
tool=$(realpath -e -- "$2") || exit 1
source_dir=$(realpath -e -- "$3") || exit 1
code_table=$(realpath -e -- "$4") || exit 1

if ! command -v groff > /dev/null 2>&1; then
    echo "SKIPPED: groff is not installed, so the manual page cannot be rendered (tools/install-deps tests installs groff-base)"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quelbrandt-manpage-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# man-db may look for per-user settings; keep it inside the scratch folder.
export HOME="$work"
export LC_ALL=C
unset FOR092 LANG

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Runs a renderer; anything on its standard error, or a status other than 0,
# is a fault of the page.
render_cleanly() {
    local what=$1 out=$2
    shift 2
    "$@" > "$out" 2> "$work/stderr"
    local status=$?
    [ "$status" -eq 0 ] || fail "$what ended with status $status"
    if [ -s "$work/stderr" ]; then
        fail "$what printed on standard error:"
        sed 's/^/    /' "$work/stderr"
    fi
}

render_cleanly "groff -t -ww -z -man" /dev/null groff -t -ww -z -man "$page"
# Tables need tbl, which man runs when the first line asks for it.
if grep -q '^\.TS' "$page" && ! head -n 1 "$page" | grep -qE "^'\\\\\" [a-z]*t"; then
    fail "the page has tables but its first line does not ask for tbl ('\\\" t)"
fi

if command -v man > /dev/null 2>&1; then
    # As a user reads it: man itself picks the preprocessors from the first line.
    render_cleanly "man --warnings=w -l (80 columns)" "$work/man.txt" \
        env MANWIDTH=80 MANPAGER=cat PAGER=cat MANOPT= MANROFFOPT= man --warnings=w -l "$page"
    wide=$(awk 'length($0) > 80 { printf "    line %d, %d columns: %s\n", NR, length($0), $0 }' "$work/man.txt")
    if [ -n "$wide" ]; then
        fail "lines wider than 80 columns:"
        echo "$wide"
    fi
else
    echo "note: man is not installed; the page is rendered with groff only"
fi

# The text the checks read. Hyphens, quotes and grave accents get their
# typographic glyphs here, as some groff versions give them on UTF-8
# terminals: a report, option or name written with a plain - or ' instead of
# \- or \(aq then no longer reads as the ASCII text a user types or compares.
# The man macros set these glyphs up in .TH, so the change goes right after it.
printf '%s\n' '.char - \[hy]' ".char ' \\[cq]" '.char ` \[oq]' > "$work/typographic.tmac"
sed "/^\.TH /r $work/typographic.tmac" "$page" > "$work/typographic.1"
grep -qxF '.char - \[hy]' "$work/typographic.1" || fail "the page has no .TH line"
render_cleanly "groff -Tutf8" "$work/page.txt" groff -t -ww -man -Tutf8 -rLL=78n -P-cbou "$work/typographic.1"

# Lines of one section of the rendered page: from its heading to the next
# line that starts in the first column.
section() {
    awk -v name="$1" '/^[^ ]/ { on = ($0 == name); next } on' "$work/page.txt"
}
# The same, as one line with runs of white space made one space.
section_text() {
    section "$1" | tr -s ' \n' '  '
}
# The tags of a section's tagged paragraphs, read from the page's source:
# the line after each .TP, its font macro and escapes taken off.
tags() {
    awk -v name="$1" '
        /^\.SH / { title = substr($0, 5); gsub(/"/, "", title); on = (title == name); next }
        on && tag { print; tag = 0; next }
        on && /^\.TP/ { tag = 1 }' "$page" |
        sed -E 's/^\.[BI]R? +//; s/"//g; s/\\-/-/g' | sort -u
}
# Whether `text` (one line, runs of white space as one) is quoted in the
# section whose text is `quoted`, as typed: the print glyphs of a plain - or '
# in the page would make it unsearchable.
quotes() {
    local quoted=$1 text
    text=$(tr -s ' ' <<< "$2")
    grep -qF -- "$text" <<< "$quoted" || return 1
    local as_ascii as_typed
    as_ascii=$(sed "s/\xe2\x80\x90/-/g; s/\xe2\x80\x99/'/g; s/\xe2\x80\x98/\`/g" <<< "$quoted" | grep -oF -- "$text" | wc -l)
    as_typed=$(grep -oF -- "$text" <<< "$quoted" | wc -l)
    [ "$as_ascii" -eq "$as_typed" ]
}

# A scratch folder for one run of the tool; runs go through `timeout`, so a
# run that waits where it should not fails the check rather than hang it.
fresh() {
    rm -rf "$work/run" && mkdir "$work/run" && cd "$work/run" || exit 1
}
run() {
    timeout 60 "$tool" "$@"
}

# --- The command line --------------------------------------------------------

fresh
help=$(run --help) || fail "quelbrandt --help ended with status $?"
version_line=$(run --version) || fail "quelbrandt --version ended with status $?"
version=${version_line#quelbrandt }
[ -z "$(ls -A)" ] || fail "the command line alone left files: $(ls -A)"

usage_line=$(head -n 1 <<< "$help")
options=$(grep -oE -- '--[a-z]+' <<< "$usage_line")
[ -n "$options" ] || fail "the usage line '$usage_line' that --help begins with names no options"

synopsis=$(section SYNOPSIS | sed -E 's/^ +//; s/ +$//' | grep -v '^$')
expected_synopsis=$(printf 'quelbrandt\n'; for option in $options; do printf 'quelbrandt %s\n' "$option"; done)
[ "$synopsis" = "$expected_synopsis" ] || fail "SYNOPSIS is not the tool's command lines:
$synopsis
  against
$expected_synopsis"
[ "$(tags OPTIONS)" = "$(printf '%s\n' $options | sort -u)" ] ||
    fail "OPTIONS describes $(echo $(tags OPTIONS)), the tool takes $(echo $options)"

# The variables and statuses --help lists: the first word of each line of its
# "Environment:" and "Exit status:" paragraphs, a variable up to its '='.
help_paragraph() {
    awk -v name="$1" '$0 == name { on = 1; next } /^$/ { on = 0 } on { print $1 }' <<< "$help"
}
variables=$(help_paragraph "Environment:" | sed 's/=.*//' | sort -u)
statuses=$(help_paragraph "Exit status:" | sort -u)
[ -n "$variables" ] || fail "--help lists no environment variables"
[ -n "$statuses" ] || fail "--help lists no exit statuses"
[ "$(tags ENVIRONMENT)" = "$variables" ] ||
    fail "ENVIRONMENT describes $(echo $(tags ENVIRONMENT)), --help lists $(echo $variables)"
[ "$(tags "EXIT STATUS")" = "$statuses" ] ||
    fail "EXIT STATUS describes $(echo $(tags "EXIT STATUS")), --help lists $(echo $statuses)"

# --- Normal runs -------------------------------------------------------------

description=$(section DESCRIPTION)
# A console line is quoted whole, its spacing as printed: compared without
# the indent the page gives it.
quotes_line() {
    local line
    line=$(sed -E 's/^ +//' <<< "$2")
    grep -qE "^ +$(sed 's/[][\.*^$/]/\\&/g' <<< "$line")\$" <<< "$1"
}
fresh
cp "$source_dir/examples/vurtopo.dat" . || exit 1
run > "$work/normal.out" 2> "$work/normal.err" || fail "the sample run ended with status $?"
[ -s "$work/normal.err" ] && fail "the sample run wrote on standard error: $(cat "$work/normal.err")"
while IFS= read -r line; do
    quotes_line "$description" "$line" || fail "DESCRIPTION does not quote the console line '$line'"
done < "$work/normal.out"
size=$(stat -c %s fort.92)
grep -qF "holds exactly $size bytes" <<< "$(section_text FILES)" || fail "FILES does not give the record's $size bytes"

# Every height 999999.0 (F0 23 74 49): the fill's own line between the two.
fresh
{
    printf '\xd8\xf5\x01\x00'
    printf '\xf0\x23\x74\x49%.0s' $(seq 32118)
    printf '\xd8\xf5\x01\x00'
} > vurtopo.dat
run > "$work/spval.out" || fail "the run on a field of 999999.0 ended with status $?"
[ "$(wc -l < "$work/spval.out")" -eq 3 ] || fail "the run on a field of 999999.0 printed $(wc -l < "$work/spval.out") lines, not 3"
quotes_line "$description" "$(sed -n 2p "$work/spval.out")" ||
    fail "DESCRIPTION does not quote the line '$(sed -n 2p "$work/spval.out")'"

# --- Failures and notices ----------------------------------------------------

diagnostics=$(section_text DIAGNOSTICS)
# The statement lines of DIAGNOSTICS: its table of line numbers.
statement_lines=$(section DIAGNOSTICS | grep -oE '^ +[0-9]+ {2,}[a-z]' | grep -oE '[0-9]+' | sort -un)
codes_given=""
# Checks what a run printed on standard error: its report's heading and
# system line are quoted in DIAGNOSTICS (a heading whose error number the page
# gives as n for any number, and a system text that it names in the account
# of such a report, too), and its statement line is in the table.
check_report() {
    local what=$1 file=$2 line
    [ -s "$file" ] || {
        fail "$what printed no report"
        return
    }
    while IFS= read -r line; do
        case "$line" in
            " In source file "*)
                local number=${line##* }
                grep -qx "$number" <<< "$statement_lines" ||
                    fail "$what: DIAGNOSTICS does not name the statement of line number $number"
                ;;
            " "*) ;;
            "PGFIO/stdio: "*)
                # The system's text, or its name in the account of a report
                # that the page gives for any text.
                quotes "$diagnostics" "$line" || quotes "$diagnostics" "${line#PGFIO/stdio: }" ||
                    fail "$what: DIAGNOSTICS does not quote '$line'"
                ;;
            *)
                quotes "$diagnostics" "$line" || quotes "$diagnostics" "${line% - *} - n." ||
                    fail "$what: DIAGNOSTICS does not quote '$line'"
                codes_given+=" $(grep -oE '^PGFIO-F-[0-9]+' <<< "$line" | tr -dc '0-9')"
                ;;
        esac
    done < "$file"
}
# check_failure STATUS WHAT: the run ended with 127 and its report, in
# $work/err, is the page's.
check_failure() {
    [ "$1" -eq 127 ] || fail "$2 ended with status $1, not 127"
    check_report "$2" "$work/err"
}

fresh
run 2> "$work/err"
check_failure $? "a run without vurtopo.dat"
: > vurtopo.dat
run 2> "$work/err"
check_failure $? "a run on an empty vurtopo.dat"
printf '\x08\0\0\0abcdefgh\x08\0\0\0' > vurtopo.dat
run 2> "$work/err"
check_failure $? "a run on a short record"
rm vurtopo.dat && mkfifo vurtopo.dat || exit 1
run 2> "$work/err"
check_failure $? "a run on a FIFO"

fresh
cp "$source_dir/examples/vurtopo.dat" . || exit 1
FOR092= run > /dev/null 2> "$work/err"
check_failure $? "a run with FOR092 empty"
FOR092=vurtopo.dat run > /dev/null 2> "$work/err"
check_failure $? "a run with FOR092 naming the input"
cp "$work/err" "$work/260.english"
run > fort.92 2> "$work/err"
check_failure $? "a run with standard output into fort.92"
rm -f fort.92
run > /dev/null 2> fort.92
status=$?
cp fort.92 "$work/err" && rm -f fort.92
check_failure "$status" "a run with standard error into fort.92"
run >&- 2> "$work/err"
check_failure $? "a run with standard output closed"

# LANG=japan changes the texts of the numbered reports, but not of the
# tool's own codes.
LANG=japan FOR092=vurtopo.dat run > /dev/null 2> "$work/err"
cmp -s "$work/err" "$work/260.english" || fail "report 260 under LANG=japan is not the English one"
fresh
LANG=japan run 2> "$work/err"
LANG= run 2> "$work/err.english"
cmp -s "$work/err" "$work/err.english" && fail "report 209 under LANG=japan is the English one"

# The output's lock held elsewhere: the run says it waits, then goes on.
fresh
cp "$source_dir/examples/vurtopo.dat" . || exit 1
exec 9> fort.92
if flock -n 9 2> /dev/null; then
    # Emptied first: the run's own redirection may come after the first look.
    : > "$work/err"
    run > /dev/null 2> "$work/err" 9>&- &
    waiting=$!
    for _ in $(seq 200); do
        [ -s "$work/err" ] && break
        sleep 0.1
    done
    exec 9>&-
    wait "$waiting"
    status=$?
    [ "$status" -eq 0 ] || fail "a run that waited for the lock ended with status $status"
    check_report "a run that waited for the lock" "$work/err"
else
    exec 9>&-
    echo "note: flock(1) is missing or refused; the lock's notice is not checked"
fi

# Allocation failures are made by the fault tests alone: their table of
# expected reports.
allocation=$(grep -ohE '0: ALLOCATE: [0-9]+ bytes requested; not enough memory' \
    "$source_dir/tests/faultinject/memory_faults_test.cpp" | sort -u)
[ -n "$allocation" ] || fail "the fault tests hold no allocation report"
while IFS= read -r line; do
    quotes "$diagnostics" "$line" || fail "DIAGNOSTICS does not quote '$line'"
done <<< "$allocation"

# Every code the page quotes is one of the unit layer's table, each heading
# with the table's text for it.
table=$("$code_table") || fail "the table of failure codes could not be listed ($code_table)"
quoted=$(sed "s/\xe2\x80\x90/-/g; s/\xe2\x80\x99/'/g" <<< "$diagnostics")
for code in $(grep -oE 'PGFIO-F-[0-9]+/' <<< "$quoted" | tr -dc '0-9\n' | sort -un); do
    text=$(awk -F '\t' -v code="$code" '$1 == code { print $2 }' <<< "$table")
    if [ -z "$text" ]; then
        fail "DIAGNOSTICS quotes report $code, which the layer's table of codes does not hold"
        continue
    fi
    # Each heading of the code: what follows its unit is the table's text.
    rest=$quoted
    while [[ $rest =~ PGFIO-F-$code/[^/]*/unit=[^/]*/(.*) ]]; do
        rest=${BASH_REMATCH[1]}
        [ "${rest#"$text."}" != "$rest" ] ||
            fail "DIAGNOSTICS quotes report $code with another text than the table's '$text': '${rest:0:80}'"
    done
done

# --- The reader in C ---------------------------------------------------------

# The page's code as a user copies it (doc_code.py undoes the page's escapes).
if command -v python3 > /dev/null 2>&1; then
    if python3 -B "$source_dir/tests/doc/doc_code.py" c-reader "$page" > "$work/reader.c"; then
        seen=" "
        for cc in "${5-}" gcc clang; do
            [ -n "$cc" ] && cc=$(command -v "$cc") || continue
            case $seen in *" $(realpath "$cc") "*) continue ;; esac
            seen+="$(realpath "$cc") "
            for standard in -std=c99 -std=c11 ""; do
                "$cc" $standard -O2 -Wall -Wextra -Wpedantic -Wconversion -Wshadow -c "$work/reader.c" \
                    -o "$work/reader.o" 2> "$work/reader.err" && [ ! -s "$work/reader.err" ] ||
                    fail "the reader in C, compiled by $cc ${standard:-in its default standard}:
$(cat "$work/reader.err")"
            done
        done
        [ "$seen" != " " ] || fail "no C compiler to compile the page's reader"
    else
        fail "the page's reader in C cannot be taken from it"
    fi
else
    echo "note: python3 is missing; the page's reader in C is not compiled"
fi

# --- The version -------------------------------------------------------------

footer=$(grep -E '^quelbrandt ' "$work/page.txt" | tail -n 1)
case "$footer" in
    "quelbrandt $version "*) ;;
    *) fail "the page's footer '$footer' does not show version $version ('$version_line')" ;;
esac
for shown in $(grep -oE 'quelbrandt [0-9]+\.[0-9]+\.[0-9]+' "$work/page.txt" | cut -d' ' -f2 | sort -u); do
    [ "$shown" = "$version" ] || fail "the page shows version $shown, the tool is $version"
done

echo "checked: options $(echo $options), variables $(echo $variables), exit statuses $(echo $statuses)," \
    "reports of codes $(echo $(printf '%s\n' $codes_given | sort -un)) and version $version"
if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "the manual page renders cleanly and agrees with the tool"
