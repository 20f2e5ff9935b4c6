# SPDX-License-Identifier: BSD-2-Clause
# What the target needs, found out from the compiler rather than taken from
# a toolchain's name, so that a board vendor's toolchain file builds as well
# as Debian's.

include(CheckCXXSourceCompiles)

# A 32-bit target keeps a 32-bit time_t unless asked: glibc 2.34 and later
# give the 64-bit one (Y2038-safe) with _TIME_BITS=64, which they accept
# only together with 64-bit file offsets.
include(CheckTypeSize)
check_type_size(time_t PIVRA_TIME_T_SIZE LANGUAGE CXX)
if(PIVRA_TIME_T_SIZE EQUAL 4)
  check_cxx_source_compiles([[
#define _TIME_BITS 64
#define _FILE_OFFSET_BITS 64
#include <ctime>
static_assert(sizeof(time_t) == 8, "32-bit time_t");
int main() { return 0; }
]] PIVRA_TIME_BITS_64)
  if(PIVRA_TIME_BITS_64)
    add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)
  else()
    message(WARNING "this C library has no 64-bit time_t for 32-bit programs: times wrap in 2038")
  endif()
endif()
