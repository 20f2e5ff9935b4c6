#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds every target and runs every test: native, 32-bit x86, 32-bit
# PowerPC under qemu-user, and the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# The version every package and archive is named by.
version=$(sed -n 's/^project(pivra VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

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

# Static analysis of the scripts and of src/, on the native build's
# compile database.
bash scripts/lint.sh

run_tests native
run_tests i686
run_tests powerpc

# The Debian package of each target: its fields, its files and the machine
# of the program inside; then the host's own package installed, run and
# removed again.
check_packages() {
  echo "=== packages"
  local preset arch deb field want files elf
  for preset in native i686 powerpc; do
    case $preset in
      native)  arch=amd64;   elf="2 1 62" ;;  # 64-bit, little-endian, x86-64
      i686)    arch=i386;    elf="1 1 3" ;;   # 32-bit, little-endian, i386
      powerpc) arch=powerpc; elf="1 2 20" ;;  # 32-bit, big-endian, PowerPC
    esac
    rm -rf "build/$preset/packages"
    (cd "build/$preset" && cpack -B packages >/dev/null)
    deb=build/$preset/packages/pivra_${version}_$arch.deb
    [ -f "$deb" ] || { echo "no package $deb" >&2; return 1; }
    for want in "Package=pivra" "Version=$version" "Architecture=$arch"; do
      field=$(dpkg-deb --field "$deb" "${want%%=*}")
      [ "$field" = "${want#*=}" ] || { echo "$deb: ${want%%=*} is '$field', not '${want#*=}'" >&2; return 1; }
    done
    want="libc6 libstdc++6 libgcc-s1"
    [ "$arch" = powerpc ] && want="$want libatomic1"
    for field in $want; do
      dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qxF "$field" ||
        { echo "$deb: does not depend on $field" >&2; return 1; }
    done
    files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort | tr '\n' ' ')
    [ "$files" = "./usr/bin/pivra ./usr/lib/systemd/system/pivra.service ./usr/share/doc/pivra/README.md ./usr/share/doc/pivra/changelog.gz ./usr/share/doc/pivra/copyright ./usr/share/lintian/overrides/pivra ./usr/share/man/man1/pivra.1.gz " ] ||
      { echo "$deb: holds $files" >&2; return 1; }
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/pivra >"build/$preset/packages/pivra"
    # ELF class, byte order and machine (in the file's own byte order).
    field=$(python3 -c 'import sys; h = open(sys.argv[1], "rb").read(20); print(h[4], h[5], int.from_bytes(h[18:20], "little" if h[5] == 1 else "big"))' \
      "build/$preset/packages/pivra")
    [ "$field" = "$elf" ] || { echo "$deb: program is ELF '$field', not '$elf'" >&2; return 1; }
    # The 32-bit programs must use the 64-bit time calls (Y2038).
    if [ "$arch" != amd64 ] && ! grep -qa __clock_gettime64 "build/$preset/packages/pivra"; then
      echo "$deb: program uses 32-bit time calls" >&2
      return 1
    fi
    check_lintian "$deb" "$version" || return 1
    echo "$deb: $(dpkg-deb --field "$deb" Depends)"
  done

  if [ "$(id -u)" -ne 0 ]; then
    [ "${CI:-}" = true ] && { echo "CI must check the package install as root" >&2; return 1; }
    echo "not root: skipping the install check of the package"
    return 0
  fi
  if dpkg-query -W -f='${Status}' pivra 2>/dev/null | grep -q 'install ok installed'; then
    echo "a pivra package is installed already: skipping the install check"
    return 0
  fi
  deb=build/native/packages/pivra_${version}_amd64.deb
  dpkg -i "$deb" >/dev/null
  local status=0 out good=yes
  out=$(pivra) || status=$?
  if [ "$(command -v pivra)" != /usr/bin/pivra ] || [ "$status" -ne 1 ] ||
     ! grep -qF 'Usage: pivra [options] [<server>]' <<<"$out"; then
    echo "installed pivra: at '$(command -v pivra)', status $status, output: $out" >&2
    good=no
  fi
  if [ "$(man -w pivra)" != /usr/share/man/man1/pivra.1.gz ] ||
     ! MANWIDTH=80 man pivra 2>/dev/null | grep -q 'network throughput benchmark for IPv4'; then
    echo "installed manual page: '$(man -w pivra 2>&1)' does not read right" >&2
    good=no
  fi
  check_unit || good=no
  dpkg -r pivra >/dev/null
  [ ! -e /usr/bin/pivra ] || { echo "dpkg -r left /usr/bin/pivra behind" >&2; return 1; }
  [ "$good" = yes ] || return 1
  echo "installed, ran and removed $deb"
}

