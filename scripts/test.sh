#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds every target and runs every test: native, 32-bit x86, 32-bit
# PowerPC under qemu-user, the Debian packages, the static programs for
# boards, the sanitizer builds, and two builds of the same sources that
# must give the same files.
#
# Usage: scripts/test.sh [stage...]
# Each stage is a function stage_<name> that builds what it needs and can run
# on its own (scripts/test.sh packages); without arguments every stage of
# STAGES runs, in that order. A new stage is a function and its name there.
set -euo pipefail
cd "$(dirname "$0")/.."
STAGES=(build lint tests packages autopkgtest static readme reproducible kernel sanitizers)
jobs=$(nproc)
# The version every package and archive is named by, which the build files
# and debian/changelog must agree on.
version=$(sed -n 's/^project(pivra VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

fail() {
  echo "$*" >&2
  return 1
}

# ---- Helpers shared by the stages.

build() {
  cmake --preset "$1" >/dev/null
  cmake --build "build/$1" -j"$jobs"
}

run_tests() {
  local preset=$1; shift
  echo "=== tests: $preset"
  ctest --preset "$preset" "$@"
}

# elf_machine <program>: class, byte order and machine, as readelf names them.
elf_machine() {
  readelf -h "$1" | sed -n 's/^ *\(Class\|Data\|Machine\): *//p' | paste -sd' '
}

# The 32-bit programs must use the 64-bit time calls (Y2038); a stripped
# program has no symbol names, so this reads the unstripped one.
check_time64() {
  grep -qa __clock_gettime64 "$1" || fail "$2: program uses 32-bit time calls"
}

# check_fields <deb> <field>=<value>...
check_fields() {
  local deb=$1 want field; shift
  for want in "$@"; do
    field=$(dpkg-deb --field "$deb" "${want%%=*}")
    [ "$field" = "${want#*=}" ] || fail "$deb: ${want%%=*} is '$field', not '${want#*=}'" || return 1
  done
}

# check_files <deb> <path>...: the package holds these files (directories
# aside) and no other.
check_files() {
  local deb=$1 files want; shift
  files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort | paste -sd' ')
  want=$(printf '%s\n' "$@" | sort | paste -sd' ')
  [ "$files" = "$want" ] || fail "$deb: holds $files, not $want"
}

# lintian, Debian 12's, on a .changes file (the source package and every
# binary package of one build): no error, no warning and none of its
# hardening tags (which are mere information).
check_lintian() {
  local changes=$1 out status=0
  out=$(lintian --display-info --fail-on error,warning "$changes" 2>&1) || status=$?
  out=$(grep -v '^running with root privileges' <<<"$out" || true)
  [ -z "$out" ] || echo "$out"
  [ "$status" -eq 0 ] || fail "$changes: lintian finds errors or warnings" || return 1
  ! grep -q ' hardening-' <<<"$out" || fail "$changes: not hardened"
}

# The changelog that the package ships (debhelper's copy of
# debian/changelog) starts with this version.
check_changelog() {
  local deb=$1 package top
  package=$(dpkg-deb --field "$deb" Package)
  top=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/changelog.gz" | gzip -dc | head -n1)
  [[ $top == "pivra ($version) "* ]] || fail "$deb: changelog starts '$top'"
}

# ---- Stages.

stage_build() {
  local preset
  for preset in native i686 powerpc; do
    build "$preset"
  done
}

# Static analysis of the scripts and of src/, on the native build's
# compile database.
stage_lint() {
  bash scripts/lint.sh
}

# Every test of the three targets; the native preset's interoperation tests
# run the other two programs, so all three are built first.
stage_tests() {
  stage_build
  run_tests native
  run_tests i686
  run_tests powerpc
}

