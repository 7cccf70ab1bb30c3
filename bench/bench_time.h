/* The clock and the short pauses of the bench peers. C99. */
#ifndef ZEP_BENCH_TIME_H
#define ZEP_BENCH_TIME_H

#include <time.h>

/* Seconds on the monotonic clock. */
static inline double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* us below one second. */
static inline void pause_us(long us) {
    struct timespec ts = {0, us * 1000L};
    nanosleep(&ts, NULL);
}

#endif /* ZEP_BENCH_TIME_H */
