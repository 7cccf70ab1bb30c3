// Keepalive: registration, PING timing and payload, PONGs sent from the
// keepalive thread, the key moving on by one per exchange, the loss decision.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/support/module_fakes.h"
#include "tests/support/hand_core.h"
#include "zep/link/zep_link_pingpong.h"
#include "zep/util/zep_timer.h"
#include "tests/support/testkit.h"

using namespace std::chrono_literals;

namespace {

using zep_test::wait_until;

// A received PING or PONG as the receive dispatch hands it over.
struct rx_msg {
    std::vector<uint8_t> bytes;
    zep_link_hdr_t hdr{};
    rx_msg(uint32_t cmd, uint32_t key, uint32_t sid, int32_t payload_len, uint32_t first_word = 0) {
        bytes.assign(ZEP_LINK_HDR_SIZE + payload_len, 0);
        if (payload_len >= 4) link_put_u32le(&bytes[ZEP_LINK_HDR_SIZE], first_word);
        hdr.magic = ZEP_LINK_MAGIC;
        hdr.cmd = cmd;
        hdr.key = key;
        hdr.sid = sid;
        hdr.len = static_cast<uint32_t>(payload_len);
        hdr.msg = bytes.data();
        hdr.msg_len = static_cast<int32_t>(bytes.size());
    }
};

class Keepalive : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_send_log::get().clear();
        pp_ = link_pingpong_init(tc_.core);
        ASSERT_NE(pp_, nullptr);
    }
    void TearDown() override { link_pingpong_deinit(&pp_); }

    // Runs fn on the link's item under the keepalive mutex; false without one.
    bool with_item(zep_link_t *link, const std::function<void(zep_pingpong_item_t &)> &fn) {
        pthread_mutex_lock(&pp_->lock);
        auto *item = static_cast<zep_pingpong_item_t *>(zep_map_get(pp_->map, link->sid));
        if (item) fn(*item);
        pthread_mutex_unlock(&pp_->lock);
        return item != nullptr;
    }
    bool registered(zep_link_t *link) {
        return with_item(link, [](zep_pingpong_item_t &) {});
    }
    // Makes the link's next PING due now and waits until it went out.
    void ping_now(zep_link_t *link) {
        size_t before = fake_send_log::get().of(link, ZEP_LINK_CMD_PING).size();
        ASSERT_TRUE(with_item(link, [](zep_pingpong_item_t &it) { it.deadline = zep_timer_now(); }));
        ASSERT_TRUE(fake_send_log::get().wait_for(link, ZEP_LINK_CMD_PING, before + 1, 2s));
    }
    // Registers just after the seconds clock turned: the first PING falls
    // due at its next turn, which may otherwise come at once and count.
    void add_after_tick(zep_link_t *link, uint32_t key) {
        uint32_t s0 = zep_timer_now();
        ASSERT_TRUE(wait_until([&] { return zep_timer_now() != s0; }, 2s));
        ASSERT_EQ(link_pingpong_add(pp_, link, key), 0);
    }
    uint32_t lost_of(zep_link_t *link) {
        uint32_t lost = UINT32_MAX;
        with_item(link, [&](zep_pingpong_item_t &it) { lost = it.lost; });
        return lost;
    }
    void pong(zep_link_t *link, uint32_t next_key) {
        rx_msg m(ZEP_LINK_CMD_PONG, zep_ld(link->pp_key), link->sid, ZEP_PONG_PAYLOAD_SIZE, next_key);
        ASSERT_EQ(link_pingpong_proc(pp_, link, &m.hdr), 0);
    }

    zep_test::LogCapture log_;
    test_core tc_;
    zep_pingpong_t *pp_ = nullptr;
};

TEST_F(Keepalive, RefusesBadArgumentsAndTreatsMissingItemsGently) {
    zep_link_t *link = tc_.link(11);
    zep_link_t *nosid = tc_.link(12);
    nosid->sid = 0;
    rx_msg ping(ZEP_LINK_CMD_PING, 1, 11, ZEP_PING_PAYLOAD_SIZE);

    EXPECT_EQ(link_pingpong_add(nullptr, link, 1), -1);
    EXPECT_EQ(link_pingpong_add(pp_, nullptr, 1), -1);
    EXPECT_EQ(link_pingpong_add(pp_, nosid, 1), -1);
    EXPECT_EQ(pthread_mutex_trylock(&pp_->lock), 0) << "a refused add must leave the keepalive mutex free";
    pthread_mutex_unlock(&pp_->lock);
    EXPECT_EQ(link_pingpong_del(nullptr, link), -1);
    EXPECT_EQ(link_pingpong_del(pp_, nullptr), -1);
    EXPECT_EQ(link_pingpong_del(pp_, link), 0) << "a link without an item";
    EXPECT_EQ(link_pingpong_proc(nullptr, link, &ping.hdr), -1);
    EXPECT_EQ(link_pingpong_proc(pp_, nullptr, &ping.hdr), -1);
    EXPECT_EQ(link_pingpong_proc(pp_, link, nullptr), -1);
    EXPECT_EQ(link_pingpong_send_ping(nullptr), -1);
    EXPECT_EQ(link_pingpong_send_pong(nullptr), -1);
    link_pingpong_deinit(nullptr);
    zep_pingpong_t *none = nullptr;
    link_pingpong_deinit(&none);
}

