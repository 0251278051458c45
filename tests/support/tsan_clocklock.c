/* For the race detector's build only (QV_TSAN). libstdc++'s timed mutexes wait
 * in pthread_mutex_clocklock, which GCC 12's ThreadSanitizer runtime does not
 * intercept: a lock taken with a time-out was invisible to it, and every
 * access under such a lock was reported as a race (and its unlock as the
 * unlock of an unlocked mutex). This definition, in the test program, takes
 * precedence over glibc's and waits in pthread_mutex_timedlock, which the
 * runtime does intercept, with the same deadline moved to the real-time clock. */
#define _GNU_SOURCE
#include <pthread.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
    struct timespec now, real;
    clock_gettime(clock, &now);
    clock_gettime(CLOCK_REALTIME, &real);
    long long left =
        (long long)(deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
    if (left < 0) left = 0;
    long long at = (long long)real.tv_nsec + left % 1000000000LL;
    struct timespec when;
    when.tv_sec = real.tv_sec + (time_t)(left / 1000000000LL) + (time_t)(at / 1000000000LL);
    when.tv_nsec = (long)(at % 1000000000LL);
    return pthread_mutex_timedlock(mutex, &when);
}
