#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang-19 (ASan + UBSan) in
# build-fuzz and runs each for the given number of seconds (default 60),
# FUZZ_JOBS of them at a time (default: one per core), seeded from
# tests/fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [seconds] [target...]     targets without the fuzz_ prefix
#   scripts/fuzz.sh build [target...]         build only
#
# New coverage goes to build-fuzz/corpus/<target>/ (the repository's corpus
# stays small). An input that crashes, leaks, hangs or breaks a property is
# copied into tests/fuzz/corpus/<target>/ as regression-<sha1> so that every
# later run replays it; the script then fails. Executions per target are
# appended to build-fuzz/fuzz-stats.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  # Every tests/fuzz/<name>_fuzz.cpp is the target fuzz_<name>.
  for src in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DTOLVANE_FUZZ=ON \
      -DTOLVANE_TESTS=OFF -DTOLVANE_WERROR=ON -DTOLVANE_GLIBCXX_ASSERTIONS=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
nice -n 15 cmake --build build-fuzz -j2 --target "${targets[@]/#/fuzz_}"
[ "$seconds" = build ] && exit 0

# Reports name their source lines.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/bin/llvm-symbolizer-19}

# Scratch files of the targets go to memory when it can take them.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

# Extra read-only seed folders: the answer target reads JSON texts too.
extra_seeds() {
  case $1 in
    answer) echo tests/fuzz/corpus/json ;;
  esac
}

# Runs one target; its status goes to build-fuzz/status-<target>.
run_target() {
  local t=$1
  local work=build-fuzz/corpus/$t
  local artifacts=build-fuzz/artifacts/$t
  local seeds=tests/fuzz/corpus/$t
  mkdir -p "$work" "$artifacts" "$seeds"
  local log=build-fuzz/fuzz-$t.log
  local status=0
  # -timeout: a single input that runs this long counts as a hang.
  # -rss_limit_mb: memory out of proportion to a small input is a fault.
  # A small quarantine keeps freed memory warm: fewer page faults for the
  # targets that allocate per input.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:quarantine_size_mb=16 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    nice -n 15 "build-fuzz/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "$seeds" $(extra_seeds "$t") >"$log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "$(date -u +%FT%TZ) $t seconds=$seconds runs=${runs:-?} status=$status" >>build-fuzz/fuzz-stats.txt
  echo "== fuzz_$t (${seconds}s): ${runs:-?} runs, status $status"
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    for a in "$artifacts"/*; do
      [ -f "$a" ] || continue
      local sum
      sum=$(sha1sum "$a" | cut -c1-16)
      cp "$a" "$seeds/regression-$sum"
      echo "   kept $a as $seeds/regression-$sum"
      rm -f "$a"
    done
  fi
  echo "$status" >"build-fuzz/status-$t"
}

# FUZZ_JOBS targets run at once (default: one per core).
jobs=${FUZZ_JOBS:-$(nproc)}
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "build-fuzz/status-$t"
  run_target "$t" &
done
wait

failed=()
for t in "${targets[@]}"; do
  [ "$(cat "build-fuzz/status-$t" 2>/dev/null || echo 1)" = 0 ] || failed+=("$t")
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
