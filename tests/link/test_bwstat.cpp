// Bandwidth statistics: the figures of one computation, the history window,
// the module's thread and its reports, the report callback into the
// application, and removal while a report is being handed out.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/module_fakes.h"
#include "tests/support/hand_core.h"
#include "tests/support/testkit.h"
#include "zep/link/zep_link_bwstat.h"
#include "zep/util/zep_timer.h"

using namespace std::chrono_literals;

namespace {

// ---- one computation -----------------------------------------------------

struct rate_case {
    int64_t bytes;
    uint64_t elapsed_ms;
    int32_t rate;
};

class BwstatRate : public ::testing::TestWithParam<rate_case> {};

TEST_P(BwstatRate, RateOfOneInterval) {
    const rate_case &c = GetParam();
    zep_bwstat_item_t item{};
    item.start = item.last = 100000;
    item.rx_bytes = item.rx_sum = c.bytes;
    item.tx_bytes = item.tx_sum = c.bytes / 2;
    link_bandwidth_stat_compute_at(&item, item.last + c.elapsed_ms);
    EXPECT_EQ(item.report.rx_rate[0], c.rate);
    EXPECT_EQ(item.report.rx_avg, c.rate) << "first interval: average equals the rate";
    int64_t tx_rate = c.bytes / 2 * 1000 / static_cast<int64_t>(c.elapsed_ms + 1);
    EXPECT_EQ(item.report.tx_rate[0], tx_rate > INT32_MAX ? INT32_MAX : tx_rate);
    EXPECT_EQ(item.rx_bytes, 0);
    EXPECT_EQ(item.tx_bytes, 0);
    EXPECT_EQ(item.last, item.start + c.elapsed_ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, BwstatRate,
                         ::testing::Values(rate_case{10000, 1000, 9990},           // the added millisecond
                                           rate_case{5000000, 1000, 4995004},      // no 32-bit overflow
                                           rate_case{700, 0, 700000},              // computed at once
                                           rate_case{0, 1000, 0},                  // no traffic
                                           rate_case{4000000000LL, 0, INT32_MAX}), // clamped, not wrapped
                         [](const ::testing::TestParamInfo<rate_case> &i) {
                             return std::to_string(i.param.bytes) + "_bytes_in_" + std::to_string(i.param.elapsed_ms) +
                                    "_ms";
                         });

TEST(BwstatCompute, HistoryMaximumAndWindowMinimum) {
    zep_bwstat_item_t item{};
    uint64_t now = 50000;
    item.start = item.last = now;
    auto interval = [&](int64_t bytes) {
        item.rx_bytes += bytes;
        item.rx_sum += bytes;
        now += 999; // bytes * 1000 / 1000: the rate equals the byte count
        link_bandwidth_stat_compute_at(&item, now);
    };
    interval(9000);
    EXPECT_EQ(item.report.rx_min, 9000) << "slots not yet reached do not count";
    interval(300);
    interval(800);
    EXPECT_EQ(item.report.rx_rate[0], 800);
    EXPECT_EQ(item.report.rx_rate[1], 300);
    EXPECT_EQ(item.report.rx_rate[2], 9000);
    EXPECT_EQ(item.report.rx_rate[3], 0);
    EXPECT_EQ(item.report.rx_max, 9000);
    EXPECT_EQ(item.report.rx_min, 300);
    for (int i = 0; i < 8; i++) interval(500);
    // Eleven intervals: the first (9000) has left the window, the maximum
    // keeps it; the minimum is that of the window and stays put from one
    // report to the next.
    for (int32_t r : item.report.rx_rate) EXPECT_NE(r, 9000);
    EXPECT_EQ(item.report.rx_max, 9000);
    EXPECT_EQ(item.report.rx_min, 300);
    interval(500);
    EXPECT_EQ(item.report.rx_min, 500) << "300 has left the window";
    interval(500);
    EXPECT_EQ(item.report.rx_min, 500);
    EXPECT_EQ(item.report.tx_min, 0);
    EXPECT_EQ(item.report.tx_max, 0);
}

TEST(BwstatCompute, AverageSinceRegistration) {
    zep_bwstat_item_t item{};
    item.start = item.last = 1000;
    item.rx_bytes = item.rx_sum = 20000;
    link_bandwidth_stat_compute_at(&item, 1999);
    EXPECT_EQ(item.report.rx_avg, 20000);
    link_bandwidth_stat_compute_at(&item, 2999); // an idle second
    EXPECT_EQ(item.report.rx_rate[0], 0);
    EXPECT_EQ(item.report.rx_avg, 20000 * 1000 / 2000);
    link_bandwidth_stat_compute(nullptr);
    link_bandwidth_stat_compute_at(nullptr, 1);
}

// ---- the module ----------------------------------------------------------

struct captured_report {
    uint32_t sid;
    zep_bwstat_report_t report;
    uint64_t at_ms;
};

class BwstatModule : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_ = link_bandwidth_stat_init(&BwstatModule::on_report, this);
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override { link_bandwidth_stat_deinit(&ctx_); }

    static void on_report(void *user, uint32_t sid, const zep_bwstat_report_t *report) {
        auto *self = static_cast<BwstatModule *>(user);
        if (self->hook_) self->hook_(sid);
        std::lock_guard<std::mutex> g(self->mu_);
        self->reports_.push_back({sid, *report, zep_mtimer_now()});
        self->cv_.notify_all();
    }
    std::vector<captured_report> reports_of(uint32_t sid) {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<captured_report> out;
        for (const auto &r : reports_)
            if (r.sid == sid) out.push_back(r);
        return out;
    }
    bool wait_reports(uint32_t sid, size_t n, std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, within, [&] {
            size_t k = 0;
            for (const auto &r : reports_) k += r.sid == sid;
            return k >= n;
        });
    }

