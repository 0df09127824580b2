#!/usr/bin/env bash
# The Debian packages of a release build: made by cpack, checked by lintian
# (not even a warning may remain), and the program's package tried on its
# own, as a headless machine installs it without the recommended box
# module: it needs no toolkit and writes its texts on the terminal, --gui
# or not.
# Usage: scripts/test-package.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$1" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

rm -f linkfix_*.deb linkfix-gtk_*.deb
cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; exit 1; }
program=$(ls linkfix_*_amd64.deb) gtk=$(ls linkfix-gtk_*_amd64.deb) || exit 1
version=$(dpkg-deb -f "$program" Version)
lintian --fail-on warning,error "$program" "$gtk" && pass "lintian: no warning" || fail "lintian"

depends=$(dpkg-deb -f "$program" Depends)
[[ $depends != *gtk* && $depends != *libx11* ]] && pass "linkfix depends on no toolkit: $depends" || fail "linkfix depends: $depends"
[[ $(dpkg-deb -f "$program" Recommends) == "linkfix-gtk (= $version)" ]] && pass "linkfix recommends linkfix-gtk" \
  || fail "recommends: $(dpkg-deb -f "$program" Recommends)"
[[ $(dpkg-deb -f "$gtk" Depends) == "linkfix (= $version), "*libgtk-3-0* ]] && pass "linkfix-gtk depends on linkfix and GTK" \
  || fail "linkfix-gtk depends: $(dpkg-deb -f "$gtk" Depends)"
dpkg-deb -c "$program" | grep -q 'linkfix-gtk\.so' && fail "the module is in linkfix" || pass "the module is not in linkfix"

# The program's package unpacked alone: a display named, --gui asked, no
# module to open it with.
tmp=$(mktemp -d /tmp/linkfix-package-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$program" "$tmp/root"
exe=$tmp/root/usr/bin/linkfix
readelf -d "$exe" | grep NEEDED | grep -qv 'libc\.so\|libm\.so\|ld-linux' && fail "linkfix links more: $(readelf -d "$exe" | grep NEEDED)" \
  || pass "linkfix links only the C library"
cp "$root/tests/fixtures/damaged.ini" "$tmp/doc.ini"
out=$(cd "$tmp" && LANG=C.UTF-8 timeout 10 "$exe" --check doc.ini 2>&1); s=$?
[[ $s == 1 && $out == "doc.ini: "* ]] && pass "--check: status 1, $out" || fail "--check: $s $out"
out=$(cd "$tmp" && LANG=C.UTF-8 DISPLAY=:0 LD_DEBUG=libs LD_DEBUG_OUTPUT="$tmp/ld" timeout 10 "$exe" --gui doc.ini 2>&1); s=$?
[[ $s == 0 && $out == '修正が終わりました' ]] && pass "--gui without the module: the completion on the terminal" || fail "--gui: $s $out"
cmp -s "$tmp/doc.ini" "$root/tests/fixtures/damaged.repaired.ini" && pass "repaired" || fail "not repaired"
grep -q libc.so "$tmp"/ld.* && ! grep -q gtk "$tmp"/ld.* && pass "no toolkit loaded" || fail "the loader: $(grep -h gtk "$tmp"/ld.* | head -n3)"

# The pipeline the manual shows: the documents under a folder that would
# change, however they are named, and then only those repaired.
docs=$tmp/docs
mkdir -p "$docs/sub folder"
cp "$root/tests/fixtures/damaged.ini" "$docs/sub folder/a b.ini"
cp "$root/tests/fixtures/damaged.ini" "$docs/two"$'\n'"lines.ini"
cp "$root/tests/fixtures/damaged.repaired.ini" "$docs/clean.ini"
touch -d @1000000000 "$docs/clean.ini"
listed=$(cd "$tmp" && find docs -name '*.ini' -print0 | LANG=C.UTF-8 xargs -0 "$exe" -l -z | sort -z | tr '\0' '|')
[[ $listed == "docs/sub folder/a b.ini|docs/two"$'\n'"lines.ini|" ]] && pass "find | xargs -0 linkfix -l -z" || fail "listed: $listed"
(cd "$tmp" && find docs -name '*.ini' -print0 | LANG=C.UTF-8 xargs -0 "$exe" -l -z | xargs -0 -r "$exe" >/dev/null)
cmp -s "$docs/sub folder/a b.ini" "$root/tests/fixtures/damaged.repaired.ini" \
  && cmp -s "$docs/two"$'\n'"lines.ini" "$root/tests/fixtures/damaged.repaired.ini" \
  && [[ $(stat -c %Y "$docs/clean.ini") == 1000000000 ]] && pass "then only those repaired" || fail "the listed ones repaired"

echo "package: $program $gtk, $failures failure(s)"
(( failures == 0 ))
