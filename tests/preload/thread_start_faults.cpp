// Preloaded into a program under test, it makes thread starts fail with EAGAIN as they do at a
// pids bound. TL_FAIL_THREAD_START=N fails the N-th pthread_create of the process, once;
// TL_FAIL_THREAD_STARTS_WHILE=PATH fails every one made off the main thread while PATH exists.
// Each failure is written to standard error ("failing thread start N"), so that a test sees
// which starts it hit.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> starts{0};

bool failsNow(long start) {
    const char* nth = getenv("TL_FAIL_THREAD_START");
    if (nth && atol(nth) == start) return true;
    const char* gate = getenv("TL_FAIL_THREAD_STARTS_WHILE");
    return gate && gettid() != getpid() && access(gate, F_OK) == 0;
}

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*entry)(void*), void* argument) {
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    long start = ++starts;
    if (!failsNow(start)) return real(thread, attributes, entry, argument);
    char line[64];
    int length = snprintf(line, sizeof line, "failing thread start %ld\n", start);
    (void)!write(STDERR_FILENO, line, size_t(length));
    return EAGAIN;
}
