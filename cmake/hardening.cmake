# SPDX-License-Identifier: BSD-2-Clause
# Debian 12's hardening (what dpkg-buildflags gives there, plus immediate
# binding) for every target of every build, the tests included, so the
# tests run the code as it ships. A sanitizer build or one without
# optimisation leaves out what it cannot take; a static link (PIVRA_STATIC)
# chooses its own kind of position independence.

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
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  check_cxx_source_compiles("int main() { return 0; }" PIVRA_HAVE_STATIC_PIE)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(PIVRA_HAVE_STATIC_PIE)
    add_compile_options(-fPIE)
    add_link_options($<${pivra_exe}:-static-pie>)
  else()
    # glibc links static PIEs only where the toolchain ships rcrt1.o (not
    # 32-bit PowerPC), so there the static program has fixed addresses.
    message(STATUS "Static link without PIE: this toolchain cannot link -static-pie")
    add_compile_options(-fno-pie)
    add_link_options($<${pivra_exe}:-static> $<${pivra_exe}:-no-pie>)
  endif()
else()
  add_compile_options(-fPIE)
  add_link_options($<${pivra_exe}:-pie>)
endif()
