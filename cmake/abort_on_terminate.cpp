// SPDX-License-Identifier: BSD-2-Clause
// Linked into the static programs only. The program throws nothing, yet the
// guard of its function-local statics names the C++ run time's terminate
// path, and the default handler of that path prints the type of the
// exception through the demangler: some 50 KB of a static program. These
// definitions take the place of the run time's own, so neither is linked;
// std::terminate still ends the process with SIGABRT.
#include <cstdlib>
#include <exception>

namespace __gnu_cxx {
void __verbose_terminate_handler()
{
    std::abort();
}
}  // namespace __gnu_cxx

namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = std::abort;
}  // namespace __cxxabiv1