    zep_test::LogCapture log_;
    zep_bwstat_t *ctx_ = nullptr;
    std::function<void(uint32_t)> hook_; // set before any sid is registered
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<captured_report> reports_;
};

TEST_F(BwstatModule, RefusalsAndNeutralResults) {
    EXPECT_EQ(link_bandwidth_stat_set_interval(nullptr, 3), -1);
    EXPECT_EQ(link_bandwidth_stat_set_interval(ctx_, 0), 0);
    EXPECT_EQ(link_bandwidth_stat_set_interval(ctx_, -5), 0);
    EXPECT_EQ(__atomic_load_n(&ctx_->interval, __ATOMIC_RELAXED), 1);
    EXPECT_EQ(link_bandwidth_stat_add(nullptr, 5), -1);
    EXPECT_EQ(link_bandwidth_stat_add(ctx_, 0), -1);
    EXPECT_EQ(link_bandwidth_stat_del(nullptr, 5), -1);
    EXPECT_EQ(link_bandwidth_stat_del(ctx_, 0), -1);
    EXPECT_EQ(link_bandwidth_stat_del(ctx_, 5), 0) << "not registered";
    EXPECT_EQ(link_bandwidth_stat_count(nullptr, 5, 1, 1), -1);
    EXPECT_EQ(link_bandwidth_stat_count(ctx_, 5, 1, 1), -1) << "not registered";

    ASSERT_EQ(link_bandwidth_stat_add(ctx_, 5), 0);
    EXPECT_EQ(link_bandwidth_stat_count(ctx_, 5, -1, 0), -1);
    EXPECT_EQ(link_bandwidth_stat_count(ctx_, 5, 0, -1), -1);
    auto *item = static_cast<zep_bwstat_item_t *>(zep_map_get(ctx_->map, 5));
    ASSERT_NE(item, nullptr);
    zep_map_lock(ctx_->map);
    EXPECT_EQ(item->rx_bytes, 0) << "a refused count changes nothing";
    EXPECT_EQ(item->report.rx_total, 0);
    zep_map_unlock(ctx_->map);
    link_bandwidth_stat_deinit(nullptr);
    zep_bwstat_t *none = nullptr;
    link_bandwidth_stat_deinit(&none);
}

