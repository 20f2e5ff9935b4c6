// SPDX-License-Identifier: BSD-2-Clause
// Test library, preloaded into pivra by the end-to-end tests: lets the
// first FAIL_PTHREAD_CREATE_AFTER calls of pthread_create through (none
// when the variable is unset) and fails every later one with EAGAIN, as
// a process at its thread limit sees it.
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <dlfcn.h>
#include <pthread.h>

typedef int (*CreateFunction)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static std::atomic<long> nCalls(0);

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*run)(void *),
                              void *arg) noexcept
{
    const char *after = getenv("FAIL_PTHREAD_CREATE_AFTER");
    long allowed = after != nullptr ? strtol(after, nullptr, 10) : 0;
    if (nCalls.fetch_add(1) >= allowed)
        return EAGAIN;
    // The next definition in the search order: a sanitizer's interceptor
    // where there is one, otherwise the C library's own.
    CreateFunction next = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    if (next == nullptr)
        return EAGAIN;
    return next(thread, attr, run, arg);
}
