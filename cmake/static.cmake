# SPDX-License-Identifier: BSD-2-Clause
# Self-contained programs for boards that do not run Debian: the program
# linked statically (no interpreter, no shared library), trimmed, and
# shipped as a TGZ archive with its manual page and a note on embedded use.
# The Debian packages come from the builds without PIVRA_STATIC.

if(PIVRA_SANITIZE)
  message(FATAL_ERROR "the sanitizers need a dynamic program: PIVRA_STATIC and PIVRA_SANITIZE exclude each other")
endif()

# What each step saves on the stripped static program (PowerPC / i686 code
# and data, gcc 12, glibc 2.36), each against the step before:
#   -fno-asynchronous-unwind-tables -fno-unwind-tables       2.6 KB /  4.7 KB
#   -ffunction-sections -fdata-sections -Wl,--gc-sections    25.2 KB / 20.5 KB
#   abort_on_terminate.cpp (no verbose handler, no demangler) 59.6 KB / 51.2 KB
# -fno-exceptions saves nothing, as the program throws nothing, and is left
# out. libstdc++ stays for the guard of the function-local statics
# (-fno-threadsafe-statics would drop it and 14 KB / 11 KB more, and the
# guarantee with it). The C library is most of what remains (830 KB).
set(pivra_lean_flags -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables)
# The build's paths stay out of the program: out of __FILE__ and out of the
# debug information, which the build-id note that the stripped program keeps
# is a hash of. Sources are named from the tree's top and the build
# directory is "." (the last map that matches wins, and the build directory
# is usually inside the tree), so that the same sources give the same
# program in any directory. The Debian packages get such a map from
# dpkg-buildflags.
list(APPEND pivra_lean_flags -ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
target_compile_options(pivra_core PRIVATE ${pivra_lean_flags})
target_compile_options(pivra PRIVATE ${pivra_lean_flags})
target_sources(pivra PRIVATE ${CMAKE_CURRENT_LIST_DIR}/abort_on_terminate.cpp)
# -static beats a -pie given with it (gcc links a static EXEC); the linker
# warns that gethostbyname in a static program needs glibc's NSS modules at
# run time: expected, since glibc 2.34 has "files" and "dns" built in.
target_link_options(pivra PRIVATE -static -Wl,--gc-sections)
if(TARGET pivra_unit)
  target_link_options(pivra_unit PRIVATE -static)
endif()

# The archive: pivra-<version>-linux-<processor>-static.tar.gz holding
# bin/pivra (stripped), share/man/man1/pivra.1.gz, in share/doc/pivra
# EMBEDDED.txt, README.md and pivra.1.txt beside the copyright file and
# changelog that every Debian package carries, etc/init.d/pivra, and
# SHA256SUMS. debhelper compresses the manual and changelog for the
# packages; a board has no such tool, so the archive is given them
# compressed as Debian would, where -n keeps the name and time stamp out
# and the same file gives the same bytes on every build.
find_program(PIVRA_GZIP gzip REQUIRED)
foreach(pivra_doc docs/pivra.1 debian/changelog)
  get_filename_component(pivra_name ${pivra_doc} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${pivra_name}.gz
    COMMAND ${PIVRA_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/${pivra_doc} > ${CMAKE_BINARY_DIR}/${pivra_name}.gz
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pivra_doc}
    VERBATIM)
  list(APPEND pivra_gzipped ${CMAKE_BINARY_DIR}/${pivra_name}.gz)
endforeach()
add_custom_target(pivra_archive_docs ALL DEPENDS ${pivra_gzipped})
install(FILES ${CMAKE_BINARY_DIR}/pivra.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/EMBEDDED.txt ${CMAKE_CURRENT_SOURCE_DIR}/README.md
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The board kit: the manual as plain text, for a board with no man and no
# groff (zcat of pivra.1.gz shows raw roff), and an init script for BusyBox
# init or sysvinit, where no systemd runs the packages' unit. The text is
# not hyphenated (HY=0): a board user greps it for a message, and the
# manual keeps each message's spaces unbreakable.
find_program(PIVRA_GROFF groff REQUIRED)
set(PIVRA_MANUAL_TEXT ${CMAKE_CURRENT_BINARY_DIR}/pivra.1.txt)
add_custom_command(OUTPUT ${PIVRA_MANUAL_TEXT}
  COMMAND ${PIVRA_GROFF} -man -Tascii -P-c -P-b -P-u -rLL=78n -rHY=0 ${CMAKE_CURRENT_SOURCE_DIR}/docs/pivra.1 > ${PIVRA_MANUAL_TEXT}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/pivra.1
  VERBATIM)
add_custom_target(pivra_manual_text ALL DEPENDS ${PIVRA_MANUAL_TEXT})
install(FILES ${PIVRA_MANUAL_TEXT} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/board/pivra.init
  DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/init.d RENAME pivra)
# CPack installs the kit into its staging directory and
# board_archive.cmake packs it with GNU tar, as Debian packs its own: the
# members sorted by name, owned by root, with fixed modes and all dated
# SOURCE_DATE_EPOCH (by default the date of debian/changelog's latest
# entry), gzip'd without a name or time. CPack's own TGZ takes the order in
# which the file system lists a directory and every file's owner, mode and
# time as found, so that two builds of the same sources differ. The
# External generator leaves a JSON description of the package beside it.
find_program(PIVRA_TAR tar REQUIRED)
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog pivra_trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- [^>]*>  " "" pivra_changelog_date "${pivra_trailer}")
execute_process(COMMAND date -u -d "${pivra_changelog_date}" +%s
  OUTPUT_VARIABLE CPACK_PIVRA_CHANGELOG_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog)
set(CPACK_PIVRA_TAR ${PIVRA_TAR})
set(CPACK_PIVRA_GZIP ${PIVRA_GZIP})
set(CPACK_GENERATOR External)
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/board_archive.cmake)
set(CPACK_PACKAGE_FILE_NAME pivra-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}-static)
set(CPACK_STRIP_FILES ON)
# Stripping keeps the tools' .comment (80 bytes); it goes too. The build-id
# note stays, so that a board's program can be matched to its unstripped
# copy in the build directory.
install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pivra\" COMMAND_ERROR_IS_FATAL ANY)")
# Last of all, the archive's SHA256SUMS of every file installed before it
# (the stripped program too), as sha256sum -c reads it in the archive's
# top directory. Only into the archive: an install into a prefix such as
# /usr/local would leave it at the prefix's top.
install(CODE [[
  set(top "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  if(top MATCHES "/_CPack_Packages/")
    set(sums "")
    list(SORT CMAKE_INSTALL_MANIFEST_FILES)
    foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      file(SHA256 "$ENV{DESTDIR}${file}" sum)
      file(RELATIVE_PATH name "${top}" "$ENV{DESTDIR}${file}")
      string(APPEND sums "${sum}  ${name}\n")
    endforeach()
    file(WRITE "${top}/SHA256SUMS" "${sums}")
  endif()
]])
include(CPack)