TEST_F(BwstatModule, ReportsRealRatesOncePerInterval) {
    uint64_t t0 = zep_mtimer_now();
    ASSERT_EQ(link_bandwidth_stat_add(ctx_, 7), 0);
    ASSERT_EQ(link_bandwidth_stat_count(ctx_, 7, 0, 5000), 0);
    ASSERT_EQ(link_bandwidth_stat_count(ctx_, 7, 3000, 0), 0);
    ASSERT_TRUE(wait_reports(7, 2, 3s));
    auto r = reports_of(7);
    EXPECT_GE(r[0].at_ms - t0, 1000u);
    EXPECT_LE(r[0].at_ms - t0, 1200u);
    EXPECT_GE(r[1].at_ms - r[0].at_ms, 980u);
    EXPECT_LE(r[1].at_ms - r[0].at_ms, 1200u);
    // About one second: between 5000 * 1000 / 1201 and 5000 * 1000 / 1001.
    EXPECT_GE(r[0].report.tx_rate[0], 4100);
    EXPECT_LE(r[0].report.tx_rate[0], 4995);
    EXPECT_GE(r[0].report.rx_rate[0], 2400);
    EXPECT_LE(r[0].report.rx_rate[0], 2997);
    EXPECT_EQ(r[0].report.tx_total, 5000);
    EXPECT_EQ(r[0].report.rx_total, 3000);
    EXPECT_EQ(r[0].report.tx_max, r[0].report.tx_rate[0]);
    EXPECT_EQ(r[0].report.tx_min, r[0].report.tx_rate[0]);
    // An idle interval: rate 0, average falling, totals kept.
    EXPECT_EQ(r[1].report.tx_rate[0], 0);
    EXPECT_EQ(r[1].report.tx_rate[1], r[0].report.tx_rate[0]);
    EXPECT_LT(r[1].report.tx_avg, r[0].report.tx_avg);
    EXPECT_EQ(r[1].report.tx_total, 5000);
    EXPECT_EQ(r[1].report.tx_min, 0);
}

TEST_F(BwstatModule, NewIntervalAppliesFromTheNextReArming) {
    uint64_t t0 = zep_mtimer_now();
    ASSERT_EQ(link_bandwidth_stat_add(ctx_, 8), 0);
    ASSERT_EQ(link_bandwidth_stat_set_interval(ctx_, 2), 0);
    ASSERT_TRUE(wait_reports(8, 2, 4s));
    auto r = reports_of(8);
    EXPECT_LE(r[0].at_ms - t0, 1200u) << "the deadline already armed keeps its time";
    EXPECT_GE(r[1].at_ms - r[0].at_ms, 1980u);
    EXPECT_LE(r[1].at_ms - r[0].at_ms, 2200u);
}

TEST_F(BwstatModule, ReRegisteringKeepsTotalsAndRemovalStartsAfresh) {
    ASSERT_EQ(link_bandwidth_stat_add(ctx_, 9), 0);
    ASSERT_EQ(link_bandwidth_stat_count(ctx_, 9, 100, 200), 0);
    ASSERT_EQ(link_bandwidth_stat_add(ctx_, 9), 0);
    ASSERT_EQ(link_bandwidth_stat_count(ctx_, 9, 1, 2), 0);
    ASSERT_TRUE(wait_reports(9, 1, 2s));
    EXPECT_EQ(reports_of(9)[0].report.rx_total, 101);
    EXPECT_EQ(reports_of(9)[0].report.tx_total, 202);

    ASSERT_EQ(link_bandwidth_stat_del(ctx_, 9), 0);
    EXPECT_EQ(link_bandwidth_stat_count(ctx_, 9, 1, 1), -1);
    ASSERT_EQ(link_bandwidth_stat_add(ctx_, 9), 0);
    ASSERT_EQ(link_bandwidth_stat_count(ctx_, 9, 5, 0), 0);
    ASSERT_TRUE(wait_reports(9, 2, 2s));
    EXPECT_EQ(reports_of(9)[1].report.rx_total, 5);
    EXPECT_EQ(reports_of(9)[1].report.rx_max, reports_of(9)[1].report.rx_rate[0]);
}

