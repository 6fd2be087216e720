#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs every test: the unit
# tests, the WebSocket and request-proxy tests again under ThreadSanitizer,
# the Debian package, and the end-to-end tests of the built executable (the
# package installed into a throw-away overlay, the web pages in Chromium).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

cmake -S . -B build -G Ninja -DTOLVANE_WERROR=ON >/dev/null
cmake --build build -j2
ctest --test-dir build --output-on-failure -j2 --no-tests=error

# The threaded units once more under ThreadSanitizer, in a tree of their own
# (the status server records from every thread and serves on the event loop).
tsan_tests=(platform_websocket_test agent_websocket_test platform_http_test agent_status_test)
cmake -S . -B build-tsan -G Ninja -DTOLVANE_WERROR=ON -DTOLVANE_SANITIZE=thread \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan -j2 --target "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  exe=$(find build-tsan/tests -type f -name "$t" -perm -u+x | head -n 1)
  echo "== $t (ThreadSanitizer)"
  # ASLR with many random bits breaks the sanitizer's fixed memory layout on
  # some kernels; setarch -R runs the test without it.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch "$(uname -m)" -R "$exe" --gtest_brief=1
done

# The Debian package, for tests/e2e/test_package.py.
TOLVANE_BUILD_DIR=build ./scripts/package.sh >/dev/null

TOLVANE_BIN=build/tolvane /usr/bin/python3 -m pytest -q tests/e2e
