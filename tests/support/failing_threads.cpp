// Preloaded into a daemon to show what it does when it cannot start a
// thread: every pthread_create fails as at the process limit.
#include <pthread.h>

#include <cerrno>

extern "C" int pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                              void *) noexcept
{
    return EAGAIN;
}
