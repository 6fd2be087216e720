#!/usr/bin/env bash
# Installs what is missing, then runs every test pass, each in a build tree
# of its own that builds only what the pass needs:
#   asan       clang-19 with AddressSanitizer + UndefinedBehaviorSanitizer
#              and the lock rules checked (-Wthread-safety): every unit
#              test, the Debian package, and the end-to-end suite against
#              that agent (the package installed into a throw-away overlay,
#              the web pages in Chromium, the benchmark's smoke run)
#   tsan       g++ with ThreadSanitizer: the threaded units
#   fuzz       clang-19 libFuzzer targets, a short run each over the corpus,
#              two at a time
# Every build uses -Werror (with -Wconversion) and libstdc++'s assertions.
# clang builds the Beast-heavy files about twice as fast as g++ under the
# sanitizers, which (with the background builds below) keeps the whole run
# under 30 minutes on 2 cores from a cold start.
# A failing pass fails the script; the time of each pass is printed at the
# end.
#
#   FUZZ_SECONDS=30 (default) sets the length of each fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

timings=()
pass_start=0
begin() {
  echo "==== $1"
  pass_name=$1
  pass_start=$SECONDS
}
end() { timings+=("$(printf '%-6s %4ds' "$pass_name" $((SECONDS - pass_start)))"); }

common=(-G Ninja -DTOLVANE_WERROR=ON -DTOLVANE_GLIBCXX_ASSERTIONS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)

# Sanitizers halt on the first report and abort, so a test that trips one
# fails rather than printing and passing.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# clang's runtime names the source lines of a report through llvm-symbolizer.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/bin/llvm-symbolizer-19}
# ASLR with many random bits breaks the sanitizers' fixed memory layout on
# some kernels; setarch -R runs a command and its children without it.
norandom=(setarch "$(uname -m)" -R)

tsan_tests=(platform_websocket_test agent_websocket_test platform_http_test agent_status_test agent_queue_test)
configure_tsan() { cmake -S . -B build-tsan "${common[@]}" -DTOLVANE_SANITIZE=thread >/dev/null; }

begin asan
cmake -S . -B build-asan "${common[@]}" -DCMAKE_CXX_COMPILER=clang++-19 -DTOLVANE_SANITIZE=address >/dev/null
cmake --build build-asan -j2
# The tests below mostly wait on sockets and timers: meanwhile the trees of
# the later passes are built at the lowest priority. Their own steps below
# build again, which then costs nothing, or shows the error if this failed.
(
  configure_tsan && nice -n 19 cmake --build build-tsan -j2 --target "${tsan_tests[@]}"
  nice -n 19 ./scripts/fuzz.sh build
) >build-asan/prebuild.log 2>&1 &
prebuild=$!
"${norandom[@]}" ctest --test-dir build-asan --output-on-failure -j2 --no-tests=error
# The Debian package, for tests/e2e/test_package.py (its path is printed last).
deb=$(TOLVANE_BUILD_DIR=build-asan ./scripts/package.sh)
# Most of the suite's time is spent waiting (on timeouts, a dark line, a
# slow link), so its files run two at a time, each file's tests in order in
# one worker.
TOLVANE_DEB="$PWD/$deb" TOLVANE_BIN=build-asan/tolvane "${norandom[@]}" \
  /usr/bin/python3 -m pytest -q -n 2 --dist loadfile tests/e2e
end

wait "$prebuild" || tail -n 20 build-asan/prebuild.log

begin tsan
# The threaded units once more under ThreadSanitizer (the status server
# records from every thread and serves on the event loop; the offline
# queue starts and ends its writer thread as work comes and goes).
configure_tsan
cmake --build build-tsan -j2 --target "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  exe=$(find build-tsan/tests -type f -name "$t" -perm -u+x | head -n 1)
  echo "== $t (ThreadSanitizer)"
  "${norandom[@]}" "$exe" --gtest_brief=1
done
end

begin fuzz
./scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
end

printf '%s\n' "---- pass times" "${timings[@]}"
