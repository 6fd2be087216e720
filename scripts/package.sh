#!/usr/bin/env bash
# Builds the Debian package <build>/tolvane_<version>_amd64.deb with CPack and
# checks it with lintian. Prints the package's path last.
#
#   scripts/package.sh              # in ./build
#   TOLVANE_BUILD_DIR=out scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build="${TOLVANE_BUILD_DIR:-build}"
./scripts/setup.sh >&2
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" >/dev/null
else
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
nice -n 15 cmake --build "$build" -j2 --target tolvane package_unit >&2

rm -f "$build"/tolvane_*_amd64.deb
(cd "$build" && cpack -G DEB >&2)
deb=$(ls "$build"/tolvane_*_amd64.deb)
# Errors fail the build; warnings and notes are shown.
lintian --fail-on error --tag-display-limit 0 "$deb" >&2
echo "$deb"
