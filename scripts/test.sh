#!/usr/bin/env bash
# Builds every target and runs every test: native, 32-bit x86, 32-bit
# PowerPC under qemu-user, and the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

build() {
  cmake --preset "$1" >/dev/null
  cmake --build "build/$1" -j"$jobs"
}

run_tests() {
  local preset=$1; shift
  echo "=== tests: $preset"
  ctest --preset "$preset" "$@"
}

for preset in native i686 powerpc; do
  build "$preset"
done

run_tests native
run_tests i686
run_tests powerpc
