#!/usr/bin/env bash
# Installs the Debian packages a task needs, and only those that are missing.
# Usage: scripts/deps.sh build|test|bench|windows ...
set -euo pipefail

declare -A groups=(
  [build]="g++ cmake make pkg-config"
  [test]="g++ cmake make pkg-config libgtest-dev"
  [bench]="libbenchmark-dev hyperfine python3 time"
  [windows]="g++-mingw-w64-x86-64 cmake make googletest wine wine64 xvfb xdotool x11-utils openbox imagemagick fonts-noto-cjk locales"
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
