#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs what building and testing pivra needs on a Debian machine:
# with apt-get when run as root, otherwise it names what is missing and stops.
set -euo pipefail

packages=(
  cmake g++ make googletest python3 iproute2
  g++-i686-linux-gnu libc6-i386 lib32stdc++6 lib32gcc-s1
  g++-powerpc-linux-gnu qemu-user
  valgrind
  man-db
  python3-matplotlib   # pivra-report's chart
  nftables             # the client tests' server host that vanishes
  busybox              # the board kit's init script, run under BusyBox's own shell and tools
  # Static analysis, the packages' lint and the service unit's checks.
  shellcheck cppcheck clang-tidy lintian systemd
)
[ "${1:-}" = "--demo" ] && packages=(cmake g++ make iproute2)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "pivra needs these Debian packages: ${missing[*]}" >&2
  echo "install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
