#!/usr/bin/env bash
# Makes (once) and prints the path of a Debian root file system made with
# debootstrap from the archive this machine's apt uses, cached under
# /var/cache/tolvane-test/ (TOLVANE_ROOT_CACHE), outside the checkout:
#
#   scripts/debian-root.sh RELEASE KIND
#
#   RELEASE  bookworm (Debian 12) or trixie (Debian 13)
#   KIND     systemd  a minimal root that boots under systemd-nspawn with
#                     no network: systemd, dbus, adduser, python3 with aiohttp
#                     (the development portal) and the agent's runtime
#                     libraries, so its package installs offline
#            build    a minimal root with apt, for scripts/setup.sh and a build
#
# A root is made in a directory of its own and renamed into place when
# debootstrap has finished, so a cut-short run never leaves a root that looks
# made. Its stamp holds the packages it was made with: a change to the list
# makes a new root. Needs root (debootstrap).
set -euo pipefail

release=${1:?release (bookworm or trixie)}
kind=${2:?kind (systemd or build)}
cache=${TOLVANE_ROOT_CACHE:-/var/cache/tolvane-test}

case "$release" in
  bookworm) runtime=(libcurl4 libssl3 libstdc++6) ;;
  trixie) runtime=(libcurl4t64 libssl3t64 libstdc++6) ;;
  *) echo "debian-root.sh: unknown release '$release'" >&2; exit 2 ;;
esac
case "$kind" in
  systemd) include=(systemd systemd-sysv dbus adduser python3 python3-aiohttp "${runtime[@]}") ;;
  build) include=(ca-certificates) ;;
  *) echo "debian-root.sh: unknown kind '$kind'" >&2; exit 2 ;;
esac

# The archive apt uses here (deb822 sources first, then the one-line form).
mirror=${TOLVANE_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\/debian\/\?\)$/\1/p' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
fi
if [ -z "$mirror" ]; then
  mirror=$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}

root="$cache/$release-$kind"
stamp="variant=minbase include=$(IFS=,; echo "${include[*]}") mirror=$mirror"
if [ -f "$root/.tolvane-root" ] && [ "$(cat "$root/.tolvane-root")" = "$stamp" ]; then
  echo "$root"
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.$release-$kind.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "debian-root.sh: debootstrap $release ($kind) from $mirror into $root" >&2
debootstrap --variant=minbase --include="$(IFS=,; echo "${include[*]}")" \
  "$release" "$work" "$mirror" >&2
# Downloaded packages are not kept: the root is copied (overlaid) often.
rm -f "$work"/var/cache/apt/archives/*.deb
printf '%s\n' "$stamp" >"$work/.tolvane-root"
rm -rf "$root"
mv "$work" "$root"
trap - EXIT
echo "$root"