// Counting from several threads while the module's thread computes and
// reports: every byte ends up in the totals.
TEST_F(BwstatModule, ConcurrentCountingLosesNoBytes) {
    ASSERT_EQ(link_bandwidth_stat_add(ctx_, 10), 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++)
        workers.emplace_back([&] {
            for (int i = 0; i < 3000; i++) {
                link_bandwidth_stat_count(ctx_, 10, 10, 20);
                if (i % 1000 == 0) std::this_thread::sleep_for(200ms);
            }
        });
    for (auto &w : workers) w.join();
    size_t seen = reports_of(10).size();
    ASSERT_TRUE(wait_reports(10, seen + 2, 3s)); // the second is computed after the last count
    auto last = reports_of(10).back().report;
    EXPECT_EQ(last.rx_total, 4 * 3000 * 10);
    EXPECT_EQ(last.tx_total, 4 * 3000 * 20);
}

TEST_F(BwstatModule, RemovalWaitsForTheReportInProgress) {
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool in_cb = false, release = false;
    std::atomic<int> self_del{-9};
    hook_ = [&](uint32_t sid) {
        if (sid == 12) { // removes itself from inside its report: no wait
            self_del = link_bandwidth_stat_del(ctx_, 12);
            return;
        }
        std::unique_lock<std::mutex> g(gate_mu);
        in_cb = true;
        gate_cv.notify_all();
        gate_cv.wait(g, [&] { return release; });
    };
    ASSERT_EQ(link_bandwidth_stat_add(ctx_, 11), 0);
    {
        std::unique_lock<std::mutex> g(gate_mu);
        ASSERT_TRUE(gate_cv.wait_for(g, 2s, [&] { return in_cb; }));
    }
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        link_bandwidth_stat_del(ctx_, 11);
        removed = true;
    });
    std::this_thread::sleep_for(150ms); // the removal must still be waiting
    EXPECT_FALSE(removed);
    {
        std::lock_guard<std::mutex> g(gate_mu);
        release = true;
    }
    gate_cv.notify_all();
    remover.join();
    EXPECT_TRUE(removed);
    size_t n11 = reports_of(11).size();

    ASSERT_EQ(link_bandwidth_stat_add(ctx_, 12), 0);
    ASSERT_TRUE(wait_reports(12, 1, 2s));
    EXPECT_EQ(self_del, 0);
    EXPECT_EQ(link_bandwidth_stat_count(ctx_, 12, 1, 0), -1);
    EXPECT_EQ(reports_of(11).size(), n11) << "no report after the removal";
}

TEST_F(BwstatModule, RemovalStopsWaitingForAStuckReport) {
    std::atomic<bool> in_cb{false}, release{false}, out{false};
    hook_ = [&](uint32_t) {
        in_cb = true;
        while (!release) std::this_thread::sleep_for(5ms);
        out = true;
    };
    ASSERT_EQ(link_bandwidth_stat_add(ctx_, 13), 0);
    ASSERT_TRUE(zep_test::wait_until([&] { return in_cb.load(); }, 3s));
    uint64_t t0 = zep_mtimer_now();
    EXPECT_EQ(link_bandwidth_stat_del(ctx_, 13), 0);
    uint64_t waited = zep_mtimer_now() - t0;
    EXPECT_GE(waited, 900u);
    EXPECT_LE(waited, 1500u);
    release = true;
    while (!out) std::this_thread::sleep_for(5ms); // the flags live on this stack
}

// ---- into the application ------------------------------------------------

