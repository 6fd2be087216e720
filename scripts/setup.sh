#!/usr/bin/env bash
# Installs every Debian package the agent, its tests and the development
# portal need, on Debian 12 (bookworm) or Debian 13 (trixie). Safe to run
# again: it only installs what is missing.
set -euo pipefail

# The release this runs on picks the packages whose names differ between
# releases; a release not named here gets the newer names.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case "$codename" in
  bookworm)
    # Boost.URL, which reads every URL, is a compiled library packaged apart
    # from the headers, in the same Boost release.
    release_packages=(libboost1.81-dev libboost-url1.81-dev)
    ;;
  *)
    release_packages=(libboost1.83-dev libboost-url1.83-dev)
    ;;
esac

packages=(
  "${release_packages[@]}"
  build-essential cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev libssl-dev libfmt-dev
  libgtest-dev googletest
  # the outbound-proxy tests start their own tinyproxy on a loopback port
  tinyproxy
  clang-19 libclang-rt-19-dev llvm-19
  python3 python3-aiohttp python3-pytest
  # the end-to-end files run two at a time (pytest -n)
  python3-pytest-xdist
  openssl ca-certificates
  # the Debian package, its check, systemd-analyze for the generated unit and
  # its sandbox, and adduser, which the package depends on (installed by its
  # test into a copy of this machine)
  dpkg-dev lintian gzip systemd adduser
  # the browser tests: headless Chromium driven by Selenium
  chromium chromium-driver python3-selenium
  # the reverse-proxy test starts its own nginx on a loopback port; the
  # benchmark measures nginx and HAProxy beside the agent, each started by it
  # on a loopback port
  nginx haproxy
  # the slow-link tests shape a network namespace's loopback (ip, tc)
  iproute2
  # the real-systemd test boots a Debian root it makes with debootstrap in
  # systemd-nspawn, and enters it with nsenter (util-linux)
  debootstrap systemd-container util-linux
  # the dark-line tests drop the portal's packets in a network namespace (nft)
  nftables
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  # nginx, HAProxy and tinyproxy are only for the tests and the benchmark,
  # which start their own on a loopback port: keep the packages from starting
  # their system-wide services (nginx on port 80, tinyproxy on 8888, HAProxy
  # with its default configuration).
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$guard" >/dev/null
    $sudo chmod 755 "$guard"
    trap '$sudo rm -f "$guard"' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