# lintian, Debian 12's, on a package of any architecture: no error, no
# warning and none of its hardening tags (which are mere information); and
# the latest entry of the changelog it ships (the project's, or one of its
# own) names the package's version.
check_lintian() {
  local deb=$1 version=$2 out status=0 top package
  out=$(lintian --display-info --fail-on error,warning "$deb" 2>&1) || status=$?
  out=$(grep -v '^running with root privileges' <<<"$out" || true)
  [ -z "$out" ] || echo "$out"
  [ "$status" -eq 0 ] || { echo "$deb: lintian finds errors or warnings" >&2; return 1; }
  ! grep -q ' hardening-' <<<"$out" || { echo "$deb: not hardened" >&2; return 1; }
  package=$(dpkg-deb --field "$deb" Package)
  top=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/changelog.gz" | gzip -dc | head -n1)
  [[ $top == "pivra ($version) "* || $top == "$package ($version) "* ]] ||
    { echo "$deb: changelog starts '$top'" >&2; return 1; }
}

# The installed systemd unit: valid, hardened to an exposure of 2.0 or
# less, and not enabled by the package.
check_unit() {
  local unit=/usr/lib/systemd/system/pivra.service report exposure
  systemd-analyze verify "$unit" || { echo "$unit does not verify" >&2; return 1; }
  report=$(systemd-analyze security --offline=true "$unit" 2>&1) || true
  exposure=$(sed -n 's/.*Overall exposure level for pivra.service: \([0-9.]*\).*/\1/p' <<<"$report")
  if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
    echo "$unit: exposure '${exposure}' is above 2.0" >&2
    grep '✗' <<<"$report" >&2
    return 1
  fi
  if [ -n "$(find /etc/systemd/system -name pivra.service 2>/dev/null)" ]; then
    echo "the package enabled $unit" >&2
    return 1
  fi
  echo "$unit: verified, exposure $exposure, not enabled"
}

check_packages

# pivra-report's own package, architecture all, made from the native build:
# its fields and files, lintian, and the packaged script run on the sample
# outputs in docs/samples.
check_report_package() {
  echo "=== package: pivra-report"
  local dir deb want field files rows
  dir=build/native/report-package
  rm -rf "$dir"
  (cd build/native && cpack --config CPackReportConfig.cmake -B report-package >/dev/null)
  deb=$dir/pivra-report_${version}_all.deb
  [ -f "$deb" ] || { echo "no package $deb" >&2; return 1; }
  for want in "Package=pivra-report" "Version=$version" "Architecture=all" \
              "Depends=python3" "Recommends=python3-matplotlib"; do
    field=$(dpkg-deb --field "$deb" "${want%%=*}")
    [ "$field" = "${want#*=}" ] || { echo "$deb: ${want%%=*} is '$field', not '${want#*=}'" >&2; return 1; }
  done
  files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort | tr '\n' ' ')
  want="./usr/bin/pivra-report ./usr/share/doc/pivra-report/changelog.gz"
  want="$want ./usr/share/doc/pivra-report/copyright ./usr/share/man/man1/pivra-report.1.gz"
  want="$want ./usr/share/pivra-report/pivra_report.py "
  [ "$files" = "$want" ] || { echo "$deb: holds $files" >&2; return 1; }
  check_lintian "$deb" "$version" || return 1
  dpkg-deb -x "$deb" "$dir/root"
  rows=$("$dir/root/usr/bin/pivra-report" docs/samples/tcp-loopback.txt docs/samples/udp-veth.txt | wc -l)
  [ "$rows" -eq 13 ] || { echo "$deb: the packaged script made $rows CSV lines, not 13" >&2; return 1; }
  field=$("$dir/root/usr/bin/pivra-report" --version)
  [ "$field" = "pivra-report $version" ] || { echo "$deb: --version says '$field'" >&2; return 1; }
  echo "$deb: $(dpkg-deb --field "$deb" Depends); lintian-clean"
}

