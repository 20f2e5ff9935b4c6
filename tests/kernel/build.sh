#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the 32-bit PowerPC kernel of one core for the kernel tests, from
# Debian's linux-source-6.1 with Debian's cross compiler, on allnoconfig
# plus common.config, the fragments that <core>.config names on lines
# "#include <file>" (what several cores share, such as their machine's
# devices) and <core>.config itself:
#   tests/kernel/build.sh <core> [<build directory>]   (default build/kernel)
# The kernel lands in <build directory>/<core>/vmlinux, which
# qemu-system-ppc boots with -kernel. A kernel whose configuration, source package and
# compiler are unchanged is kept: each is built once, however often the
# tests run. JOBS (default: the processors) sets make's jobs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
core=${1:?usage: build.sh <core> [<build directory>]}
top=${2:-build/kernel}
[ -f "$here/$core.config" ] || { echo "no kernel configuration $here/$core.config" >&2; exit 1; }
tarball=/usr/src/linux-source-6.1.tar.xz
[ -f "$tarball" ] || { echo "$tarball is missing: scripts/setup.sh installs linux-source-6.1" >&2; exit 1; }
mkdir -p "$top"
top=$(cd "$top" && pwd)
src=$top/linux-source-6.1
out=$top/$core
make=(make -s -C "$src" O="$out" ARCH=powerpc CROSS_COMPILE=powerpc-linux-gnu-)

fragments=("$here/common.config")
while read -r name; do
  [ -f "$here/$name" ] || { echo "$core.config includes $name, which is not in $here" >&2; exit 1; }
  fragments+=("$here/$name")
done < <(sed -n 's/^#include[[:space:]]\{1,\}//p' "$here/$core.config")
fragments+=("$here/$core.config")
stamp=$( { dpkg-query -W -f='${Version}\n' linux-source-6.1; powerpc-linux-gnu-gcc --version | head -n1
           cat "${fragments[@]}"; } | sha256sum | cut -c1-16)
if [ -f "$out/vmlinux" ] && [ "$(cat "$out/stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "kernel $core: up to date ($out/vmlinux)"
  exit 0
fi

# One unpacked source for every core (they build side by side with O=).
(
  flock 9
  if [ "$(cat "$src/.package" 2>/dev/null)" != "$(dpkg-query -W -f='${Version}' linux-source-6.1)" ]; then
    rm -rf "$src"
    tar -xJf "$tarball" -C "$top"
    dpkg-query -W -f='${Version}' linux-source-6.1 >"$src/.package"
  fi
) 9>"$top/.unpack.lock"

rm -rf "$out"
mkdir -p "$out"
cat "${fragments[@]}" >"$out/fragment.config"
"${make[@]}" KCONFIG_ALLCONFIG="$out/fragment.config" allnoconfig
# allnoconfig drops, without a word, an option whose dependencies are not
# met: every option the fragments ask for must be there as asked.
missing=$(grep -h '^CONFIG_' "$out/fragment.config" | sort -u | comm -23 - <(sort -u "$out/.config") | paste -sd' ')
[ -z "$missing" ] || { echo "kernel $core: the configuration lacks $missing" >&2; exit 1; }
start=$(date +%s)
"${make[@]}" -j"${JOBS:-$(nproc)}" vmlinux
echo "kernel $core: built in $(( $(date +%s) - start )) s ($out/vmlinux)"
echo "$stamp" >"$out/stamp"
