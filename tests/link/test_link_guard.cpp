// No callback for a closed link: a close waits for the callbacks that other
// threads are running for the link, returns from inside one of the link's
// own callbacks, and nothing for the link starts once it has returned. The
// stream arrives on the link's second connection, which a LAN device's close
// leaves to the transport, so that only the link record is under test here.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/core_fixture.h"
#include "zep/link/zep_link_recv.h"
#include "zep/api/zep_link_api_ops.h"
#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_ops.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_map.h"

namespace {

constexpr uint32_t k_chan_key_base = 500000;

// What the application keeps per link; freed right after the close returns.
struct AppLink {
    std::atomic<int> frames{0};
    uint32_t magic = 0xC0FFEEu;
};

class Guard : public ::testing::Test {
  protected:
    void SetUp() override {
        self_ = this;
        zep_link_cbs_t cbs{};
        cbs.on_data = &Guard::on_data;
        cbs.on_closed = &Guard::on_closed;
        tc_ = std::make_unique<lc::TestCore>(ZEP_ROLE_LAN_DEVICE, &cbs);
        from_.family = ZEP_AF_INET;
    }
    void TearDown() override { self_ = nullptr; }
    zep_link_core_t *core() { return tc_->core; }

    // An open link on its main connection with a second connection up.
    zep_link_t *open_link(uint32_t sid, AppLink *app, zep_larq_conn_t **chan, zep_larq_conn_t **main = nullptr) {
        zep_link_t *l = lc::bound_link(core(), sid, main);
        l->user = app;
        l->opened = 1;
        *chan = fake_arq::add_conn(k_chan_key_base + sid);
        zep_st(l->chan_conn, *chan);
        return l;
    }
    void data_in(zep_larq_conn_t *chan, uint32_t sid) {
        static const std::vector<uint8_t> payload(64, 0x5A);
        std::vector<uint8_t> m = lc::msg(ZEP_LINK_CMD_DATA, sid, payload);
        link_on_recv(core(), chan, m.data(), static_cast<int32_t>(m.size()), &from_);
    }

    static void on_data(void *user, zep_link_t *link, const void *, int32_t) {
        auto *app = static_cast<AppLink *>(user);
        // A freed AppLink shows here under AddressSanitizer; the pauses give
        // a close on another thread every chance to overtake the callback.
        EXPECT_EQ(app->magic, 0xC0FFEEu);
        int n = ++app->frames;
        for (int i = 0; i < 3; ++i) std::this_thread::yield();
        EXPECT_EQ(app->magic, 0xC0FFEEu);
        if (self_->hook_) self_->hook_(link, n);
        // Any part of a callback that runs once the close has returned is late.
        if (self_->after_close_.load()) self_->late_.fetch_add(1);
        if (self_->closed_inside_.load() && self_->hook_ && n != self_->closing_frame_) self_->late_.fetch_add(1);
    }
    static void on_closed(void *, zep_link_t *, int32_t, const char *) { self_->closed_reports_.fetch_add(1); }

    std::unique_ptr<lc::TestCore> tc_;
    zep_addr_t from_{};
    std::function<void(zep_link_t *, int)> hook_;
    std::atomic<bool> after_close_{false};
    std::atomic<bool> closed_inside_{false};
    std::atomic<int> late_{0};
    int closing_frame_ = -1; // the frame whose callback closes the link itself
    std::atomic<int> closed_reports_{0};
    static inline Guard *self_ = nullptr;
};

TEST_F(Guard, CloseWaitsForTheCallbackRunningOnAnotherThread) {
    AppLink app;
    zep_larq_conn_t *chan = nullptr;
    zep_link_t *l = open_link(31, &app, &chan);
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
    hook_ = [&](zep_link_t *, int) {
        std::unique_lock<std::mutex> g(mu);
        inside = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
    };
    std::thread rx([&] { data_in(chan, 31); });
    {
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return inside; }));
    }
    auto closing = std::async(std::launch::async, [&] { return zep_link_close(&l); });
    // While on_data runs for the link, its close does not return.
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> g(mu);
        release = true;
        cv.notify_all();
    }
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(closing.get(), 0);
    rx.join();
    hook_ = nullptr;
    after_close_ = true;
    data_in(chan, 31); // nothing holds the sid any more
    EXPECT_EQ(late_.load(), 0);
    EXPECT_EQ(app.frames.load(), 1);
    EXPECT_EQ(zep_map_count(core()->links), 0);
}

TEST_F(Guard, CloseFromInsideOnDataReturnsAndEndsTheLink) {
    AppLink app;
    zep_larq_conn_t *chan = nullptr;
    zep_link_t *l = open_link(32, &app, &chan);
    std::atomic<int> close_rt{99};
    hook_ = [&](zep_link_t *link, int) {
        zep_link_t *self = link;
        close_rt = zep_link_close(&self);
    };
    auto rx = std::async(std::launch::async, [&] { data_in(chan, 32); });
    ASSERT_EQ(rx.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the close waited for itself";
    EXPECT_EQ(close_rt.load(), 0);
    hook_ = nullptr;
    data_in(chan, 32);
    EXPECT_EQ(app.frames.load(), 1);
    EXPECT_EQ(zep_map_count(core()->links), 0);
    (void)l;
}

// Many rounds of a stream that runs into a close: by the application's
// thread, by close-all, or by a callback on the stream's own thread; and a
// stream on the main connection, which the close ends while a message may be
// on its way in. The application frees its data as soon as the close
// returns.
TEST_F(Guard, StreamIntoACloseManyRoundsNeverCallsBackAfterTheClose) {
    std::mt19937 rng(20270101);
    constexpr int k_ways = 4, k_rounds = 100 * k_ways;
    for (int round = 0; round < k_rounds; ++round) {
        const uint32_t sid = 1000 + static_cast<uint32_t>(round);
        // 0 close, 1 close-all, 2 close inside on_data, 3 close of the
        // connection the stream comes on
        const int how = round % k_ways;
        const int close_after = 1 + static_cast<int>(rng() % 20);
        auto *app = new AppLink;
        zep_larq_conn_t *chan = nullptr, *main = nullptr;
        zep_link_t *l = open_link(sid, app, &chan, &main);
        zep_larq_conn_t *via = how == 3 ? main : chan;
        after_close_ = false;
        closed_inside_ = false;
        closing_frame_ = how == 2 ? close_after : -1;
        std::atomic<bool> stop{false};
        std::atomic<int> seen{0};
        hook_ = [&](zep_link_t *link, int n) {
            seen = n;
            if (how == 2 && n == close_after) {
                zep_link_t *self = link;
                zep_link_close(&self);
                closed_inside_ = true;
            }
        };
        std::thread rx([&] {
            for (int i = 0; i < 5000 && !stop.load(); ++i) data_in(via, sid);
        });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.load() < close_after && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (how != 2) {
            if (how != 1)
                ASSERT_EQ(zep_link_close(&l), 0);
            else
                ASSERT_EQ(zep_link_close_all(core()), 0);
            after_close_ = true;
            delete app;
            app = nullptr;
        }
        stop = true;
        rx.join();
        if (how == 2) delete app;
        link_arq_close(&chan); // the second connection is the test's to end
        hook_ = nullptr;
        ASSERT_EQ(late_.load(), 0) << "round " << round;
        ASSERT_EQ(zep_map_count(core()->links), 0) << "round " << round;
    }
    EXPECT_EQ(closed_reports_.load(), k_rounds / k_ways) << "close-all reports each of its links once";
}

} // namespace
