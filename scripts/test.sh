#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build -G Ninja -DTOLVANE_WERROR=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j2 --no-tests=error