# The Debian packages, as dpkg-buildpackage makes them from a copy of the
# tree in build/deb (it writes beside the tree and into debian/): the source
# package and the amd64 and all packages on this machine, with the unit
# tests; then pivra cross-built for i386 and powerpc. There are no packages
# of those architectures to install the host's build-dependencies from, and
# none are needed: the nocheck profile leaves debhelper and cmake, which
# serve any architecture, and the cross compilers with their sysroots, the
# cross half of build-essential, come from the test's own dependencies.
stage_packages() {
  echo "=== packages"
  local dir=build/deb src arch log status start
  src=$dir/pivra-$version
  [ "$(dpkg-parsechangelog -l debian/changelog -S Version)" = "$version" ] ||
    fail "debian/changelog's version is not the build files' $version" || return 1
  rm -rf "$dir"
  mkdir -p "$src"
  tar --exclude-vcs --exclude-vcs-ignores --exclude=./build -cf - . | tar -C "$src" -xf -
  # A tree that has been built holds the presets' output, which the source
  # package must leave out: a stand-in for it.
  mkdir -p "$src/build/native"
  echo "CMAKE_PROJECT_NAME:STATIC=pivra" >"$src/build/native/CMakeCache.txt"
  for arch in amd64 i386 powerpc; do
    log=$dir/$arch.log
    status=0
    start=$SECONDS
    if [ "$arch" = amd64 ]; then
      (cd "$src" && dpkg-buildpackage -us -uc) >"$log" 2>&1 || status=$?
    else
      (cd "$src" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -a "$arch" -Pnocheck -B -us -uc) >"$log" 2>&1 ||
        status=$?
    fi
    [ "$status" -eq 0 ] || { tail -n 40 "$log"; fail "dpkg-buildpackage for $arch failed, see $log"; return 1; }
    echo "dpkg-buildpackage for $arch: $((SECONDS - start)) s"
    # Each compiler and linker command with dpkg-buildflags' hardening=+all.
    blhc --debian --all "$log" || fail "$log: blhc finds flags missing" || return 1
    check_lintian "$dir/pivra_${version}_$arch.changes" || return 1
    check_program_package "$dir/pivra_${version}_$arch.deb" "$arch" \
      "$src/obj-$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)/pivra" || return 1
  done
  check_source_package "$dir/pivra_${version}.tar.xz" || return 1
  check_report_package "$dir/pivra-report_${version}_all.deb" || return 1
  check_install "$dir/pivra_${version}_amd64.deb" "$dir/pivra-report_${version}_all.deb" || return 1
  # What autopkgtest's stage finds built from this very tree.
  tree_id >"$dir/tree-id"
}

# The tree as the packages stage copies it, by content and time stamps.
tree_id() {
  tar --exclude-vcs --exclude-vcs-ignores --exclude=./build -cf - . | sha256sum | cut -d' ' -f1
}

# The source package holds the tree's files and no build output: none of
# build/, and nothing the build writes into debian/.
check_source_package() {
  local tarball=$1 files
  files=$(tar -tJf "$tarball")
  grep -qx "pivra-$version/debian/rules" <<<"$files" || fail "$tarball: no debian/rules" || return 1
  ! grep -E "^pivra-$version/(build|obj-[^/]*)/|^pivra-$version/debian/(pivra|pivra-report|tmp|\.debhelper)/" \
    <<<"$files" || fail "$tarball: holds build output" || return 1
  echo "$tarball: $(wc -l <<<"$files") entries, no build output"
}

