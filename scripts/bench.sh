#!/usr/bin/env bash
# Builds the agent and the benchmark with optimisation (in build-bench/) and
# measures that agent: a few minutes on 2 cores. Everything runs on 127.0.0.1.
#
#   scripts/bench.sh                          # the full benchmark, markdown table on stdout
#   scripts/bench.sh --agent path/to/tolvane  # measure another build of the agent
#   scripts/bench.sh --smoke                  # a few dozen requests per scenario, correctness only
#
# Other options: build-bench/tolvane_bench --help. Progress goes to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh >&2
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF >/dev/null
cmake --build build-bench -j2 --target tolvane tolvane_bench >&2
# A later --agent among the arguments takes the place of this one.
exec build-bench/tolvane_bench --agent build-bench/tolvane "$@"
