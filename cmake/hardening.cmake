# SPDX-License-Identifier: BSD-2-Clause
# Debian 12's hardening (what dpkg-buildflags gives there, plus immediate
# binding) for every target of every build, the tests included, so the
# tests run the code as it ships. A sanitizer build or one without
# optimisation leaves out what it cannot take; a static link (PIVRA_STATIC)
# chooses its own kind of position independence. The Debian packages' build
# (debian/rules) turns this off and takes the flags from dpkg-buildflags
# alone, with hardening=+all.

option(PIVRA_HARDENING "Add Debian 12's hardening flags to those given" ON)
if(NOT PIVRA_HARDENING)
  return()
endif()

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)

# _FORTIFY_SOURCE needs the optimiser (glibc warns, and -Werror fails, at
# -O0), and AddressSanitizer must see the plain calls to intercept them.
if(NOT PIVRA_SANITIZE)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()

add_link_options(-Wl,-z,relro -Wl,-z,now)

# Position independence is spelt out rather than left to the compiler's
# default, and as -fPIE for the static libraries too: CMake's own
# POSITION_INDEPENDENT_CODE would build those -fPIC, which keeps calls
# within a unit from being inlined.
set(pivra_exe "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
if(PIVRA_STATIC)
  # A static PIE relocates itself through a dynamic section, which a
  # board's one-file program must not have (and 32-bit PowerPC's glibc
  # ships no rcrt1.o to link one): the static program keeps fixed
  # addresses, with relro, immediate binding and the stack protector.
  add_compile_options(-fno-pie)
  add_link_options($<${pivra_exe}:-no-pie>)
else()
  add_compile_options(-fPIE)
  add_link_options($<${pivra_exe}:-pie>)
endif()