check_report_package
# ---- Static programs for boards. Builds both, runs their tests (the core
# table, interoperation under qemu-ppc without a sysroot, names from
# /etc/hosts, the FPU check), then checks each TGZ archive: its files, and a
# stripped program of the right machine with no interpreter, no dynamic
# section and no shared library. Last, a board vendor's SDK builds pivra.
# The linker's warnings about gethostbyname and getaddrinfo in static
# programs are expected (see cmake/static.cmake).
check_static() {
  echo "=== static programs"
  local preset proc elf dir tgz top files field want
  for preset in i686-static powerpc-static; do
    build "$preset"
  done
  run_tests i686-static
  run_tests powerpc-static
  for preset in i686-static powerpc-static; do
    case $preset in
      i686-static)    proc=i686;    elf="ELF32 2's complement, little endian Intel 80386" ;;
      powerpc-static) proc=powerpc; elf="ELF32 2's complement, big endian PowerPC" ;;
    esac
    dir=build/$preset/packages
    rm -rf "$dir"
    (cd "build/$preset" && cpack -B packages >/dev/null)
    top=pivra-$version-linux-$proc-static
    tgz=$dir/$top.tar.gz
    [ -f "$tgz" ] || { echo "no archive $tgz" >&2; return 1; }
    files=$(tar -tzf "$tgz" | grep -v '/$' | sort | tr '\n' ' ')
    want="$top/SHA256SUMS $top/bin/pivra $top/etc/init.d/pivra $top/share/doc/pivra/EMBEDDED.txt"
    want="$want $top/share/doc/pivra/README.md $top/share/doc/pivra/changelog.gz $top/share/doc/pivra/copyright"
    want="$want $top/share/doc/pivra/pivra.1.txt $top/share/man/man1/pivra.1.gz "
    [ "$files" = "$want" ] ||
      { echo "$tgz: holds $files" >&2; return 1; }
    tar -xzf "$tgz" -C "$dir"
    # SHA256SUMS: every other file, each sum right.
    files=$(tar -tzf "$tgz" | grep -v '/$' | sed "s|^$top/||" | grep -vx SHA256SUMS | sort | tr '\n' ' ')
    field=$(awk '{ print $2 }' "$dir/$top/SHA256SUMS" | sort | tr '\n' ' ')
    [ "$files" = "$field" ] || { echo "$tgz: SHA256SUMS lists $field" >&2; return 1; }
    (cd "$dir/$top" && sha256sum --quiet --strict -c SHA256SUMS) || { echo "$tgz: SHA256SUMS does not check" >&2; return 1; }
    # The plain-text manual: ASCII text with no overstrike or escape, the
    # manual's synopsis in it.
    if LC_ALL=C grep -q '[^ -~]' "$dir/$top/share/doc/pivra/pivra.1.txt" ||
       ! grep -qx '       pivra -t \[-b size\[k\]\] \[-h addr\] \[-p port\] server' "$dir/$top/share/doc/pivra/pivra.1.txt"; then
      echo "$tgz: pivra.1.txt is no plain-text manual" >&2
      return 1
    fi
    field=$(readelf -h "$dir/$top/bin/pivra" | sed -n 's/^ *\(Class\|Data\|Machine\): *//p' | paste -sd' ')
    [ "$field" = "$elf" ] || { echo "$tgz: program is '$field', not '$elf'" >&2; return 1; }
    if readelf -lW "$dir/$top/bin/pivra" | grep -qE '^ *(INTERP|DYNAMIC) ' ||
       readelf -d "$dir/$top/bin/pivra" | grep -q NEEDED ||
       readelf -SW "$dir/$top/bin/pivra" | grep -qE ' \.(symtab|debug_info|comment|interp|dynamic) '; then
      echo "$tgz: program is not static and stripped:" >&2
      readelf -lSW "$dir/$top/bin/pivra" >&2
      return 1
    fi
    # The stripped program has no symbol names left; its unstripped copy has.
    grep -qa __clock_gettime64 "build/$preset/pivra" || { echo "$preset: program uses 32-bit time calls" >&2; return 1; }
    echo "$tgz: static, stripped: $(stat -c %s "$dir/$top/bin/pivra") bytes"
  done
  JOBS=$jobs bash tests/board/check.sh build/board
}

