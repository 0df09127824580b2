#!/usr/bin/env bash
# Builds linkfix and repairs a copy of the bundled damaged example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DLINKFIX_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" >/dev/null
mkdir -p build/example
cp examples/damaged.ini build/example/damaged.ini
echo "--- before: examples/damaged.ini"
iconv -f CP932 -t UTF-8 build/example/damaged.ini | tr -d '\r'
build/release/linkfix build/example/damaged.ini
echo "--- after: build/example/damaged.ini"
iconv -f CP932 -t UTF-8 build/example/damaged.ini | tr -d '\r'
