#!/usr/bin/env bash
# Renders the manual page as groff and man do for a user and fails on any
# warning; then checks that the rendered page names what the README promises
# at the prompt: the options, the environment, every exit status and every
# failure report.
#
# usage: check_manpage.sh PAGE README VERSION
# Exit status 0: all is well; 1: a check failed; 77: groff is missing.
set -uo pipefail

page=$1
readme=$2
version=$3

if ! command -v groff > /dev/null 2>&1; then
    echo "SKIPPED: groff is not installed, so the manual page cannot be rendered (tools/install-deps tests installs groff-base)"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quelbrandt-manpage-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# man-db may look for per-user settings; keep it inside the scratch folder.
export HOME="$work"
export LC_ALL=C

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

# First cells of the table under a "## " heading of the README, header row
# and rule row left out.
readme_first_cells() {
    awk -v heading="## $1" '
        /^## / { on = ($0 == heading); rows = 0; next }
        on && /^\|/ {
            rows++
            if (rows <= 2) next
            split($0, cells, "|")
            print cells[2]
        }' "$readme"
}

report_cells=$(readme_first_cells "Failure messages")
variables=$(readme_first_cells "Environment" | tr -d '` ')
statuses=$(readme_first_cells "Exit status" | tr -d ' ')
codes=$(printf '%s\n' "$report_cells" | grep -oE 'PGFIO-F-[0-9]+|\([0-9]+:' | tr -dc '0-9\n' | sort -un)
# The literal texts of the reports; those the README abbreviates with "..."
# are left out.
texts=$(printf '%s\n' "$report_cells" | grep -oE '`[^`]+`' | tr -d '`' | grep -vF '...' |
    sed -E 's/^ +//; s/ +$//; s/ +/ /g' | sort -u)

[ -n "$codes" ] || fail "the README's failure table gives no report codes"
[ -n "$texts" ] || fail "the README's failure table gives no report texts"
[ -n "$variables" ] || fail "the README's environment table gives no variables"
[ -n "$statuses" ] || fail "the README's exit status table gives no statuses"

# A tag of a tagged paragraph: the word at the body indent, then a space or
# the end of the line.
has_tag() {
    section "$1" | grep -qE "^ {7}$2( |\$)"
}

synopsis=$(section SYNOPSIS | sed -E 's/^ +//; s/ +$//')
for line in "quelbrandt" "quelbrandt --help" "quelbrandt --version"; do
    printf '%s\n' "$synopsis" | grep -qxF -- "$line" || fail "SYNOPSIS lacks the line '$line'"
done
for option in --help --version; do
    has_tag OPTIONS "$option" || fail "OPTIONS does not describe $option"
done
for variable in $variables; do
    has_tag ENVIRONMENT "$variable" || fail "ENVIRONMENT does not describe $variable"
done
for status in $statuses; do
    has_tag "EXIT STATUS" "$status" || fail "EXIT STATUS does not describe status $status"
done

diagnostics=$(section_text DIAGNOSTICS)
# The print glyphs of -, ' and ` taken back to the ASCII characters.
diagnostics_in_ascii=$(sed "s/\xe2\x80\x90/-/g; s/\xe2\x80\x99/'/g; s/\xe2\x80\x98/\`/g" <<< "$diagnostics")
for code in $codes; do
    grep -qF -- "PGFIO-F-$code/" <<< "$diagnostics" || fail "DIAGNOSTICS does not quote report $code"
done
while IFS= read -r text; do
    [ -n "$text" ] || continue
    grep -qF -- "$text" <<< "$diagnostics" || fail "DIAGNOSTICS does not quote '$text'"
    # Quoted once as typed does not excuse another quotation in print glyphs.
    as_typed=$(grep -oF -- "$text" <<< "$diagnostics" | wc -l)
    with_glyphs=$(grep -oF -- "$text" <<< "$diagnostics_in_ascii" | wc -l)
    [ "$with_glyphs" -eq "$as_typed" ] || fail "DIAGNOSTICS quotes '$text' with a plain - or ' in the page"
done <<< "$texts"

# The version the page shows is the one the program prints.
footer=$(grep -E '^quelbrandt ' "$work/page.txt" | tail -n 1)
case "$footer" in
    "quelbrandt $version "*) ;;
    *) fail "the page's footer '$footer' does not show version $version" ;;
esac
for shown in $(grep -oE 'quelbrandt [0-9]+\.[0-9]+\.[0-9]+' "$work/page.txt" | cut -d' ' -f2 | sort -u); do
    [ "$shown" = "$version" ] || fail "the page shows version $shown, the program is $version"
done

echo "checked: report codes $(echo $codes), $(printf '%s\n' "$texts" | wc -l) report texts," \
    "variables $(echo $variables), exit statuses $(echo $statuses)"
if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "the manual page renders cleanly and covers the README"