# check_program_package <deb> <architecture> <unstripped program>: pivra's
# package of one architecture: its fields and dependencies, its files, the
# program's machine and protections, and the maintainer scripts that
# dh_installsystemd writes.
check_program_package() {
  local deb=$1 arch=$2 unstripped=$3 elf want field dir
  case $arch in
    amd64)   elf="ELF64 2's complement, little endian Advanced Micro Devices X86-64" ;;
    i386)    elf="ELF32 2's complement, little endian Intel 80386" ;;
    powerpc) elf="ELF32 2's complement, big endian PowerPC" ;;
  esac
  check_fields "$deb" Package=pivra "Version=$version" "Architecture=$arch" || return 1
  # dpkg-shlibdeps' dependencies, under the host's package names.
  want="libc6 libstdc++6"
  field=$(dpkg-deb --field "$deb" Depends)
  for want in $want; do
    tr ',' '\n' <<<"$field" | sed 's/^ *//; s/ .*//' | grep -qxF "$want" ||
      fail "$deb: does not depend on $want" || return 1
  done
  # The program has no 64-bit atomic, which 32-bit PowerPC would take
  # through libatomic's lock.
  ! tr ',' '\n' <<<"$field" | sed 's/^ *//; s/ .*//' | grep -qxF libatomic1 ||
    fail "$deb: depends on libatomic1" || return 1
  ! grep -qE ':|-cross' <<<"$field" || fail "$deb: depends on a cross package: $field" || return 1
  check_files "$deb" ./usr/bin/pivra ./lib/systemd/system/pivra.service \
    ./usr/share/doc/pivra/README.md ./usr/share/doc/pivra/changelog.gz ./usr/share/doc/pivra/copyright \
    ./usr/share/lintian/overrides/pivra ./usr/share/man/man1/pivra.1.gz || return 1
  check_changelog "$deb" || return 1

  dir=${deb%.deb}
  rm -rf "$dir"
  dpkg-deb -R "$deb" "$dir"
  check_package_readme "$dir" "$deb" || return 1
  field=$(elf_machine "$dir/usr/bin/pivra")
  [ "$field" = "$elf" ] || fail "$deb: program is '$field', not '$elf'" || return 1
  [ "$arch" = amd64 ] || check_time64 "$unstripped" "$deb" || return 1
  check_protections "$dir/usr/bin/pivra" "$deb" || return 1

  # The unit not enabled but its state recorded for the purge, started only
  # where enabled, stopped on remove, forgotten on purge (check_install
  # runs them).
  if ! { grep -q "deb-systemd-helper debian-installed 'pivra.service'" "$dir/DEBIAN/postinst" &&
         grep -q "deb-systemd-helper update-state 'pivra.service'" "$dir/DEBIAN/postinst" &&
         grep -q "deb-systemd-invoke \$_dh_action 'pivra.service'" "$dir/DEBIAN/postinst" &&
         grep -q "deb-systemd-invoke stop 'pivra.service'" "$dir/DEBIAN/prerm" &&
         grep -q "deb-systemd-helper purge 'pivra.service'" "$dir/DEBIAN/postrm"; }; then
    head -n 50 "$dir"/DEBIAN/p*
    fail "$deb: maintainer scripts lack dh_installsystemd's blocks"
    return 1
  fi
  echo "$deb: $(dpkg-deb --field "$deb" Depends); $(stat -c %s "$dir/usr/bin/pivra")-byte program; lintian-clean"
}

# check_package_readme <unpacked package> <what>: the README that the
# package installs is the tree's, line for line, and each of its links
# outside code leads to a file the package holds.
check_package_readme() {
  local doc=$1/usr/share/doc/pivra link
  [ "$(wc -l <"$doc/README.md")" -eq "$(wc -l <README.md)" ] || fail "$2: README.md is not the tree's" || return 1
  # shellcheck disable=SC2016 # sed's backquotes, not the shell's
  while read -r link; do
    [ -e "$doc/$link" ] || fail "$2: README.md links to $link, which the package does not install" || return 1
  done < <(sed '/^ *```/,/^ *```/d; s/`[^`]*`//g' "$doc/README.md" | grep -o '](\([^)#]*\))' |
           sed 's/^](//; s/)$//' | grep -v '://' | sort -u)
}

# What the build flags give the program: a position independent executable,
# relocations read-only after immediate binding, the stack protector and
# the fortified calls.
check_protections() {
  local program=$1 what=$2 symbols
  symbols=$(readelf --dyn-syms -W "$program")
  readelf -h "$program" | grep -q 'Type: *DYN' || fail "$what: program is not position independent" || return 1
  readelf -lW "$program" | grep -q GNU_RELRO || fail "$what: no read-only relocations" || return 1
  readelf -dW "$program" | grep -q 'FLAGS.*\bNOW\b' || fail "$what: binds lazily" || return 1
  grep -q __stack_chk_fail <<<"$symbols" || fail "$what: no stack protector" || return 1
  grep -q '__[a-z]*printf_chk' <<<"$symbols" || fail "$what: calls are not fortified"
}

