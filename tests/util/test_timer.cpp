#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "zep/util/zep_timer.h"

namespace {

// Sets a byte flag or word from another thread the way modules do.
void store_flag(volatile uint8_t *flag, uint8_t v) { __atomic_store_n(flag, v, __ATOMIC_RELEASE); }

uint64_t elapsed_ms(uint64_t start) { return zep_mtimer_now() - start; }

} // namespace

TEST(Clock, SecondsClockFollowsMillisecondClockAndMonotonic) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = zep_mtimer_now();
    uint64_t sys = (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
    EXPECT_GE(ms, sys);
    EXPECT_LT(ms - sys, 1000u);
    uint32_t s = zep_timer_now();
    EXPECT_LE(s, (uint32_t)(zep_mtimer_now() / 1000));
    EXPECT_GE(s + 1, (uint32_t)(ms / 1000));
    uint64_t prev = zep_mtimer_now();
    for (int i = 0; i < 1000; i++) {
        uint64_t now = zep_mtimer_now();
        ASSERT_GE(now, prev);
        prev = now;
    }
}

TEST(Deadline, SecondsDeadlinesBySignedDifference) {
    uint32_t t = 0;
    zep_timer(&t, 0);
    EXPECT_EQ(zep_timer_timeout(&t), 1);
    zep_timer(&t, 5);
    EXPECT_EQ(zep_timer_timeout(&t), 0);
    zep_timer_reset(&t, 0);
    EXPECT_EQ(zep_timer_timeout(&t), 1);
    EXPECT_EQ(zep_timer_timeout(nullptr), 1);
    zep_timer(nullptr, 5);
    zep_timer_reset(nullptr, 5);

    // Arm with delays around the signed boundary; the sum wraps mod 2^32.
    struct Case {
        uint32_t delay;
        uint8_t passed;
    } cases[] = {
        {1, 0},           {1000, 0},        {0x7FFFFFF0u, 0}, {0x7FFFFFFFu, 0},
        {0x80000000u, 1}, {0xC0000000u, 1}, {0xFFFFFFFFu, 1}, {0, 1},
    };
    for (const auto &c : cases) {
        // Retry when the seconds clock ticks between arming and testing.
        for (int attempt = 0; attempt < 5; attempt++) {
            uint32_t before = zep_timer_now();
            zep_timer(&t, c.delay);
            uint8_t passed = zep_timer_timeout(&t);
            if (zep_timer_now() != before) continue;
            EXPECT_EQ(passed, c.passed) << "delay " << c.delay;
            break;
        }
    }
    // A deadline one second in the past: the difference is -1.
    t = zep_timer_now() - 1;
    EXPECT_EQ(zep_timer_timeout(&t), 1);
}

TEST(Deadline, MillisecondDeadlinesBySignedDifference) {
    uint64_t t = 0;
    zep_mtimer(&t, 0);
    EXPECT_EQ(zep_mtimer_timeout(&t), 1);
    zep_mtimer(&t, 10000);
    EXPECT_EQ(zep_mtimer_timeout(&t), 0);
    EXPECT_EQ(zep_mtimer_timeout(nullptr), 1);
    zep_mtimer(nullptr, 5);
    zep_mtimer_reset(nullptr, 5);
    struct Case {
        uint64_t delay;
        uint8_t passed;
    } cases[] = {
        {0x7FFFFFFFFFFFFF00ull, 0},
        {0x8000000000000000ull, 1},
        {0xFFFFFFFFFFFFFFFFull, 1},
        {0xFFFFFFFFull, 0}, // beyond 32 bits: still ahead
    };
    for (const auto &c : cases) {
        zep_mtimer_reset(&t, c.delay);
        EXPECT_EQ(zep_mtimer_timeout(&t), c.passed) << "delay " << c.delay;
    }
}

