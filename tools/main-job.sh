#!/usr/bin/env bash
# Builds and runs the main job: bash tools/main-job.sh [arguments for qb17-machine]
# Without arguments the machine runs for 5 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-main
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB17_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target qb17-machine
if [ $# -eq 0 ]; then set -- --seconds 5; fi
exec "$dir/qb17-machine" "$@"
