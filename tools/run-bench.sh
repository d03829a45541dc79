#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them:
#   bash tools/run-bench.sh [--build-only] [Google Benchmark options]
# e.g. --benchmark_filter=Encode. The build goes to build-bench (or
# $QB17_BENCH_DIR). --build-only builds without running, as CI does.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QB17_BENCH_DIR:-build-bench}
run=1
if [ "${1:-}" = "--build-only" ]; then
  run=0
  shift
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB17_BENCH=ON -DQB17_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target qb17_bench
[ "$run" = 1 ] && exec "$dir/qb17_bench" "$@"
exit 0
