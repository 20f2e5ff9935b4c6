#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds pivra with a board vendor's SDK: compilers and binutils under the
# vendor's own names (ppc-vendor-linux-gnu-*), a sysroot, the toolchain
# file of tests/board, and no PIVRA_ variable; then once more by CXX and a
# sysroot alone. The SDK is made here out of Debian's PowerPC cross
# compiler. Each build must give a 32-bit big-endian PowerPC program with
# 64-bit time calls that runs under qemu-ppc with the SDK's sysroot.
# Usage: tests/board/check.sh <work directory>
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd)
sdk=$work/sdk
debian=powerpc-linux-gnu
vendor=ppc-vendor-linux-gnu

rm -rf "$work"
mkdir -p "$sdk/bin" "$sdk/sysroot/usr"
for tool in gcc g++; do
  printf '#!/bin/sh\nexec %s-%s "$@"\n' "$debian" "$tool" >"$sdk/bin/$vendor-$tool"
  chmod 755 "$sdk/bin/$vendor-$tool"
done
for tool in ar ranlib nm objdump objcopy readelf strip ld; do
  ln -s "$(command -v "$debian-$tool")" "$sdk/bin/$vendor-$tool"
done
ln -s "/usr/$debian/include" "$sdk/sysroot/usr/include"
ln -s "/usr/$debian/lib" "$sdk/sysroot/usr/lib"
ln -s usr/lib "$sdk/sysroot/lib"
cp "$src/tests/board/toolchain.cmake" "$sdk/"

check_program() {
  local build=$1 how=$2 out status=0 machine
  cmake --build "$build" -j"${JOBS:-4}" --target pivra >"$build.log" 2>&1 ||
    { cat "$build.log"; echo "board SDK ($how): build failed" >&2; return 1; }
  machine=$(readelf -h "$build/pivra" | sed -n 's/^ *\(Class\|Data\|Machine\): *//p' | tr '\n' ' ')
  [ "$machine" = "ELF32 2's complement, big endian PowerPC " ] ||
    { echo "board SDK ($how): program is '$machine'" >&2; return 1; }
  grep -qa __clock_gettime64 "$build/pivra" ||
    { echo "board SDK ($how): program uses 32-bit time calls" >&2; return 1; }
  out=$(qemu-ppc -L "$sdk/sysroot" "$build/pivra" 2>&1) || status=$?
  if [ "$status" -ne 1 ] || ! grep -qF 'Usage: pivra [options] [<server>]' <<<"$out"; then
    echo "board SDK ($how): program ran with status $status: $out" >&2
    return 1
  fi
  echo "board SDK ($how): $(stat -c %s "$build/pivra")-byte PowerPC program that runs"
}

cmake -S "$src" -B "$work/toolchain-file" -DCMAKE_TOOLCHAIN_FILE="$sdk/toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release >"$work/toolchain-file.configure.log" 2>&1 ||
  { cat "$work/toolchain-file.configure.log"; exit 1; }
check_program "$work/toolchain-file" "toolchain file"

CXX=$sdk/bin/$vendor-g++ cmake -S "$src" -B "$work/cxx" -DCMAKE_SYSTEM_NAME=Linux \
  -DCMAKE_SYSTEM_PROCESSOR=powerpc -DCMAKE_SYSROOT="$sdk/sysroot" \
  -DCMAKE_BUILD_TYPE=Release >"$work/cxx.configure.log" 2>&1 ||
  { cat "$work/cxx.configure.log"; exit 1; }
check_program "$work/cxx" "CXX and a sysroot"
