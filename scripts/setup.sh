#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs what building and testing pivra needs on a Debian machine: the
# Build-Depends of debian/control (the package build's own and, marked
# <!nocheck>, the tests'), with apt-get when run as root, otherwise it names
# what is missing and stops. --demo installs only what scripts/demo.sh needs.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--demo" ]; then
  packages=(cmake g++ make iproute2)
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && exit 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "the demo needs these Debian packages: ${missing[*]}" >&2
    echo "install them as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
  exit 0
fi

# dpkg-checkbuilddeps (dpkg-dev, a part of build-essential, which every
# package build needs besides its Build-Depends) names what is missing; a
# fresh machine has neither, and apt-get installs both.
unmet=
if ! dpkg-query -W -f='${Status}' build-essential 2>/dev/null | grep -q 'install ok installed'; then
  unmet="build-essential"
elif ! out=$(dpkg-checkbuilddeps 2>&1); then
  unmet=$(sed -n 's/^dpkg-checkbuilddeps: error: Unmet build dependencies: //p' <<<"$out")
  [ -n "$unmet" ] || { echo "$out" >&2; exit 1; }
fi
[ -z "$unmet" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "pivra needs these Debian packages: $unmet" >&2
  echo "install them as root, in $(pwd): apt-get build-dep ./" >&2
  exit 1
fi
echo "installing the build dependencies of debian/control: $unmet"
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q ./
