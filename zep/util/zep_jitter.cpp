#include "zep/util/zep_jitter.h"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace {

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
uint64_t g_state;
pid_t g_seeded_by; // 0 until the first draw; a forked child draws its own
int32_t g_pin = ZEP_JITTER_UNPINNED;

uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The kernel's random bytes when it gives them, else what differs between
// two processes started at the same moment: the pid and the clock's
// nanoseconds.
uint64_t seed() {
    uint64_t s = 0;
    if (getrandom(&s, sizeof s, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof s)) return s;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return mix(static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(ts.tv_sec) * 1000000000ull ^
               static_cast<uint64_t>(ts.tv_nsec));
}

// splitmix64: one step under g_mu.
uint64_t next() {
    pid_t self = getpid();
    if (g_seeded_by != self) {
        g_state = seed();
        g_seeded_by = self;
    }
    g_state += 0x9e3779b97f4a7c15ull;
    return mix(g_state);
}

} // namespace

uint64_t zep_jitter_ms(uint64_t mean_ms) {
    uint64_t half = mean_ms / ZEP_JITTER_DIV;
    pthread_mutex_lock(&g_mu);
    int32_t pin = g_pin;
    uint64_t r = pin == ZEP_JITTER_UNPINNED ? next() : 0;
    pthread_mutex_unlock(&g_mu);
    if (pin != ZEP_JITTER_UNPINNED) {
        int64_t d = static_cast<int64_t>(mean_ms) * pin / 1000;
        return static_cast<uint64_t>(static_cast<int64_t>(mean_ms) + d);
    }
    // 2 * half + 1 values, each as likely (the bias of the modulo is below
    // one part in 2^40 for any back-off of this library).
    return mean_ms - half + r % (2 * half + 1);
}

void zep_jitter_pin(int32_t permille) {
    pthread_mutex_lock(&g_mu);
    g_pin = permille;
    pthread_mutex_unlock(&g_mu);
}
