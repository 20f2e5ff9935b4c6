# SPDX-License-Identifier: BSD-2-Clause
# Run by cpack, its External generator, once the board kit is installed in
# the staging directory: packs it as <name>.tar.gz so that the same sources
# give the same bytes wherever and whenever they are built. GNU tar takes
# the members in name order (not the order in which the file system lists
# them), owned by 0:0 with no user or group name, rwX for the owner and rX
# for the rest (whatever the umask was), and all dated SOURCE_DATE_EPOCH;
# gzip -n stores no name and no time.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(epoch "${CPACK_PIVRA_CHANGELOG_EPOCH}")
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH '${epoch}' is no number of seconds")
endif()

# The staging directory is the archive's top directory, named as the
# archive is.
set(top "${CPACK_PACKAGE_FILE_NAME}")
get_filename_component(staged "${CPACK_TEMPORARY_DIRECTORY}" NAME)
if(NOT staged STREQUAL top)
  message(FATAL_ERROR "cpack staged the kit in ${CPACK_TEMPORARY_DIRECTORY}, not in a directory ${top}")
endif()
get_filename_component(stage "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
set(archive "${CPACK_TOPLEVEL_DIRECTORY}/${top}.tar.gz")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
    "${CPACK_PIVRA_TAR}" --create --file=- --format=gnu --sort=name
    --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX "--mtime=@${epoch}"
    "--directory=${stage}" "${top}"
  COMMAND "${CPACK_PIVRA_GZIP}" -9 -n
  OUTPUT_FILE "${archive}"
  COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_EXTERNAL_BUILT_PACKAGES "${archive}")
