#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# bash tools/run-fuzz.sh [build-dir] [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
seconds=${2:-60}
jobs=$(nproc)
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB17_TESTS=OFF \
  -DQB17_FUZZ=ON -DQB17_SANITIZE=address,undefined >/dev/null
cmake --build "$dir" -j "$jobs"
shopt -s nullglob
for src in fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  corpus="$dir/corpus-$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "-- $name for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$dir/$name" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=4096 "$corpus" "${seeds[@]}"
done
