#!/usr/bin/env bash
# Configures, builds and runs the tests: bash tools/run-tests.sh [build-dir]
# QB17_SANITIZE=address,undefined or thread builds with those sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB17_SANITIZE="${QB17_SANITIZE:-}" >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