TEST_F(Keepalive, PingOrPongForUnregisteredLinkIsLoggedAndNotAnswered) {
    zep_link_t *link = tc_.link(21);
    rx_msg ping(ZEP_LINK_CMD_PING, 41, 21, ZEP_PING_PAYLOAD_SIZE);
    rx_msg pong(ZEP_LINK_CMD_PONG, 41, 21, ZEP_PONG_PAYLOAD_SIZE, 42);
    EXPECT_EQ(link_pingpong_proc(pp_, link, &ping.hdr), -1);
    EXPECT_EQ(link_pingpong_proc(pp_, link, &pong.hdr), -1);
    EXPECT_TRUE(log_.has("ERROR", "sid:21 no_exist_ping"));
    EXPECT_TRUE(log_.has("ERROR", "sid:21 no_exist_pong"));
    EXPECT_EQ(link->pp_key, 0u) << "neither message may move the key of an unregistered link";
    EXPECT_FALSE(fake_send_log::get().wait_for(link, ZEP_LINK_CMD_PONG, 1, 100ms));
}

TEST_F(Keepalive, FirstPingComesAboutOneSecondAfterRegistration) {
    const char *uid40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789wxyz";
    zep_link_t *link = tc_.link(31);
    ASSERT_NE(link, nullptr);
    memcpy(link->uid, uid40, 31); // as link_set_uid stores a 40-character id
    link->uid[31] = '\0';
    uint64_t t0 = zep_mtimer_now();
    ASSERT_EQ(link_pingpong_add(pp_, link, 7), 0);
    EXPECT_EQ(link->pp_key, 7u);

    ASSERT_TRUE(fake_send_log::get().wait_for(link, ZEP_LINK_CMD_PING, 1, 2500ms));
    auto ping = fake_send_log::get().of(link, ZEP_LINK_CMD_PING).at(0);
    // The seconds clock arms the deadline for the next whole second.
    EXPECT_LE(ping.at_ms - t0, 1100u);
    EXPECT_EQ(ping.key, 7u);
    EXPECT_EQ(ping.prior, 1u);
    EXPECT_FALSE(pthread_equal(ping.thread, pthread_self()));
    ASSERT_EQ(ping.payload.size(), 96u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ping.payload.data())), std::string(uid40, 31));
    for (size_t i = 31; i < ping.payload.size(); i++) ASSERT_EQ(ping.payload[i], 0) << "byte " << i;
    EXPECT_EQ(lost_of(link), 1u) << "no PING was out before the first period";
}

TEST_F(Keepalive, PingIsAnsweredFromKeepaliveThreadWithKeyPlusOne) {
    zep_link_t *link = tc_.link(41);
    ASSERT_EQ(link_pingpong_add(pp_, link, 5), 0);
    rx_msg ping(ZEP_LINK_CMD_PING, 41, 41, ZEP_PING_PAYLOAD_SIZE);
    ASSERT_EQ(link_pingpong_proc(pp_, link, &ping.hdr), 0);
    EXPECT_EQ(link->pp_key, 42u);

    ASSERT_TRUE(fake_send_log::get().wait_for(link, ZEP_LINK_CMD_PONG, 1, 500ms));
    auto pong = fake_send_log::get().of(link, ZEP_LINK_CMD_PONG).at(0);
    EXPECT_FALSE(pthread_equal(pong.thread, pthread_self())) << "PONG must not go out on the receiving thread";
    EXPECT_EQ(pong.key, 42u);
    EXPECT_EQ(pong.prior, 1u);
    ASSERT_EQ(pong.payload.size(), 68u);
    EXPECT_EQ(link_get_u32le(pong.payload.data()), 42u);
    for (size_t i = 4; i < pong.payload.size(); i++) ASSERT_EQ(pong.payload[i], 0) << "byte " << i;
    EXPECT_FALSE(fake_send_log::get().wait_for(link, ZEP_LINK_CMD_PONG, 2, 100ms)) << "one PING, one PONG";
}