check_static

# What the README says that a command can check: the static programs are
# plain EXEC files; the archive holds what the README lists; the usage
# lines are the manual's synopsis; --help and --version are no options;
# every file the README links to is there.
check_readme_claims() {
  echo "=== README's claims"
  local preset top dir listed held readme manual out status option
  for preset in i686-static powerpc-static; do
    top=pivra-$version-linux-${preset%-static}-static
    dir=build/$preset/packages/$top
    [ "$(readelf -h "$dir/bin/pivra" | sed -n 's/^ *Type: *//p')" = "EXEC (Executable file)" ] ||
      { echo "README: the $preset program is not a plain EXEC file" >&2; return 1; }
    # The code block after "Each archive holds": one file a line, first.
    listed=$(awk '/^Each archive holds/ { on = 1 } on && /^```/ { if (++fence == 2) exit; next }
                  on && fence == 1 { print $1 }' README.md | LC_ALL=C sort | tr '\n' ' ')
    held=$(cd "$dir" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
    [ "$listed" = "$held" ] || { echo "README lists the archive as '$listed'; $top holds '$held'" >&2; return 1; }
  done
  readme=$(sed -n '/^## What it does/,/^| option/p' README.md | sed -n 's/^\(pivra -[^ ].*\]\( <server>\)\?\)  .*/\1/p' |
    sed 's/[<>]//g; s/ | /|/g')
  manual=$(MANWIDTH=200 man -l docs/pivra.1 2>/dev/null | sed -n '/^SYNOPSIS/,/^DESCRIPTION/s/^ *\(pivra -.*\)/\1/p')
  if [ -z "$readme" ] || [ "$readme" != "$manual" ]; then
    printf 'README usage lines:\n%s\nmanual synopsis:\n%s\n' "$readme" "$manual" >&2
    return 1
  fi
  for option in --help --version; do
    status=0
    out=$(build/native/pivra "$option" 2>&1) || status=$?
    if [ "$status" -ne 1 ] || ! grep -qF 'Usage: pivra [options] [<server>]' <<<"$out"; then
      echo "README: pivra $option exits with $status: $out" >&2
      return 1
    fi
  done
  while read -r out; do
    [ -e "$out" ] || { echo "README links to $out, which is not there" >&2; return 1; }
  done < <(grep -o '](\([^)#]*\))' README.md | sed 's/^](//; s/)$//' | grep -v '://' | sort -u)
  echo "README's claims hold: static EXEC programs, the archives' files, usage lines, no long options, links"
}

check_readme_claims

# The sanitizer builds run every test: AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer. Each report ends the
# program at once (ThreadSanitizer would otherwise only print it and go on),
# so a fault fails its test even where no test reads the error stream.
run_sanitizer_tests() {
  build asan
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests asan
  build tsan
  TSAN_OPTIONS=halt_on_error=1 run_tests tsan
}

run_sanitizer_tests
