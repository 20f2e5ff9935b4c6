#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Static analysis, exiting non-zero on any finding: shellcheck on every
# shell script, cppcheck and clang-tidy (with the .clang-tidy at the top) on
# src/. clang-tidy reads the native build's compile database; the native
# preset is configured here when it has not been yet.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0

# Every shell script, wherever it lives: by name or by its first line.
scripts=()
while IFS= read -r -d '' file; do
  case $file in
    *.sh) scripts+=("$file") ;;
    *) head -n1 "$file" | grep -qE '^#!.*[/ ](ba|da)?sh( |$)' && scripts+=("$file") ;;
  esac
done < <(find . -path ./build -prune -o -path ./.git -prune -o -type f -print0 | sort -z)
echo "=== shellcheck: ${#scripts[@]} scripts"
shellcheck "${scripts[@]}" || status=1

echo "=== cppcheck: src/"
cppcheck --enable=warning,portability,performance --error-exitcode=1 --inline-suppr \
  --std=c++17 --library=posix --quiet -I src src || status=1

echo "=== clang-tidy: src/"
[ -f build/native/compile_commands.json ] || cmake --preset native >/dev/null
# Without the count of the system headers' warnings that it did not show.
clang-tidy -p build/native --quiet src/*.cpp 2>&1 |
  { grep -v '^[0-9]* warnings\? generated\.$' || true; } || status=1

[ "$status" -eq 0 ] && echo "static analysis: no findings"
exit "$status"
