#!/usr/bin/env bash
# Installs the Debian packages a task needs, and only those that are missing.
# Usage: scripts/deps.sh build|test|bench|fuzz ...
set -euo pipefail

declare -A groups=(
  [build]="g++ cmake make pkg-config"
  [test]="g++ cmake make pkg-config libgtest-dev"
  [bench]="libbenchmark-dev hyperfine python3 time"
  [fuzz]="clang libclang-rt-14-dev cmake make"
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