TEST_F(Keepalive, PongSetsKeyForTheNextPing) {
    zep_link_t *link = tc_.link(51);
    ASSERT_EQ(link_pingpong_add(pp_, link, 5), 0);
    pong(link, 42);
    EXPECT_EQ(link->pp_key, 42u);
    ping_now(link);
    EXPECT_EQ(fake_send_log::get().of(link, ZEP_LINK_CMD_PING).back().key, 42u);

    // A PONG too short to carry its key still counts as an answer.
    rx_msg stub(ZEP_LINK_CMD_PONG, 42, 51, 0);
    ASSERT_EQ(link_pingpong_proc(pp_, link, &stub.hdr), 0);
    EXPECT_EQ(link->pp_key, 42u);
    ping_now(link);
    EXPECT_EQ(lost_of(link), 0u);
}

TEST_F(Keepalive, ReRegisteringReusesTheItemAndKeepsItsCounters) {
    zep_link_t *link = tc_.link(61);
    ASSERT_EQ(link_pingpong_add(pp_, link, 5), 0);
    ASSERT_TRUE(with_item(link, [](zep_pingpong_item_t &it) {
        it.lost = 3;
        it.deadline = zep_timer_now() + 100;
    }));
    uint32_t before = zep_timer_now();
    ASSERT_EQ(link_pingpong_add(pp_, link, 9), 0);
    EXPECT_EQ(zep_map_count(pp_->map), 1);
    EXPECT_EQ(link->pp_key, 9u);
    ASSERT_TRUE(with_item(link, [&](zep_pingpong_item_t &it) {
        EXPECT_EQ(it.lost, 3u);
        EXPECT_GE(it.deadline, before + 1);
        EXPECT_LE(it.deadline, zep_timer_now() + 1);
        EXPECT_EQ(it.link, link);
    }));
}

TEST_F(Keepalive, AnsweredLinkStaysAndOnePongInSixPeriodsIsEnough) {
    zep_link_t *link = tc_.link(71);
    add_after_tick(link, 1);
    ping_now(link);
    EXPECT_EQ(lost_of(link), 1u);
    for (int i = 0; i < 3; i++) {
        pong(link, zep_ld(link->pp_key) + 1);
        ping_now(link);
        EXPECT_EQ(lost_of(link), 0u);
    }
    for (uint32_t i = 1; i <= 5; i++) {
        ping_now(link);
        EXPECT_EQ(lost_of(link), i);
    }
    pong(link, zep_ld(link->pp_key) + 1);
    ping_now(link);
    EXPECT_EQ(lost_of(link), 0u);
    EXPECT_EQ(zep_ld(link->pingpong_losted), 0);
    EXPECT_TRUE(registered(link));
}

TEST_F(Keepalive, SilentLinkIsLostAtTheSixthDeadline) {
    zep_link_t *link = tc_.link(81);
    link->key = 1234;
    add_after_tick(link, 3);
    for (int i = 0; i < 5; i++) ping_now(link);
    EXPECT_EQ(zep_ld(link->pingpong_losted), 0);
    ping_now(link);
    ASSERT_TRUE(wait_until([&] { return zep_ld(link->pingpong_losted) == 1; }, 1s));
    EXPECT_FALSE(registered(link));
    EXPECT_TRUE(log_.has("ERROR", "sid:81 pingpong lost cnt:6 send rt:96 key:1234"));
}

// A link given a later give-up is lost at that deadline instead (never
// earlier than the sixth); a link without an item refuses it.
TEST_F(Keepalive, GiveUpIsRaisedPerLink) {
    struct Case {
        uint32_t sid, asked, lost_at;
    } cases[] = {{82, 8, 8}, {83, 3, ZEP_PINGPONG_LOST_MAX}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sid);
        zep_link_t *link = tc_.link(c.sid);
        EXPECT_EQ(link_pingpong_set_give_up(pp_, link, c.asked), -1) << "no item yet";
        add_after_tick(link, 3);
        ASSERT_EQ(link_pingpong_set_give_up(pp_, link, c.asked), 0);
        for (uint32_t i = 1; i < c.lost_at; i++) ping_now(link);
        EXPECT_EQ(zep_ld(link->pingpong_losted), 0);
        EXPECT_EQ(lost_of(link), c.lost_at - 1);
        ping_now(link);
        ASSERT_TRUE(wait_until([&] { return zep_ld(link->pingpong_losted) == 1; }, 1s));
        EXPECT_FALSE(registered(link));
    }
    EXPECT_EQ(link_pingpong_set_give_up(nullptr, tc_.link(84), 8), -1);
}