TEST(Deadline, ShortMillisecondDeadlineExpires) {
    uint64_t t = 0;
    zep_mtimer(&t, 30);
    EXPECT_EQ(zep_mtimer_timeout(&t), 0);
    uint64_t start = zep_mtimer_now();
    while (!zep_mtimer_timeout(&t) && elapsed_ms(start) < 5000) zep_msleep(1);
    EXPECT_EQ(zep_mtimer_timeout(&t), 1);
    EXPECT_GE(elapsed_ms(start), 25u);
}

TEST(Sleep, MillisecondSleepLastsAtLeastItsTime) {
    uint64_t start = zep_mtimer_now();
    zep_msleep(20);
    EXPECT_GE(elapsed_ms(start), 20u);
    start = zep_mtimer_now();
    zep_sleep(0);
    zep_msleep(0);
    EXPECT_LT(elapsed_ms(start), 50u);
}

TEST(Sleep, FlagPollingReturnsAtOnceWhenConditionAlreadyEndsIt) {
    volatile uint8_t zero = 0, one = 1;
    volatile uint32_t state = 3;
    uint64_t start = zep_mtimer_now();
    zep_sleep_if_true(&zero, 10);
    zep_sleep_if_false(&one, 10);
    zep_sleep_if_true_true(&zero, &state, 3, 10);
    zep_sleep_if_true_true(&one, &state, 2, 10); // value differs
    zep_sleep_if_true(&one, 0);                  // one test, no limit left
    zep_sleep_if_false(&zero, 0);
    zep_sleep_if_true(nullptr, 10);
    zep_sleep_if_false(nullptr, 10);
    zep_sleep_if_true_true(nullptr, &state, 3, 10);
    zep_sleep_if_true_true(&one, nullptr, 3, 10);
    EXPECT_LT(elapsed_ms(start), 200u);
}

TEST(Sleep, FlagPollingEndsSoonAfterAnotherThreadWrites) {
    struct Case {
        const char *what;
        int kind; // 0: if_true cleared, 1: if_false set, 2: if_true_true value changed
    } cases[] = {{"if_true, flag cleared", 0}, {"if_false, flag set", 1}, {"if_true_true, value changed", 2}};
    for (const auto &c : cases) {
        volatile uint8_t flag = c.kind == 1 ? 0 : 1;
        volatile uint32_t state = 2;
        std::atomic<bool> started{false};
        uint64_t changed_at = 0;
        std::thread writer([&] {
            while (!started.load()) zep_msleep(1);
            zep_msleep(50);
            changed_at = zep_mtimer_now();
            if (c.kind == 0)
                store_flag(&flag, 0);
            else if (c.kind == 1)
                store_flag(&flag, 1);
            else
                __atomic_store_n(&state, 5u, __ATOMIC_RELEASE);
        });
        uint64_t start = zep_mtimer_now();
        started = true;
        if (c.kind == 0)
            zep_sleep_if_true(&flag, 30);
        else if (c.kind == 1)
            zep_sleep_if_false(&flag, 30);
        else
            zep_sleep_if_true_true(&flag, &state, 2, 30);
        uint64_t end = zep_mtimer_now();
        writer.join();
        EXPECT_GE(end - start, 40u) << c.what;
        EXPECT_LT(end - changed_at, 500u) << c.what; // about a millisecond, with slack for sanitizers
    }
}

TEST(Sleep, FlagPollingHonoursItsOwnLimitWhileOthersWait) {
    volatile uint8_t flag_a = 1, other = 1, x = 0;
    std::thread t1([&] { zep_sleep_if_true(&other, 0); });
    std::thread t2([&] { zep_sleep_if_false(&x, 120); });
    uint64_t start = zep_mtimer_now();
    zep_sleep_if_true(&flag_a, 1);
    uint64_t took = elapsed_ms(start);
    EXPECT_GE(took, 1000u);
    EXPECT_LT(took, 3000u);
    store_flag(&x, 1);
    t1.join();
    t2.join();
}

