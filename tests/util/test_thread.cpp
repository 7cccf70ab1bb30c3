/*
 * Checks a wrapper that starts a pthread with a chosen stack size and, on failure, logs the
 * caller's format at the caller's level. The started thread runs probe_main, which fills a Probe
 * that the test reads after joining.
 */
#include <gtest/gtest.h>
#include <errno.h>
#include <limits.h>

#include <atomic>
#include <string>

#include "tests/support/log_capture.h"
#include "zep/util/zep_thread.h"

using zep_test::level_of;
using zep_test::LogCapture;
using zep_test::message_of;

namespace {

struct Probe {
    std::atomic<int> ran{0};
    // Plain fields are enough here, because pthread_join orders the thread's writes before the
    // test's reads.
    size_t stack = 0;
    void *arg = nullptr;
};

void *probe_main(void *arg) {
    Probe *p = static_cast<Probe *>(arg);
    pthread_attr_t attr;
    // Asks the running thread for its real stack size; if this fails, stack stays 0.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &p->stack);
        pthread_attr_destroy(&attr);
    }
    // A little real work on the small stack.
    char buf[4096];
    snprintf(buf, sizeof(buf), "%s %d %f", "probe", 42, 1.5);
    p->arg = arg;
    p->ran.store(1);
    return arg;
}

} // namespace

TEST(ThreadStart, RunsWithRequestedOrDefaultStack) {
    // A request of 0 sets no minimum to check, while 1024 is expected to be raised to at least
    // PTHREAD_STACK_MIN.
    struct Case {
        size_t requested;
        size_t at_least;
    } cases[] = {{ZEP_THREAD_STACK_DEFAULT, ZEP_THREAD_STACK_DEFAULT}, {0, 0}, {1024, (size_t)PTHREAD_STACK_MIN}};
    for (const auto &c : cases) {
        Probe p;
        pthread_t tid;
        ASSERT_EQ(zep_thread_start(&tid, probe_main, &p, c.requested, "t pthread_create:%d(%s)", 4), 0);
        void *ret = nullptr;
        // Joining inside the loop keeps p alive for as long as the thread uses it.
        ASSERT_EQ(pthread_join(tid, &ret), 0);
        EXPECT_EQ(ret, &p);
        EXPECT_EQ(p.ran.load(), 1);
        EXPECT_GE(p.stack, c.at_least) << "requested " << c.requested;
    }
}

TEST(ThreadStart, NullArgumentsAreRefused) {
    Probe p;
    pthread_t tid;
    EXPECT_EQ(zep_thread_start(nullptr, probe_main, &p, 0, "x:%d(%s)", 4), EINVAL);
    EXPECT_EQ(zep_thread_start(&tid, nullptr, &p, 0, "x:%d(%s)", 4), EINVAL);
}

TEST(ThreadStart, CreateFailureLogsCallersFormatAtItsLevel) {
    LogCapture cap(LogCapture::through_file);
    Probe p;
    pthread_t tid;
    // A stack larger than the address space cannot be mapped.
    size_t huge = (size_t)1 << 60;
    int rc = zep_thread_start(&tid, probe_main, &p, huge, "link_pingpong_init pthread_create:%d(%s)", 3);
    if (rc == 0) {
        pthread_join(tid, nullptr);
        GTEST_SKIP() << "the platform mapped a 2^60-byte stack";
    }
    auto lines = cap.file_lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string expected = "link_pingpong_init pthread_create:" + std::to_string(rc) + "(" + strerror(rc) + ")";
    // A refused size gives a fixed message at ERROR; a failed create gives the caller's format,
    // filled with the error number and its text, and level 3 appears as WARN.
    if (message_of(lines[0]) == "pthread_attr_setstacksize") {
        EXPECT_EQ(level_of(lines[0]), "ERROR");
    } else {
        EXPECT_EQ(message_of(lines[0]), expected);
        EXPECT_EQ(level_of(lines[0]), "WARN");
    }
    EXPECT_EQ(p.ran.load(), 0);
}