TEST_F(Keepalive, FailedPingEndsRegistrationButFailedPongDoesNot) {
    zep_link_t *link = tc_.link(91);
    link->key = 77;
    fake_send_log::get().set_result(link, -1);
    // A failed PING ends the registration: the first one is held off until
    // the failed PONG has been checked.
    add_after_tick(link, 3);
    ASSERT_TRUE(with_item(link, [](zep_pingpong_item_t &it) { it.deadline = zep_timer_now() + 60; }));
    rx_msg ping(ZEP_LINK_CMD_PING, 10, 91, ZEP_PING_PAYLOAD_SIZE);
    ASSERT_EQ(link_pingpong_proc(pp_, link, &ping.hdr), 0);
    ASSERT_TRUE(fake_send_log::get().wait_for(link, ZEP_LINK_CMD_PONG, 1, 500ms));
    EXPECT_TRUE(registered(link)) << "a failed PONG is ignored";

    ASSERT_TRUE(with_item(link, [](zep_pingpong_item_t &it) { it.deadline = zep_timer_now(); }));
    ASSERT_TRUE(wait_until([&] { return zep_ld(link->pingpong_losted) == 1; }, 2500ms));
    EXPECT_FALSE(registered(link));
    EXPECT_TRUE(log_.has("ERROR", "sid:91 pingpong lost cnt:1 send rt:-1 key:77"));
    EXPECT_EQ(fake_send_log::get().of(link, ZEP_LINK_CMD_PING).size(), 1u);
}

TEST_F(Keepalive, StopDropsItemsWithoutTouchingLinks) {
    zep_link_t *a = tc_.link(101);
    zep_link_t *b = tc_.link(102);
    ASSERT_EQ(link_pingpong_add(pp_, a, 5), 0);
    ASSERT_EQ(link_pingpong_add(pp_, b, 6), 0);
    link_pingpong_deinit(&pp_);
    EXPECT_EQ(pp_, nullptr);
    EXPECT_TRUE(log_.has("INFO", "link_pingpong_deinit"));
    EXPECT_EQ(a->pp_key, 5u);
    EXPECT_EQ(b->pingpong_losted, 0);
}

// Registration, removal and received PINGs and PONGs from several threads
// while the keepalive thread walks the table and sends.
TEST_F(Keepalive, ConcurrentUseFromSeveralThreads) {
    constexpr int k_threads = 4;
    std::vector<zep_link_t *> links;
    for (int i = 0; i < k_threads; i++) links.push_back(tc_.link(200 + i));
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < k_threads; t++) {
        workers.emplace_back([&, t] {
            zep_link_t *link = links[t];
            for (uint32_t i = 0; i < 200; i++) {
                if (link_pingpong_add(pp_, link, i) != 0) failed = true;
                rx_msg ping(ZEP_LINK_CMD_PING, i, link->sid, ZEP_PING_PAYLOAD_SIZE);
                rx_msg pong(ZEP_LINK_CMD_PONG, i, link->sid, ZEP_PONG_PAYLOAD_SIZE, i + 1);
                if (link_pingpong_proc(pp_, link, &ping.hdr) != 0) failed = true;
                if (link_pingpong_proc(pp_, link, &pong.hdr) != 0) failed = true;
                if (i % 3 == 0) link_pingpong_del(pp_, link);
                if (i % 50 == 0) std::this_thread::sleep_for(15ms); // let the thread answer
            }
        });
    }
    for (auto &w : workers) w.join();
    EXPECT_FALSE(failed);
    for (auto *link : links) {
        EXPECT_EQ(zep_ld(link->pp_key), 200u) << "the last PONG's key";
        EXPECT_TRUE(registered(link));
    }
}

// The one long wait: a peer that never answers. PINGs at about 1, 11, 21,
// 31, 41 and 51 s, and the link is lost right after the sixth.
TEST_F(Keepalive, SilentPeerIsDeclaredLostAfterFiftyOneSeconds) {
    zep_link_t *link = tc_.link(301);
    uint64_t t0 = zep_mtimer_now();
    ASSERT_EQ(link_pingpong_add(pp_, link, 8), 0);
    ASSERT_TRUE(wait_until([&] { return zep_ld(link->pingpong_losted) == 1; }, 60s));
    uint64_t lost_at = zep_mtimer_now();

    auto pings = fake_send_log::get().of(link, ZEP_LINK_CMD_PING);
    ASSERT_EQ(pings.size(), 6u);
    EXPECT_LE(pings[0].at_ms - t0, 1100u);
    for (size_t i = 1; i < pings.size(); i++) {
        uint64_t gap = pings[i].at_ms - pings[i - 1].at_ms;
        EXPECT_GE(gap, 9900u) << "between PING " << i << " and " << i + 1;
        EXPECT_LE(gap, 10100u) << "between PING " << i << " and " << i + 1;
    }
    EXPECT_LE(lost_at - pings[5].at_ms, 100u);
    EXPECT_GE(lost_at - t0, 50000u);
    EXPECT_LE(lost_at - t0, 51200u);
    EXPECT_EQ(log_.count_prefix("ERROR sid:301 pingpong lost cnt:6 send rt:96 key:"), 1u);
    EXPECT_FALSE(registered(link));
}

} // namespace
