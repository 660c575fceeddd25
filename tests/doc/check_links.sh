#!/usr/bin/env bash
# Checks that the documents lead where they say: every relative link of the
# Markdown pages names a file or folder that exists, and every path of the
# source tree that they name in backquotes (`egrid/targets.cpp`) is there,
# so that a file moved or renamed shows here rather than to a reader.
#
# usage: check_links.sh SOURCE_DIR
# Exit status 0: all is well; 1: a link or a path leads nowhere.
set -uo pipefail

root=$(realpath -e -- "$1") || exit 1
cd "$root" || exit 1

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

pages=(README.md docs/*.md bench/README.md)
top='(driver|egrid|lines|unitio|python|tests|bench|examples|docs|tools|cmake|fuzz)'
checked=0
for page in "${pages[@]}"; do
    [ -f "$page" ] || {
        fail "$page is missing"
        continue
    }
    folder=$(dirname "$page")
    # Links: ](target), with no scheme and no bare anchor.
    while IFS= read -r target; do
        target=${target%%#*}
        [ -n "$target" ] || continue
        checked=$((checked + 1))
        [ -e "$folder/$target" ] || fail "$page links to $target, which is not there"
    done < <(grep -oE '\]\([^)]+\)' "$page" | sed -E 's/^\]\(//; s/\)$//' | grep -vE '^[a-z]+:')
    # Paths of the tree in backquotes; patterns (<name>, *, ...) are not paths.
    while IFS= read -r path; do
        checked=$((checked + 1))
        [ -e "$path" ] || fail "$page names $path, which is not there"
    done < <(grep -oE "\`$top/[^\` ]*\`" "$page" | tr -d '`' | grep -vE '[<>*]|\.\.\.' | sed -E 's/[.,:;]$//' | sort -u)
done

echo "checked $checked links and paths in ${pages[*]}"
if [ "$failures" -ne 0 ]; then
    echo "$failures of them lead nowhere"
    exit 1
fi
