#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "zep/util/zep_jitter.h"

// Every draw lies within a fifth either way, both ends are reached, the
// draws are spread evenly over the range and their mean is the length.
TEST(Jitter, DrawsSpreadEvenlyAroundTheLength) {
    for (uint64_t mean : {3000ull, 10000ull, 30000ull, 60000ull}) {
        SCOPED_TRACE(mean);
        const uint64_t half = mean / 5;
        const int n = 200000;
        uint64_t lo = UINT64_MAX, hi = 0;
        double sum = 0;
        int below = 0;
        int buckets[10] = {0};
        for (int i = 0; i < n; ++i) {
            uint64_t v = zep_jitter_ms(mean);
            ASSERT_GE(v, mean - half);
            ASSERT_LE(v, mean + half);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            sum += static_cast<double>(v);
            below += v < mean;
            ++buckets[std::min<uint64_t>(9, (v - (mean - half)) * 10 / (2 * half))];
        }
        EXPECT_LE(lo, mean - half + half / 100);
        EXPECT_GE(hi, mean + half - half / 100);
        // The standard error of the mean is about half / 775 here.
        EXPECT_NEAR(sum / n, static_cast<double>(mean), static_cast<double>(half) / 100);
        EXPECT_NEAR(below, n / 2, n / 100);
        for (int b : buckets) EXPECT_NEAR(b, n / 10, n / 100);
    }
    // Whole milliseconds, symmetric: 7 gives 6, 7 and 8 alike; below 5 there
    // is no random part.
    std::set<uint64_t> seen;
    for (int i = 0; i < 300; ++i) seen.insert(zep_jitter_ms(7));
    EXPECT_EQ(seen, (std::set<uint64_t>{6, 7, 8}));
    EXPECT_EQ(zep_jitter_ms(4), 4u);
    EXPECT_EQ(zep_jitter_ms(0), 0u);
}

// Processes that start together, or fork from one that has drawn already,
// draw apart: a fleet started by one script does not retry in step.
TEST(Jitter, EachProcessDrawsItsOwn) {
    (void)zep_jitter_ms(30000); // the parent's generator is under way
    constexpr int k_children = 6;
    std::vector<std::vector<uint64_t>> draws;
    for (int c = 0; c < k_children; ++c) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            uint64_t v[4];
            for (auto &x : v) x = zep_jitter_ms(30000);
            ssize_t w = write(fds[1], v, sizeof v);
            _exit(w == static_cast<ssize_t>(sizeof v) ? 0 : 1);
        }
        close(fds[1]);
        std::vector<uint64_t> v(4);
        ssize_t r = read(fds[0], v.data(), sizeof(uint64_t) * v.size());
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(r, static_cast<ssize_t>(sizeof(uint64_t) * v.size()));
        draws.push_back(v);
    }
    std::set<std::vector<uint64_t>> distinct(draws.begin(), draws.end());
    EXPECT_EQ(distinct.size(), draws.size());
}

// A pinned draw gives the length moved by that many thousandths.
TEST(Jitter, PinnedDrawsForTests) {
    zep_jitter_pin(200);
    EXPECT_EQ(zep_jitter_ms(30000), 36000u);
    zep_jitter_pin(-200);
    EXPECT_EQ(zep_jitter_ms(3000), 2400u);
    zep_jitter_pin(0);
    EXPECT_EQ(zep_jitter_ms(10000), 10000u);
    zep_jitter_pin(ZEP_JITTER_UNPINNED);
    std::set<uint64_t> seen;
    for (int i = 0; i < 20; ++i) seen.insert(zep_jitter_ms(30000));
    EXPECT_GT(seen.size(), 10u);
}
