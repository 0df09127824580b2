#!/usr/bin/env bash
# Installs the Debian packages a task needs, and only those that are missing.
# Usage: scripts/deps.sh build|test|package|gui|bench|fuzz|windows ...
set -euo pipefail

declare -A groups=(
  [build]="g++ cmake make pkg-config libgtk-3-dev"
  # e2fsprogs: the small ext2 disk without fallocate of the file tests;
  # btrfs-progs: the copy-on-write disk; strace: a lookup held for a race;
  # xvfb: a display at hand, at which a run from a script opens no window;
  # locales: the Japanese locale of the system's reasons.
  [test]="g++ cmake make pkg-config libgtk-3-dev libgtest-dev python3 e2fsprogs btrfs-progs strace xvfb locales"
  # The Debian package: cpack's dependency list (dpkg-shlibdeps, file) and
  # the package check.
  [package]="cmake dpkg-dev file lintian"
  # Desktop tests: a virtual screen, a window manager, key presses, window
  # properties, the clipboard, screenshots, Japanese glyphs, gio launch, ps,
  # the launcher check, the caption font that openbox draws with.
  [gui]="xvfb openbox xdotool x11-utils xclip imagemagick fonts-noto-cjk fonts-dejavu-core locales libglib2.0-bin procps desktop-file-utils"
  [bench]="g++ cmake make pkg-config libgtk-3-dev libbenchmark-dev valgrind python3 time"
  [fuzz]="clang libclang-rt-14-dev cmake make"
  # procps: pgrep, to end a run from outside.
  [windows]="g++-mingw-w64-x86-64 cmake make googletest wine wine64 xvfb xdotool x11-utils openbox imagemagick fonts-noto-cjk locales zip unzip binutils-mingw-w64-x86-64 procps"
)

want=()
for g in "$@"; do
  for p in ${groups[$g]:?unknown group $g}; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || want+=("$p")
  done
done
if ((${#want[@]})); then
  echo "installing: ${want[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${want[@]}" >/dev/null
fi
