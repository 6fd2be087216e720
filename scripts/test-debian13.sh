#!/usr/bin/env bash
# Builds and tests the agent on Debian 13 (trixie) from a Debian 12 machine.
# Run it before closing work that touches the build or the package; it is
# too long for CI on 2 cores (a first run downloads and installs trixie's
# toolchain). Needs root (debootstrap, mount namespaces, systemd-nspawn).
#
#   1. A trixie root made with debootstrap from the archive apt uses here,
#      cached in /var/cache/tolvane-test/trixie-build (scripts/debian-root.sh;
#      what setup.sh installs in it stays there for the next run).
#   2. This checkout copied into it (/src, without build trees), entered
#      with unshare --mount and pivot_root, so that / is a mount point there
#      as on a machine; in it: scripts/setup.sh, the -Werror builds (clang 19
#      with ASan/UBSan, every target; g++ 14, every target) and the unit
#      tests under the sanitizers.
#   3. The Debian package, built here on Debian 12 (or TOLVANE_DEB), checked
#      by trixie's lintian, then booted under systemd 257 in a trixie
#      container (tests/e2e/test_systemd.py with TOLVANE_SYSTEMD_RELEASE=trixie).
#
#   JOBS=3 (default) parallel jobs for the builds and the tests.
#   TOLVANE_DEB=path/to/tolvane.deb skips the package build of step 3.
# The time of each step is printed at the end; a failing step fails the
# script once the others have run.
set -uo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD
jobs=${JOBS:-3}

if [ "$(id -u)" -ne 0 ]; then
  echo "test-debian13.sh: needs root (debootstrap, unshare, systemd-nspawn)" >&2
  exit 2
fi

timings=()
failed=()
step() {
  local name=$1
  shift
  echo "==== $name"
  local start=$SECONDS
  if "$@"; then
    timings+=("$(printf '%-10s %5ds  ok' "$name" $((SECONDS - start)))")
  else
    timings+=("$(printf '%-10s %5ds  FAILED' "$name" $((SECONDS - start)))")
    failed+=("$name")
  fi
}

root=$(./scripts/debian-root.sh trixie build) || exit 1

# Runs a shell command as root of the trixie tree, in a mount namespace of
# its own: the tree is bound onto itself (so it is a mount point), gets
# /proc, /sys, /dev and the host's name resolution, and becomes / through
# pivot_root; the old root is detached before the command runs.
in_trixie() {
  unshare --mount --propagation private --fork /bin/bash -euc '
    root=$1 cmd=$2
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mount -t tmpfs tmpfs "$root/run"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    mkdir -p "$root/.old-root"
    cd "$root"
    pivot_root . .old-root
    umount -l /.old-root
    rmdir /.old-root
    cd /
    exec /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -euo pipefail -c "$cmd"
  ' in-trixie "$root" "$1"
}

# scripts/test-debian13.sh run 'COMMAND' runs one command in the root as
# the steps do (the checkout is in /src as the last run left it).
if [ "${1:-}" = run ]; then
  in_trixie "${2:?command}"
  exit
fi

copy_checkout() {
  rm -rf "$root/src"
  mkdir -p "$root/src"
  # The working tree as it is (committed or not), without build trees.
  (cd "$checkout" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$checkout" && xargs -0 cp --parents -a -t "$root/src" --) &&
    [ -x "$root/src/scripts/setup.sh" ]
}

setup() { in_trixie 'cd /src && ./scripts/setup.sh && . /etc/os-release && echo "$PRETTY_NAME"'; }

build_env='cd /src
export CCACHE_DIR=/var/cache/tolvane-ccache CCACHE_BASEDIR=/src
common="-G Ninja -DTOLVANE_WERROR=ON -DTOLVANE_GLIBCXX_ASSERTIONS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"'

build_clang() {
  in_trixie "$build_env
    clang++-19 --version | head -n 1
    cmake -S . -B build-asan \$common -DCMAKE_CXX_COMPILER=clang++-19 -DTOLVANE_SANITIZE=address >/dev/null
    cmake --build build-asan -j$jobs -- -k 0"
}

build_gcc() {
  in_trixie "$build_env
    g++ --version | head -n 1
    cmake -S . -B build-gcc \$common -DCMAKE_CXX_COMPILER=g++ >/dev/null
    cmake --build build-gcc -j$jobs -- -k 0"
}

unit_tests() {
  in_trixie "cd /src
    export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-19
    setarch \$(uname -m) -R ctest --test-dir build-asan -j$jobs --output-on-failure --no-tests=error"
}

deb=${TOLVANE_DEB:-}
package() {
  if [ -z "$deb" ]; then
    deb="$checkout/$(TOLVANE_BUILD_DIR=build-asan ./scripts/package.sh)" || return 1
  fi
  echo "package: $deb"
  cp "$deb" "$root/tmp-tolvane.deb" &&
    in_trixie 'lintian --version
      lintian --fail-on error --tag-display-limit 0 /tmp-tolvane.deb'
  local rc=$?
  rm -f "$root/tmp-tolvane.deb"
  return $rc
}

systemd_run() {
  [ -n "$deb" ] && [ -f "$deb" ] || { echo "no package: $deb" >&2; return 1; }
  TOLVANE_DEB="$deb" TOLVANE_SYSTEMD_RELEASE=trixie \
    /usr/bin/python3 -m pytest -q -rs tests/e2e/test_systemd.py
}

step copy copy_checkout
step setup setup
if [ "${#failed[@]}" -eq 0 ]; then
  step clang-19 build_clang
  clang_built=${#failed[@]}
  step g++ build_gcc
  # The unit tests need every test executable of the clang build.
  if [ "$clang_built" -eq 0 ]; then
    step unit unit_tests
  fi
fi
step lintian package
step systemd systemd_run

printf '%s\n' "---- Debian 13 step times" "${timings[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