# pivra-report's package: its fields and files, and the launcher and its
# module run from the unpacked package on the sample outputs in docs/samples.
check_report_package() {
  local deb=$1 dir
  check_fields "$deb" Package=pivra-report "Version=$version" "Architecture=all" \
    Depends=python3 Recommends=python3-matplotlib || return 1
  check_files "$deb" ./usr/bin/pivra-report ./usr/share/doc/pivra-report/changelog.gz \
    ./usr/share/doc/pivra-report/copyright ./usr/share/man/man1/pivra-report.1.gz \
    ./usr/share/pivra-report/pivra_report.py || return 1
  check_changelog "$deb" || return 1
  dir=${deb%.deb}
  rm -rf "$dir"
  dpkg-deb -x "$deb" "$dir"
  check_report_runs "$dir/usr/bin/pivra-report" "$deb" || return 1
  echo "$deb: $(dpkg-deb --field "$deb" Depends); lintian-clean"
}

# check_report_runs <pivra-report> <what>: 13 CSV lines from the samples, and
# the package's version.
check_report_runs() {
  local rows field
  rows=$("$1" docs/samples/tcp-loopback.txt docs/samples/udp-veth.txt | wc -l)
  [ "$rows" -eq 13 ] || fail "$2: pivra-report made $rows CSV lines, not 13" || return 1
  field=$("$1" --version)
  [ "$field" = "pivra-report $version" ] || fail "$2: pivra-report --version says '$field'"
}

# The host's packages installed, run and purged again; the service's
# maintainer scripts leave it disabled, record its state and forget it on
# purge.
check_install() {
  local deb=$1 report=$2 status=0 out good=yes
  local state=/var/lib/systemd/deb-systemd-helper-enabled/pivra.service.dsh-also
  if [ "$(id -u)" -ne 0 ]; then
    [ "${CI:-}" = true ] && { fail "CI must check the package install as root"; return 1; }
    echo "not root: skipping the install check of the packages"
    return 0
  fi
  if dpkg-query -W -f='${Status}\n' pivra pivra-report 2>/dev/null | grep -q 'install ok installed'; then
    echo "a pivra package is installed already: skipping the install check"
    return 0
  fi
  dpkg -i "$deb" "$report" >/dev/null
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
  if [ -d /run/systemd/system ] && systemctl is-active --quiet pivra; then
    echo "the package started pivra.service" >&2
    good=no
  fi
  [ -e "$state" ] || { echo "postinst did not record the unit's state in $state" >&2; good=no; }
  check_report_runs pivra-report "installed $report" || good=no
  dpkg --purge pivra pivra-report >/dev/null
  [ ! -e /usr/bin/pivra ] && [ ! -e /usr/bin/pivra-report ] || fail "dpkg --purge left the programs behind" || return 1
  [ ! -e "$state" ] || fail "the purge left $state behind" || return 1
  [ "$good" = yes ] || return 1
  echo "installed, ran and purged $deb and $report"
}

# The installed systemd unit: valid, hardened to an exposure of 2.0 or
# less, and not enabled by the package.
check_unit() {
  local unit=/lib/systemd/system/pivra.service report exposure
  systemd-analyze verify "$unit" || fail "$unit does not verify" || return 1
  report=$(systemd-analyze security --offline=true "$unit" 2>&1) || true
  exposure=$(sed -n 's/.*Overall exposure level for pivra.service: \([0-9.]*\).*/\1/p' <<<"$report")
  if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
    echo "$unit: exposure '${exposure}' is above 2.0" >&2
    grep '✗' <<<"$report" >&2
    return 1
  fi
  [ -z "$(find /etc/systemd/system -name pivra.service 2>/dev/null)" ] || fail "the package enabled $unit" || return 1
  echo "$unit: verified, exposure $exposure, not enabled"
}

