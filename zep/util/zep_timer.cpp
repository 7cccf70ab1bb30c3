#include "zep/util/zep_timer.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

uint32_t g_zep_rand_seed = 0;
pthread_mutex_t g_zep_rand_mutex = PTHREAD_MUTEX_INITIALIZER;

uint64_t zep_mtimer_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

uint32_t zep_timer_now(void) { return (uint32_t)(zep_mtimer_now() / 1000u); }

void zep_timer(uint32_t *t, uint32_t sec) {
    if (t != NULL) *t = zep_timer_now() + sec;
}

void zep_timer_reset(uint32_t *t, uint32_t sec) { zep_timer(t, sec); }

uint8_t zep_timer_timeout(const uint32_t *t) {
    if (t == NULL) return 1;
    // Signed difference, so a deadline keeps its meaning across wrap-around.
    return (int32_t)(*t - zep_timer_now()) <= 0 ? 1 : 0;
}

void zep_mtimer(uint64_t *t, uint64_t ms) {
    if (t != NULL) *t = zep_mtimer_now() + ms;
}

void zep_mtimer_reset(uint64_t *t, uint64_t ms) { zep_mtimer(t, ms); }

uint8_t zep_mtimer_timeout(const uint64_t *t) {
    if (t == NULL) return 1;
    return (int64_t)(*t - zep_mtimer_now()) <= 0 ? 1 : 0;
}

static void sleep_ms64(uint64_t ms) {
    struct timespec req;
    req.tv_sec = (time_t)(ms / 1000u);
    req.tv_nsec = (long)(ms % 1000u) * 1000000L;
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void zep_sleep(uint32_t sec) { sleep_ms64((uint64_t)sec * 1000u); }

void zep_msleep(uint32_t ms) { sleep_ms64(ms); }

// The polled values are written by other threads (a stop clears a running
// flag, a state change writes the value), so every read is atomic.
static inline uint8_t load_flag(const volatile uint8_t *flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }

static inline uint32_t load_value(const volatile uint32_t *value) { return __atomic_load_n(value, __ATOMIC_ACQUIRE); }

// True once sec seconds have passed since start; a negative sec never ends.
static inline bool limit_reached(uint64_t start, int32_t sec) {
    if (sec < 0) return false;
    return zep_mtimer_now() - start >= (uint64_t)sec * 1000u;
}

void zep_sleep_if_true(const volatile uint8_t *flag, int32_t sec) {
    if (flag == NULL) return;
    uint64_t start = zep_mtimer_now();
    while (load_flag(flag) != 0 && !limit_reached(start, sec)) zep_msleep(1);
}

void zep_sleep_if_false(const volatile uint8_t *flag, int32_t sec) {
    if (flag == NULL) return;
    uint64_t start = zep_mtimer_now();
    while (load_flag(flag) == 0 && !limit_reached(start, sec)) zep_msleep(1);
}

void zep_sleep_if_true_true(const volatile uint8_t *flag, const volatile uint32_t *value, uint32_t expected,
                            int32_t sec) {
    if (flag == NULL || value == NULL) return;
    uint64_t start = zep_mtimer_now();
    while (load_flag(flag) != 0 && load_value(value) == expected && !limit_reached(start, sec)) zep_msleep(1);
}

// Two clients that draw sids for the same device must not walk the same
// values: the counter starts from fresh entropy besides the address and the
// time (two processes may load at one address in one second), and every
// counter value is mixed into its draw, since the runtime generator's first
// values for successive seeds run in step with each other.
static uint32_t rand_start(void) {
    uint32_t noise = 0;
    if (getrandom(&noise, sizeof noise, GRND_NONBLOCK) != (ssize_t)sizeof noise) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        noise = (uint32_t)ts.tv_nsec ^ ((uint32_t)getpid() << 16);
    }
    uint64_t mix = (uint64_t)(uintptr_t)&g_zep_rand_seed + 4u * (uint64_t)time(NULL);
    return (uint32_t)mix ^ noise;
}

static uint32_t rand_mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

int32_t zep_rand(void) {
    pthread_mutex_lock(&g_zep_rand_mutex);
    while (g_zep_rand_seed == 0) g_zep_rand_seed = rand_start();
    uint32_t seed = g_zep_rand_seed++;
    int32_t r = (int32_t)(rand_mix(seed) >> 17);
    pthread_mutex_unlock(&g_zep_rand_mutex);
    return r;
}
