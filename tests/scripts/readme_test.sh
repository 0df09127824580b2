#!/usr/bin/env bash
# What a reader of the README and of docs/ relies on, held to the tree: the
# example's before and after are the bytes of examples/damaged.ini and of
# its real repair, every relative link leads to a file, every file of the
# tree named in backticks is there, and the two first commands exist.
# Usage: tests/scripts/readme_test.sh SOURCE_DIR LINKFIX
set -uo pipefail
src=$(cd "$1" && pwd)
linkfix=$2
tmp=$(mktemp -d /tmp/linkfix-readme-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cd "$src"

# The n-th ```ini block of the README, without its fences.
ini_block() { awk -v want="$1" '/^```/ { if (open) { open = 0; if (n == want) exit; next } if ($0 == "```ini") { n++; open = 1; next } } open && n == want' README.md; }
as_shown() { iconv -f CP932 -t UTF-8 "$1" | tr -d '\r'; }

ini_block 1 >"$tmp/before.txt"
as_shown examples/damaged.ini >"$tmp/damaged.txt"
diff -u "$tmp/damaged.txt" "$tmp/before.txt" >"$tmp/d" || fail "the README's 'before' is not examples/damaged.ini: $(cat "$tmp/d")"

cp examples/damaged.ini "$tmp/damaged.ini"
mkdir -p "$tmp/home" "$tmp/state"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" XDG_STATE_HOME="$tmp/state" LANG=C.UTF-8 \
      "$linkfix" "$tmp/damaged.ini" </dev/null 2>&1) || fail "the example's repair failed: $out"
grep -qx '修正が終わりました' <<<"$out" || fail "the example's repair says '$out'"
ini_block 2 >"$tmp/after.txt"
as_shown "$tmp/damaged.ini" >"$tmp/repaired.txt"
diff -u "$tmp/repaired.txt" "$tmp/after.txt" >"$tmp/d" || fail "the README's 'after' is not the repair of the example: $(cat "$tmp/d")"

# The first code block: the two commands a new user runs first.
first=$(awk '/^```/ { if (open) exit; open = 1; next } open && $1 !~ /^#/ { print $1 }' README.md)
[[ $first == $'scripts/example.sh\nscripts/test.sh' ]] || fail "the README's first commands are: $first"
for cmd in $first; do [[ -x $cmd ]] || fail "$cmd is not an executable of the tree"; done

pages=(README.md docs/*.md)
for page in "${pages[@]}"; do
  dir=$(dirname "$page")
  # Relative links, images included: [text](target) with no scheme.
  while IFS= read -r target; do
    target=${target%%#*}
    [[ -z $target || $target == *://* || $target == mailto:* ]] && continue
    [[ -e $dir/$target ]] || fail "$page links to $target, which is not there"
  done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](\(.*\))$/\1/')
  # Files of the tree named in backticks (a glob must match something).
  while IFS= read -r name; do
    compgen -G "$name" >/dev/null || fail "$page names $name, which is not in the tree"
  done < <(grep -o '`\(app\|ini\|tests\|scripts\|docs\|examples\|tools\|fuzz\|bench\|data\|cmake\)/[^` ]*`' "$page" | tr -d '`' | sort -u)
done

((failures == 0)) && echo "every check passed" || { echo "$failures failed"; exit 1; }