# Debian's own tests of the installed packages (debian/tests) on the
# packages stage's amd64 and all packages, which it builds first unless
# they are there from this very tree: autopkgtest installs them on this
# machine (its null runner), runs each test and the packages are purged
# again. CI runs it as root, and every test must pass there: the UDP test
# skips only where no network namespace can be made.
stage_autopkgtest() {
  echo "=== autopkgtest"
  local dir=build/deb out=build/autopkgtest status=0 summary
  local debs=("$dir/pivra_${version}_amd64.deb" "$dir/pivra-report_${version}_all.deb")
  if [ "$(id -u)" -ne 0 ]; then
    [ "${CI:-}" = true ] && { fail "CI must run autopkgtest as root"; return 1; }
    echo "not root: skipping autopkgtest, which installs the packages"
    return 0
  fi
  if dpkg-query -W -f='${Status}\n' pivra pivra-report 2>/dev/null | grep -q 'install ok installed'; then
    [ "${CI:-}" = true ] && { fail "CI finds a pivra package installed before autopkgtest"; return 1; }
    echo "a pivra package is installed already, which autopkgtest would replace and purge: skipping it"
    return 0
  fi
  [ -f "$dir/tree-id" ] && [ "$(cat "$dir/tree-id")" = "$(tree_id)" ] || stage_packages || return 1
  rm -rf "$out"
  autopkgtest --no-built-binaries --output-dir "$out" --summary-file "$out.summary" \
    "${debs[@]}" "$dir/pivra_${version}.dsc" -- null >"$out.log" 2>&1 || status=$?
  dpkg --purge pivra pivra-report >/dev/null 2>&1 || true
  summary=$(cat "$out.summary" 2>/dev/null || true)
  echo "$summary"
  if [ "$status" -ne 0 ] || [ "$(grep -c ' PASS' <<<"$summary")" -ne "$(grep -c '^Tests:' debian/tests/control)" ]; then
    tail -n 40 "$out.log"
    fail "autopkgtest: status $status, see $out.log"
    return 1
  fi
  ! dpkg-query -W -f='${Status}\n' pivra pivra-report 2>/dev/null | grep -q 'install ok installed' ||
    fail "autopkgtest left a pivra package installed" || return 1
}

# Static programs for boards. Builds both, runs their tests (the core
# table, interoperation under qemu-ppc without a sysroot, names from
# /etc/hosts, the FPU check), then checks each TGZ archive: its files, and a
# stripped program of the right machine with no interpreter, no dynamic
# section and no shared library. Last, a board vendor's SDK builds pivra.
# The linker's warnings about gethostbyname and getaddrinfo in static
# programs are expected (see cmake/static.cmake).
stage_static() {
  echo "=== static programs"
  local preset proc elf dir tgz top field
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
    [ -f "$tgz" ] || fail "no archive $tgz" || return 1
    field=$(tar -tzf "$tgz" | grep -v '/$' | LC_ALL=C sort | paste -sd' ')
    want="$top/SHA256SUMS $top/bin/pivra $top/etc/init.d/pivra $top/share/doc/pivra/EMBEDDED.txt"
    want="$want $top/share/doc/pivra/README.md $top/share/doc/pivra/changelog.gz $top/share/doc/pivra/copyright"
    want="$want $top/share/doc/pivra/pivra.1.txt $top/share/man/man1/pivra.1.gz"
    [ "$field" = "$want" ] || fail "$tgz: holds $field" || return 1
    tar -xzf "$tgz" -C "$dir"
    # SHA256SUMS: every other file, each sum right.
    want=$(tar -tzf "$tgz" | grep -v '/$' | sed "s|^$top/||" | grep -vx SHA256SUMS | LC_ALL=C sort | paste -sd' ')
    field=$(awk '{ print $2 }' "$dir/$top/SHA256SUMS" | LC_ALL=C sort | paste -sd' ')
    [ "$want" = "$field" ] || fail "$tgz: SHA256SUMS lists $field" || return 1
    (cd "$dir/$top" && sha256sum --quiet --strict -c SHA256SUMS) || fail "$tgz: SHA256SUMS does not check" || return 1
    # The plain-text manual: ASCII text with no overstrike or escape, the
    # manual's synopsis in it.
    if LC_ALL=C grep -q '[^ -~]' "$dir/$top/share/doc/pivra/pivra.1.txt" ||
       ! grep -qx '       pivra -t \[-b size\[k\]\] \[-h addr\] \[-p port\] server' "$dir/$top/share/doc/pivra/pivra.1.txt"; then
      fail "$tgz: pivra.1.txt is no plain-text manual"
      return 1
    fi
    field=$(elf_machine "$dir/$top/bin/pivra")
    [ "$field" = "$elf" ] || fail "$tgz: program is '$field', not '$elf'" || return 1
    if readelf -lW "$dir/$top/bin/pivra" | grep -qE '^ *(INTERP|DYNAMIC) ' ||
       readelf -d "$dir/$top/bin/pivra" | grep -q NEEDED ||
       readelf -SW "$dir/$top/bin/pivra" | grep -qE ' \.(symtab|debug_info|comment|interp|dynamic) '; then
      readelf -lSW "$dir/$top/bin/pivra" >&2
      fail "$tgz: program is not static and stripped"
      return 1
    fi
    check_time64 "build/$preset/pivra" "$preset" || return 1
    echo "$tgz: static, stripped: $(stat -c %s "$dir/$top/bin/pivra") bytes"
  done
  JOBS=$jobs bash tests/board/check.sh build/board
}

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