TEST(Sleep, NegativeLimitWaitsUntilTheFlagClears) {
    volatile uint8_t flag = 1;
    std::thread clearer([&] {
        zep_msleep(1200); // past what a 0- or 1-second limit would allow
        store_flag(&flag, 0);
    });
    uint64_t start = zep_mtimer_now();
    zep_sleep_if_true(&flag, -1);
    EXPECT_GE(elapsed_ms(start), 1100u);
    clearer.join();
}

TEST(Rand, EachDrawTakesTheNextCounterValue) {
    uint32_t seed_before = g_zep_rand_seed;
    int32_t first = zep_rand();
    uint32_t seed_after_first = g_zep_rand_seed;
    int32_t second = zep_rand();
    EXPECT_NE(seed_after_first, 0u);
    if (seed_before != 0) { EXPECT_EQ(seed_after_first, seed_before + 1); }
    EXPECT_EQ(g_zep_rand_seed, seed_after_first + 1);
    for (int32_t r : {first, second}) {
        EXPECT_GE(r, 0);
        EXPECT_LE(r, 32767);
    }
    // The same counter value draws the same value.
    g_zep_rand_seed = seed_after_first - 1;
    EXPECT_EQ(zep_rand(), first);
    EXPECT_EQ(zep_rand(), second);
}

// Clients draw the sids of their direct links on their own, and a device
// refuses a second connection under a sid it holds. Whatever two counters
// the processes start from, their draws must not run in step (the first
// values of the runtime generator for successive seeds do: once one client
// meets another's values it keeps meeting them): no more than a few
// repeats in a row, and about as many in all as chance gives.
TEST(Rand, TwoProcessesDrawsDoNotRunInStep) {
    uint32_t keep = g_zep_rand_seed;
    constexpr int kDraws = 1024;
    auto draws = [](uint32_t start) {
        g_zep_rand_seed = start;
        std::vector<int32_t> out;
        for (int i = 0; i < kDraws; i++) out.push_back(zep_rand());
        return out;
    };
    const uint32_t a_start = 0x12345678u;
    std::vector<int32_t> a = draws(a_start);
    std::vector<bool> in_a(32768, false);
    for (int32_t v : a) in_a[(size_t)v] = true;
    // Counters whole pages apart, as two processes' addresses are; with the
    // runtime generator's first values the last three run in step for 57,
    // 27 and 42 draws.
    for (uint32_t offset : {0x10000u, 0x9E3779B9u - 0x9E3779B9u % 4096u, 126349312u, 345268224u, 508563456u}) {
        std::vector<int32_t> b = draws(a_start + offset);
        int in_all = 0, run = 0, longest = 0;
        for (int32_t v : b) {
            run = in_a[(size_t)v] ? run + 1 : 0;
            in_all += in_a[(size_t)v];
            longest = std::max(longest, run);
        }
        // Chance: 1024 * 1024 / 32768 = 32 repeats.
        EXPECT_LT(in_all, 64) << offset;
        EXPECT_LE(longest, 4) << offset;
    }
    g_zep_rand_seed = keep;
}

// Processes started at once, at one address, start from counters of their own.
TEST(Rand, EveryProcessStartsItsOwnCounter) {
    std::set<uint32_t> starts;
    for (int i = 0; i < 4; i++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_zep_rand_seed = 0;
            zep_rand();
            uint32_t start = g_zep_rand_seed - 1;
            _exit(write(fds[1], &start, sizeof start) == (ssize_t)sizeof start ? 0 : 1);
        }
        close(fds[1]);
        uint32_t start = 0;
        EXPECT_EQ(read(fds[0], &start, sizeof start), (ssize_t)sizeof start);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        starts.insert(start);
    }
    EXPECT_EQ(starts.size(), 4u);
}

TEST(Rand, ConcurrentCallersNeverShareASeed) {
    uint32_t base = (zep_rand(), g_zep_rand_seed);
    constexpr int kThreads = 4, kCalls = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([] {
            for (int i = 0; i < kCalls; i++) {
                int32_t r = zep_rand();
                ASSERT_GE(r, 0);
                ASSERT_LE(r, 32767);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(g_zep_rand_seed, base + kThreads * kCalls);
}
