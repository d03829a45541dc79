#!/usr/bin/env bash
# Builds and runs the main job: bash tools/main-job.sh [arguments for qb17-host]
# Without arguments the host starts an embedded machine with the default
# interface in loopback, streams 3 seconds through the ASIO library and
# reports latency, dropouts, the frames verified and the CPU time.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-main
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB17_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target qb17-host qb17asio_x64 qb17-machine
exec "$dir/qb17-host" "$@"