struct app_calls {
    std::mutex mu;
    std::condition_variable cv;
    struct call {
        void *user;
        zep_link_t *link;
        zep_bwstat_report_t report;
        int32_t code;
        std::string text;
    };
    std::vector<call> calls;
};
app_calls *g_app = nullptr;

void app_on_bandwidth(void *user, zep_link_t *link, const zep_bwstat_report_t *report, int32_t code, const char *text) {
    std::lock_guard<std::mutex> g(g_app->mu);
    g_app->calls.push_back({user, link, *report, code, text ? text : ""});
    g_app->cv.notify_all();
}

class BwstatApp : public ::testing::Test {
  protected:
    void SetUp() override {
        g_app = &app_;
        tc_.core->cbs.on_bandwidth = app_on_bandwidth;
    }
    void TearDown() override {
        link_bandwidth_stat_deinit(&tc_.core->bwstat);
        g_app = nullptr;
    }
    app_calls app_;
    test_core tc_;
};

TEST_F(BwstatApp, ReportGoesToTheLinksUserAndUnknownSidsAreDropped) {
    int user_tag = 0;
    zep_link_t *link = tc_.link(77);
    link->user = &user_tag;
    zep_bwstat_report_t rep{};
    rep.rx_rate[0] = 1234;

    link_on_bandwidth(tc_.core, 77, &rep);
    link_on_bandwidth(tc_.core, 78, &rep);
    link_on_bandwidth(nullptr, 77, &rep);
    link_on_bandwidth(tc_.core, 77, nullptr);
    ASSERT_EQ(app_.calls.size(), 1u);
    EXPECT_EQ(app_.calls[0].user, &user_tag);
    EXPECT_EQ(app_.calls[0].link, link);
    EXPECT_EQ(app_.calls[0].report.rx_rate[0], 1234);
    EXPECT_EQ(app_.calls[0].code, 0);
    EXPECT_EQ(app_.calls[0].text, "Ok");

    tc_.core->cbs.on_bandwidth = nullptr;
    link_on_bandwidth(tc_.core, 77, &rep); // without the callback nothing happens
    EXPECT_EQ(app_.calls.size(), 1u);
}

// The whole road: a link registered as it opens, its payloads counted, and
// on_bandwidth with its rates within an interval; nothing after its removal.
TEST_F(BwstatApp, OpenLinkIsMeasuredAndReported) {
    int user_tag = 0;
    zep_link_t *link = tc_.link(88);
    link->user = &user_tag;
    tc_.core->bwstat = link_bandwidth_stat_init(link_on_bandwidth, tc_.core);
    ASSERT_NE(tc_.core->bwstat, nullptr);
    ASSERT_EQ(link_bandwidth_stat_add(tc_.core->bwstat, 88), 0);
    ASSERT_EQ(link_bandwidth_stat_count(tc_.core->bwstat, 88, 0, 64000), 0);
    {
        std::unique_lock<std::mutex> g(app_.mu);
        ASSERT_TRUE(app_.cv.wait_for(g, 2s, [&] { return !app_.calls.empty(); }));
        EXPECT_EQ(app_.calls[0].user, &user_tag);
        EXPECT_EQ(app_.calls[0].link, link);
        EXPECT_GT(app_.calls[0].report.tx_rate[0], 50000);
        EXPECT_EQ(app_.calls[0].report.tx_total, 64000);
    }
    ASSERT_EQ(link_bandwidth_stat_del(tc_.core->bwstat, 88), 0);
    size_t n = 0;
    {
        std::lock_guard<std::mutex> g(app_.mu);
        n = app_.calls.size();
    }
    link_bandwidth_stat_deinit(&tc_.core->bwstat);
    EXPECT_EQ(tc_.core->bwstat, nullptr);
    std::lock_guard<std::mutex> g(app_.mu);
    EXPECT_EQ(app_.calls.size(), n) << "no report after the removal";
}

} // namespace