stage_readme() {
  check_readme_claims
}

# Reproducible builds: the same commit built twice must give the same
# files, byte for byte: the static archives with the programs in them (and
# the unstripped programs, whose build-id the stripped ones keep), the
# source package and every binary package of amd64, all, i386 and powerpc.
# The second build stands for another machine: its copy of the tree lies at
# another, deeper path and has its files' times from the copy, it runs a day
# later (faketime), in another time zone and locale, and with a umask that
# lets the group write. On a difference the stage names each file that
# differs and keeps diffoscope's account of it beside the builds. The
# packages are built without their checks and the static programs without
# their tests, neither of which may change a file: where the packages
# stage has built the same source package, its packages (amd64's and all's
# built with the unit tests) must be these too.
stage_reproducible() {
  echo "=== reproducible builds"
  local dir=build/repro first second made name differ=()
  command -v faketime >/dev/null && command -v diffoscope >/dev/null ||
    fail "the reproducible stage needs faketime and diffoscope (scripts/setup.sh installs them)" || return 1
  first=$dir/1/pivra-$version
  second=$dir/2/checked/out/elsewhere/pivra-$version
  rm -rf "$dir"
  mkdir -p "$first" "$second" "$dir/1.out" "$dir/2.out"
  tar --exclude-vcs --exclude-vcs-ignores --exclude=./build -cf - . | tar -C "$first" -xf -
  tar --exclude-vcs --exclude-vcs-ignores --exclude=./build -cf - . | tar -C "$second" --touch -xf -
  reproducible_build "$first" "$dir/1.out" env TZ=UTC LC_ALL=C || return 1
  (umask 0002 && reproducible_build "$second" "$dir/2.out" \
     env TZ=Pacific/Chatham LC_ALL=C.UTF-8 faketime -f +1d) || return 1

  made=$(cd "$dir/1.out" && printf '%s\n' *)
  [ "$made" = "$(cd "$dir/2.out" && printf '%s\n' *)" ] ||
    fail "the two builds made different files: $(ls "$dir/1.out" "$dir/2.out")" || return 1
  for name in $made; do
    cmp -s "$dir/1.out/$name" "$dir/2.out/$name" && continue
    differ+=("$name")
    diffoscope --text "$dir/$name.diffoscope.txt" "$dir/1.out/$name" "$dir/2.out/$name" >/dev/null 2>&1 || true
    echo "$name differs; diffoscope's account, in $dir/$name.diffoscope.txt, begins:" >&2
    head -n 40 "$dir/$name.diffoscope.txt" >&2 || true
  done
  if cmp -s "build/deb/pivra_$version.tar.xz" "$dir/1.out/pivra_$version.tar.xz"; then
    for name in build/deb/*.deb; do
      cmp -s "$name" "$dir/1.out/${name##*/}" && continue
      differ+=("$name")
      echo "$name differs from $dir/1.out/${name##*/}" >&2
    done
    echo "build/deb holds these sources' packages (amd64's built with the unit tests): compared too"
  else
    echo "build/deb holds no packages of these sources (the packages stage builds them): not compared"
  fi
  [ ${#differ[@]} -eq 0 ] || fail "two builds of the same sources differ in: ${differ[*]}" || return 1
  for name in "$dir"/1.out/*.tar.gz; do
    check_archive_fixed "$name" || return 1
  done
  echo "two builds, in $first and in $second, a day apart: the same $(wc -l <<<"$made") files"
  (cd "$dir/1.out" && sha256sum -- *)
}

# check_archive_fixed <tgz>: what two builds on one file system cannot tell
# apart, as both list a directory in the same order: the members in name
# order, directory by directory (GNU tar's --sort=name, which a sort with
# "/" below every other byte gives), owned by 0:0 with the fixed modes, all
# dated SOURCE_DATE_EPOCH (by default the latest entry of debian/changelog),
# and a gzip header with no name and no time.
check_archive_fixed() {
  local tgz=$1 names sorted listing date header
  names=$(tar -tzf "$tgz")
  sorted=$(tr / '\001' <<<"$names" | LC_ALL=C sort | tr '\001' /)
  [ "$names" = "$sorted" ] || fail "$tgz: members not in name order: $(paste -sd' ' <<<"$names")" || return 1
  date=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l debian/changelog -S Timestamp)}" '+%F %T')
  listing=$(TZ=UTC tar --numeric-owner --full-time -tvzf "$tgz")
  if awk -v date="$date" '$2 != "0/0" || $4 " " $5 != date ||
        $1 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--)$/ { bad = 1 } END { exit !bad }' <<<"$listing"; then
    echo "$listing" >&2
    fail "$tgz: members not all 0/0, with fixed modes and dated $date"
    return 1
  fi
  header=$(od -An -tu1 -j3 -N5 "$tgz" | tr -s ' ')
  [ "$header" = " 0 0 0 0 0" ] || fail "$tgz: the gzip header has flags and time$header" || return 1
}

# reproducible_build <tree> <out> <command...>: the Debian packages of one
# copy of the tree, then (in the tree's build/, which must not be in the
# source package) its static archives, each step run by the command (which
# sets the time, zone and locale it runs in), copied into <out>.
reproducible_build() {
  local src=$1 out=$2 run preset arch log debs; shift 2
  run=("$@")
  debs=$(dirname "$src")
  for arch in amd64 i386 powerpc; do
    log=$out.$arch.log
    set -- -us -uc -Pnocheck
    [ "$arch" = amd64 ] || set -- "$@" -a "$arch" -B
    if ! (cd "$src" && DEB_BUILD_OPTIONS=nocheck "${run[@]}" dpkg-buildpackage "$@") >"$log" 2>&1; then
      tail -n 30 "$log"
      fail "$src: dpkg-buildpackage for $arch failed, see $log"
      return 1
    fi
  done
  cp "$debs"/*.deb "$debs"/*.dsc "$debs"/*.tar.xz "$out/"
  for preset in i686-static powerpc-static; do
    log=$out.$preset.log
    if ! (cd "$src" && "${run[@]}" cmake --preset "$preset" -DPIVRA_TESTS=OFF &&
          "${run[@]}" cmake --build "build/$preset" -j"$jobs" &&
          cd "build/$preset" && "${run[@]}" cpack -B packages) >"$log" 2>&1; then
      tail -n 30 "$log"
      fail "$src: the $preset build failed, see $log"
      return 1
    fi
    cp "$src/build/$preset/packages/"*.tar.gz "$out/"
    cp "$src/build/$preset/pivra" "$out/pivra.$preset"
  done
}

# The static PowerPC program on PowerPC kernels: CTest builds the kernel of
# each core first (tests/kernel/build.sh, kept in build/kernel while its
# configuration stands), then boots each under qemu-system-ppc for the
# kernel tests, against the native program.
stage_kernel() {
  echo "=== PowerPC kernels"
  build native
  build powerpc-static
  run_tests powerpc-kernel
}

# The sanitizer builds run every test: AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer. Each report ends the
# program at once (ThreadSanitizer would otherwise only print it and go on),
# so a fault fails its test even where no test reads the error stream.
stage_sanitizers() {
  build asan
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests asan
  build tsan
  TSAN_OPTIONS=halt_on_error=1 run_tests tsan
}

# ---- The run: the named stages, or all of them.
[ $# -gt 0 ] || set -- "${STAGES[@]}"
for stage in "$@"; do
  declare -F "stage_$stage" >/dev/null || { echo "no stage '$stage'; the stages: ${STAGES[*]}" >&2; exit 2; }
done
bash scripts/setup.sh
for stage in "$@"; do
  start=$SECONDS
  "stage_$stage"
  echo "=== stage $stage: $((SECONDS - start)) s"
done
