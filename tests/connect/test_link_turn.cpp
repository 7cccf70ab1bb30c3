// Relay tasks over the in-memory adapter: the device's task thread (relay
// connect, login, TURN_D2S) and the client's request and login waits.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/core_fixture.h"
#include "zep/link/zep_link_recv.h"
#include "zep/connect/zep_link_turn.h"
#include "zep/link/zep_link_ops.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_map.h"
#include "tests/support/testkit.h"

namespace {

using zep_test::wait_until;

using Clock = std::chrono::steady_clock;

constexpr uint32_t k_server_key = 900;
constexpr uint32_t k_relay_ip = 0x7F000009u;
constexpr uint16_t k_relay_port = 19999;

std::vector<uint8_t> relay_record(uint32_t sid, const char *uid, uint32_t flag) {
    std::vector<uint8_t> r(ZEP_TURN_RECORD_SIZE, 0);
    link_put_u32le(&r[0], sid);
    memcpy(&r[4], uid, strlen(uid));
    link_put_u32le(&r[36], flag);
    link_put_u32le(&r[40], k_relay_ip);
    r[60] = k_relay_port & 0xFF;
    r[61] = k_relay_port >> 8;
    return r;
}

std::vector<fake_arq::Sent> sent_cmd(uint32_t cmd, uint32_t sid = 0) {
    std::vector<fake_arq::Sent> out;
    for (auto &s : fake_arq::sent()) {
        if (s.bytes.size() < ZEP_LINK_HDR_SIZE) continue;
        zep_link_hdr_t h = lc::hdr_of(s);
        if (h.cmd == cmd && (sid == 0 || h.sid == sid)) out.push_back(s);
    }
    return out;
}

class Turn : public ::testing::Test {
  protected:
    void SetUp() override {
        cbs_ = rec_.cbs();
        tc_ = std::make_unique<lc::TestCore>(role(), &cbs_);
        core()->turn = link_turn_init(core());
        ASSERT_NE(core()->turn, nullptr);
        server_ = fake_arq::add_conn(k_server_key);
        // A device's relay announcements come on its server connection.
        if (role() == ZEP_ROLE_DEVICE) zep_st(core()->server_key, k_server_key);
    }
    void TearDown() override {
        fake_arq::set_send_hook(nullptr);
        link_turn_deinit(&core()->turn);
    }
    virtual uint32_t role() const { return ZEP_ROLE_DEVICE; }
    zep_link_core_t *core() { return tc_->core; }
    void recv(const std::vector<uint8_t> &m, zep_larq_conn_t *conn) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[m.size()]);
        memcpy(exact.get(), m.data(), m.size());
        zep_addr_t from{};
        from.family = ZEP_AF_INET;
        link_on_recv(core(), conn, exact.get(), static_cast<int32_t>(m.size()), &from);
    }
    zep_link_t *link_of(uint32_t sid) { return static_cast<zep_link_t *>(zep_map_get(core()->links, sid)); }
    size_t tasks() { return static_cast<size_t>(zep_map_count(core()->turn->map)); }
    // The one TURN_D2S the device sends for sid, once its task has ended.
    fake_arq::Sent await_d2s(int ms, uint32_t sid = 0) {
        EXPECT_TRUE(wait_until([&] { return !sent_cmd(ZEP_LINK_CMD_TURN_D2S, sid).empty() && tasks() == 0; }, ms));
        auto d2s = sent_cmd(ZEP_LINK_CMD_TURN_D2S, sid);
        EXPECT_EQ(d2s.size(), 1u);
        return d2s.empty() ? fake_arq::Sent{} : d2s[0];
    }
    zep_test::LogCapture log_;
    lc::Recorder rec_;
    zep_link_cbs_t cbs_{};
    std::unique_ptr<lc::TestCore> tc_;
    zep_larq_conn_t *server_ = nullptr;
};

// Answers every DEVICE_LOGINTURN_REQ / CLIENT_LOGINTURN_REQ on the
// connection it went out on, as a relay does.
void answer_logins(zep_link_core_t *core) {
    fake_arq::set_send_hook([core](zep_larq_conn_t *conn, const uint8_t *data, uint32_t len) {
        zep_link_hdr_t h{};
        if (link_hdr_decode(data, static_cast<int32_t>(len), &h) != 0) return;
        uint32_t res = 0;
        if (h.cmd == ZEP_LINK_CMD_DEVICE_LOGINTURN_REQ) res = ZEP_LINK_CMD_DEVICE_LOGINTURN_RES;
        if (h.cmd == ZEP_LINK_CMD_CLIENT_LOGINTURN_REQ) res = ZEP_LINK_CMD_CLIENT_LOGINTURN_RES;
        if (!res) return;
        auto m = lc::msg(res, h.sid);
        link_on_recv(core, conn, m.data(), static_cast<int32_t>(m.size()), nullptr);
    });
}

TEST_F(Turn, DeviceConnectsLogsInAndAnswersWithTheRecord) {
    answer_logins(core());
    recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, 4101, relay_record(4101, "DEV-1", 1)), server_);
    fake_arq::Sent d2s = await_d2s(3000);
    zep_link_hdr_t h = lc::hdr_of(d2s);
    EXPECT_EQ(d2s.key, k_server_key); // back on the connection the announcement came on
    EXPECT_EQ(h.ecode, 0);
    EXPECT_EQ(h.key, 0u);
    EXPECT_EQ(d2s.prior, 1u);
    ASSERT_EQ(d2s.bytes.size(), ZEP_LINK_HDR_SIZE + ZEP_TURN_RECORD_SIZE);
    const uint8_t *r = d2s.bytes.data() + ZEP_LINK_HDR_SIZE;
    EXPECT_EQ(link_get_u32le(r), 4101u);
    EXPECT_STREQ(reinterpret_cast<const char *>(r + 4), "DEV-1");
    EXPECT_EQ(link_get_u32le(r + 36), 1u);
    EXPECT_EQ(link_get_u32le(r + 40), k_relay_ip);
    EXPECT_EQ(link_get_u32le(r + 60), k_relay_port);
    // A TCP-only connect to the relay under the sid, and the passive link
    // stays bound to it for the client's open.
    auto c = fake_arq::connects();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].key, 4101u);
    EXPECT_EQ(c[0].tcp_only, 1);
    EXPECT_EQ(c[0].dst.tcp_port, k_relay_port);
    zep_link_t *l = link_of(4101);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(link_arq_get_key(l->conn), 4101u);
    auto login = sent_cmd(ZEP_LINK_CMD_DEVICE_LOGINTURN_REQ);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].key, 4101u);
    EXPECT_STREQ(reinterpret_cast<const char *>(login[0].bytes.data() + ZEP_LINK_HDR_SIZE), "DEV-1");
}

// The failure results go back in TURN_D2S and end the passive link.
TEST_F(Turn, DeviceFailuresAreAnsweredAndEndTheLink) {
    struct Case {
        const char *what;
        uint32_t sid;
        uint32_t flag;
        bool connect_ok;
        int32_t status;
        const char *line;
    } cases[] = {
        {"relay not available", 4201, 0, true, -261, "sid:4201 not support p2p(turn) ways"},
        {"relay refuses the connection", 4202, 1, false, -231, "sid:4202 device connect turn failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_arq::set_connect_result(c.connect_ok);
        recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, c.sid, relay_record(c.sid, "DEV-2", c.flag)), server_);
        fake_arq::Sent d2s = await_d2s(3000, c.sid);
        EXPECT_EQ(lc::hdr_of(d2s).ecode, c.status);
        EXPECT_EQ(d2s.key, k_server_key);
        EXPECT_TRUE(log_.has(c.line));
        EXPECT_EQ(link_of(c.sid), nullptr);
        EXPECT_TRUE(sent_cmd(ZEP_LINK_CMD_DEVICE_LOGINTURN_REQ, c.sid).empty());
    }
}

// A relay that never answers the login: -260 after the 20 s wait. The
// task lets go of its relay connection with the link, so the same sid can
// be relayed again at once.
TEST_F(Turn, DeviceLoginWithoutAnswerGivesUpAfterTwentySeconds) {
    auto t0 = Clock::now();
    recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, 4301, relay_record(4301, "DEV-3", 1)), server_);
    fake_arq::Sent d2s = await_d2s(25000);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(lc::hdr_of(d2s).ecode, -260);
    EXPECT_GE(s, 19.5);
    EXPECT_TRUE(log_.has("sid:4301 dev login turn timeout"));
    EXPECT_EQ(link_of(4301), nullptr);
    EXPECT_EQ(fake_arq::closed(), std::vector<uint32_t>{4301u});

    answer_logins(core());
    recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, 4301, relay_record(4301, "DEV-3", 1)), server_);
    ASSERT_TRUE(wait_until([] { return sent_cmd(ZEP_LINK_CMD_TURN_D2S, 4301).size() == 2; }, 3000));
    EXPECT_EQ(lc::hdr_of(sent_cmd(ZEP_LINK_CMD_TURN_D2S, 4301)[1]).ecode, 0);
    EXPECT_EQ(fake_arq::connects().size(), 2u);
    ASSERT_NE(link_of(4301), nullptr);
    EXPECT_EQ(link_arq_get_key(link_of(4301)->conn), 4301u);
}

// Holds every relay connect until released, counting those in progress.
class ConnectGate {
  public:
    ConnectGate() {
        fake_arq::set_connect_hook([this](zep_larq_conn_t *) {
            std::unique_lock<std::mutex> g(mu_);
            max_ = std::max(max_, ++now_);
            cv_.wait(g, [this] { return open_; });
            --now_;
        });
    }
    ~ConnectGate() {
        open();
        fake_arq::set_connect_hook(nullptr);
    }
    void open() {
        std::lock_guard<std::mutex> g(mu_);
        open_ = true;
        cv_.notify_all();
    }
    int in_progress() {
        std::lock_guard<std::mutex> g(mu_);
        return now_;
    }
    int most() {
        std::lock_guard<std::mutex> g(mu_);
        return max_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int now_ = 0, max_ = 0;
};

// A server that announces far more relays than the device can serve: the
// tasks in hand, the threads and the links that wait for their client stay
// within their bounds, the newest announcements are the ones kept, and
// everything dropped takes its link (and relay connection) with it.
TEST_F(Turn, AFloodOfAnnouncementsHoldsItsShare) {
    constexpr uint32_t first = 6000, flood = 300;
    {
        ConnectGate gate;
        for (uint32_t sid = first; sid < first + flood; ++sid)
            recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, sid, relay_record(sid, "DEV-F", 1)), server_);
        ASSERT_TRUE(wait_until([&] { return gate.in_progress() == ZEP_TURN_THREADS_MAX; }, 3000));
        EXPECT_EQ(tasks(), size_t{ZEP_TURN_TASKS_MAX});
        EXPECT_EQ(zep_map_count(core()->links), ZEP_TURN_TASKS_MAX) << "a dropped task left its link";
        // Those waiting for a thread are the newest; only they can have made
        // way for a later one.
        for (uint32_t sid = first + flood - (ZEP_TURN_TASKS_MAX - ZEP_TURN_THREADS_MAX); sid < first + flood; ++sid)
            EXPECT_NE(link_of(sid), nullptr) << sid;
        EXPECT_EQ(log_.count("relay task dropped for sid:"), static_cast<size_t>(flood - ZEP_TURN_TASKS_MAX));
        answer_logins(core());
        gate.open();
        ASSERT_TRUE(wait_until([&] { return tasks() == 0; }, 10000));
        EXPECT_EQ(gate.most(), ZEP_TURN_THREADS_MAX);
    }
    auto served = sent_cmd(ZEP_LINK_CMD_TURN_D2S);
    ASSERT_EQ(served.size(), size_t{ZEP_TURN_TASKS_MAX});
    for (auto &d : served) EXPECT_EQ(lc::hdr_of(d).ecode, 0);
    EXPECT_TRUE(fake_arq::closed().empty());

    // Eight more relayed links, one at a time: each ends one that waited
    // longer, with its relay connection.
    std::vector<uint32_t> earlier;
    for (auto &d : served) earlier.push_back(lc::hdr_of(d).sid);
    auto ended = [&](size_t n) {
        auto closed = fake_arq::closed(); // the connection goes first, then the link
        return closed.size() == n &&
               std::all_of(closed.begin(), closed.end(), [&](uint32_t key) { return link_of(key) == nullptr; });
    };
    for (uint32_t sid = first + flood; sid < first + flood + 8; ++sid) {
        recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, sid, relay_record(sid, "DEV-F", 1)), server_);
        ASSERT_TRUE(wait_until([&] { return ended(sid - (first + flood) + 1); }, 3000)) << sid;
        EXPECT_NE(link_of(sid), nullptr);
    }
    for (uint32_t key : fake_arq::closed())
        EXPECT_NE(std::find(earlier.begin(), earlier.end(), key), earlier.end()) << key;
    EXPECT_EQ(zep_map_count(core()->links), ZEP_TURN_WAITING_MAX);
}

// A relayed link that its client never opens ends with its relay connection
// once its time is up; one that was opened stays.
TEST_F(Turn, ARelayedLinkNeverOpenedEnds) {
    zep_st(core()->turn->open_wait_s, 1u);
    answer_logins(core());
    for (uint32_t sid : {6401u, 6402u})
        recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, sid, relay_record(sid, "DEV-O", 1)), server_);
    ASSERT_TRUE(wait_until([] { return sent_cmd(ZEP_LINK_CMD_TURN_D2S).size() == 2; }, 3000));
    zep_link_t *opened = link_of(6402);
    ASSERT_NE(opened, nullptr);
    recv(lc::msg(ZEP_LINK_CMD_OPEN_REQ, 6402, lc::u32s({6402, ZEP_LINK_TYPE_TURN_TCP})), opened->conn);
    ASSERT_TRUE(rec_.wait_for("connected", 1, 1000));
    ASSERT_TRUE(wait_until([&] { return link_of(6401) == nullptr; }, 5000)) << "an unopened relay link stayed";
    EXPECT_EQ(fake_arq::closed(), std::vector<uint32_t>{6401u});
    EXPECT_EQ(link_of(6402), opened);
    EXPECT_TRUE(rec_.of("closed").empty());
}

// TURN_D2S goes back only while the announcement's connection is still the
// server's: lost during the login wait and its item taken by another
// connection, nothing is sent on that one.
TEST_F(Turn, TheAnswerIsNotSentOnAConnectionTheServerLost) {
    recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, 6501, relay_record(6501, "DEV-L", 1)), server_);
    ASSERT_TRUE(wait_until([] { return !sent_cmd(ZEP_LINK_CMD_DEVICE_LOGINTURN_REQ).empty(); }, 3000));
    link_on_conn_event(core(), server_, 0);
    zep_larq_conn_t *stranger = fake_arq::add_conn(950);
    ASSERT_EQ(stranger, server_) << "the fixture meant the lost item to be reused";
    recv(lc::msg(ZEP_LINK_CMD_DEVICE_LOGINTURN_RES, 6501), link_of(6501)->conn);
    ASSERT_TRUE(wait_until([&] { return tasks() == 0; }, 3000));
    EXPECT_TRUE(sent_cmd(ZEP_LINK_CMD_TURN_D2S).empty());
    EXPECT_TRUE(log_.has("sid:6501 key:900 no longer the server's connection, TURN_D2S not sent"));
}

// The relay connection lost during the login wait takes the link with it:
// the task ends at once and still answers, so that the client hears of it.
TEST_F(Turn, ARelayConnectionLostDuringTheLoginEndsTheTaskAtOnce) {
    recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, 6601, relay_record(6601, "DEV-G", 1)), server_);
    ASSERT_TRUE(wait_until([] { return !sent_cmd(ZEP_LINK_CMD_DEVICE_LOGINTURN_REQ).empty(); }, 3000));
    auto t0 = Clock::now();
    link_on_conn_event(core(), link_of(6601)->conn, 0);
    fake_arq::Sent d2s = await_d2s(3000);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0);
    EXPECT_EQ(lc::hdr_of(d2s).ecode, -260);
    EXPECT_EQ(lc::hdr_of(d2s).sid, 6601u);
    EXPECT_EQ(link_get_u32le(d2s.bytes.data() + ZEP_LINK_HDR_SIZE), 6601u);
    EXPECT_EQ(link_of(6601), nullptr);
}

// A failed task ending its link races the loss of the link's relay
// connection, while new links take every slot that frees: each record is
// freed once, by one of the two, and no other link goes with it.
TEST_F(Turn, AFailedTaskAndTheLossOfItsConnectionEndTheLinkOnce) {
    std::vector<std::pair<uint32_t, zep_link_t *>> others;
    uint32_t next_other = 100000;
    auto fill = [&] {
        while (zep_map_count(core()->links) < ZEP_LINK_MAX) {
            zep_link_t *l = link_create(core());
            if (!l) break; // a slot taken back between the count and the create: none is
            EXPECT_EQ(link_set_sid(l, next_other), 0);
            others.emplace_back(next_other++, l);
        }
    };
    for (uint32_t round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        uint32_t sid0 = 7000 + round * ZEP_TURN_THREADS_MAX;
        for (uint32_t i = 0; i < ZEP_TURN_THREADS_MAX; ++i)
            recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, sid0 + i, relay_record(sid0 + i, "DEV-R", 1)), server_);
        ASSERT_TRUE(wait_until(
            [&] { return sent_cmd(ZEP_LINK_CMD_DEVICE_LOGINTURN_REQ).size() == (round + 1) * ZEP_TURN_THREADS_MAX; },
            3000));
        fill(); // the table is full: a freed slot is the next link's
        std::vector<zep_larq_conn_t *> conns;
        for (uint32_t i = 0; i < ZEP_TURN_THREADS_MAX; ++i) conns.push_back(link_of(sid0 + i)->conn);
        std::atomic<int> go{0};
        std::thread fail([&] {
            go.fetch_add(1);
            while (go.load() < 3) {}
            // The login wait ends (-260) when the task goes; named by a
            // record of its own, the relayed one may be gone already.
            zep_link_t named{};
            for (uint32_t i = 0; i < ZEP_TURN_THREADS_MAX; ++i) {
                named.sid = sid0 + i;
                link_turn_task_del(core()->turn, &named);
            }
        });
        std::thread lose([&] {
            go.fetch_add(1);
            while (go.load() < 3) {}
            for (zep_larq_conn_t *c : conns) link_on_conn_event(core(), c, 0);
        });
        go.fetch_add(1);
        while (go.load() < 3) {}
        // Every task thread ends (-260) within its 5-ms poll; a new link
        // takes each slot as soon as it is free.
        auto threads = [&] { return __atomic_load_n(&core()->turn->live_tasks, __ATOMIC_SEQ_CST); };
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (threads() != 0 && Clock::now() < deadline) {
            fill();
            std::this_thread::yield();
        }
        EXPECT_EQ(threads(), 0u);
        fail.join();
        lose.join();
        fill();
        EXPECT_EQ(tasks(), 0u);
        for (uint32_t i = 0; i < ZEP_TURN_THREADS_MAX; ++i) EXPECT_EQ(link_of(sid0 + i), nullptr);
        for (auto &[sid, l] : others) ASSERT_EQ(link_of(sid), l) << "link " << sid << " went with a relayed one";
        EXPECT_EQ(static_cast<size_t>(zep_map_count(core()->links)), others.size());
        // Room for the next round's relayed links.
        for (uint32_t i = 0; i < ZEP_TURN_THREADS_MAX; ++i) {
            zep_link_t *l = others.back().second;
            others.pop_back();
            link_destroy(&l);
        }
    }
}

// A second announcement while a thread serves the task starts no second
// thread on the same task and link.
TEST_F(Turn, ARepeatedAnnouncementDoesNotStartASecondThread) {
    recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, 4401, relay_record(4401, "DEV-4", 1)), server_);
    ASSERT_TRUE(wait_until([] { return !sent_cmd(ZEP_LINK_CMD_DEVICE_LOGINTURN_REQ).empty(); }, 3000));
    recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, 4401, relay_record(4401, "DEV-4", 1)), server_);
    std::this_thread::sleep_for(std::chrono::milliseconds(60)); // several walks of the relay thread
    EXPECT_EQ(fake_arq::connects().size(), 1u);
    EXPECT_TRUE(log_.has("sid:4401 task in progress, cmd:TURN_S2D dropped"));
    auto m = lc::msg(ZEP_LINK_CMD_DEVICE_LOGINTURN_RES, 4401);
    recv(m, link_of(4401)->conn);
    fake_arq::Sent d2s = await_d2s(3000);
    EXPECT_EQ(lc::hdr_of(d2s).ecode, 0);
}

// A stop while a task waits for its login returns once that task has sent
// its answer and ended, without sitting out the whole wait.
TEST_F(Turn, StopWaitsForTheTaskThreadAndShortensItsWait) {
    recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, 4501, relay_record(4501, "DEV-5", 1)), server_);
    ASSERT_TRUE(wait_until([] { return !sent_cmd(ZEP_LINK_CMD_DEVICE_LOGINTURN_REQ).empty(); }, 3000));
    auto t0 = Clock::now();
    link_turn_deinit(&core()->turn);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 2.0);
    auto d2s = sent_cmd(ZEP_LINK_CMD_TURN_D2S);
    ASSERT_EQ(d2s.size(), 1u);
    EXPECT_EQ(lc::hdr_of(d2s[0]).ecode, -260);
}

// Relay announcements and login answers on any other connection, with the
// right sid, make no link, start no task and end no wait; the real ones
// still do.
TEST_F(Turn, AnnouncementsAndLoginAnswersFromOtherConnectionsChangeNothing) {
    zep_larq_conn_t *other = nullptr;
    zep_link_t *peer = lc::bound_link(core(), 4700, &other); // another peer's link
    recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, 4701, relay_record(4701, "DEV-I", 1)), other);
    std::this_thread::sleep_for(std::chrono::milliseconds(40)); // several walks of the relay thread
    EXPECT_EQ(link_of(4701), nullptr);
    EXPECT_EQ(tasks(), 0u);
    EXPECT_TRUE(fake_arq::connects().empty());
    EXPECT_TRUE(log_.has("sid:4701 cmd:TURN_S2D from key:4700, not the peer-to-peer server's connection: dropped"));

    recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, 4701, relay_record(4701, "DEV-I", 1)), server_);
    ASSERT_TRUE(wait_until([] { return !sent_cmd(ZEP_LINK_CMD_DEVICE_LOGINTURN_REQ).empty(); }, 3000));
    // While the task waits for its login: a second announcement from the
    // other connection, and login answers from it and from the server's.
    recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, 4701, relay_record(4701, "DEV-I", 0)), other);
    recv(lc::msg(ZEP_LINK_CMD_DEVICE_LOGINTURN_RES, 4701), other);
    recv(lc::msg(ZEP_LINK_CMD_DEVICE_LOGINTURN_RES, 4701), server_);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(sent_cmd(ZEP_LINK_CMD_TURN_D2S).empty()) << "the login wait went on";
    EXPECT_EQ(log_.count("sid:4701 cmd:DEVICE_LOGINTURN_RES from key:"), 2u);
    zep_link_t *l = link_of(4701);
    ASSERT_NE(l, nullptr);
    recv(lc::msg(ZEP_LINK_CMD_DEVICE_LOGINTURN_RES, 4701), l->conn);
    fake_arq::Sent d2s = await_d2s(3000);
    EXPECT_EQ(lc::hdr_of(d2s).ecode, 0);
    EXPECT_EQ(d2s.key, k_server_key);
    EXPECT_EQ(link_get_u32le(d2s.bytes.data() + ZEP_LINK_HDR_SIZE + 36), 1u); // the real record's flag
    link_destroy(&peer);
}

class ClientTurn : public Turn {
  protected:
    uint32_t role() const override { return ZEP_ROLE_CLIENT; }
    // A client link on the peer-to-peer server's connection.
    zep_link_t *client_link(uint32_t sid) {
        zep_link_t *l = zep_link_create(core(), nullptr); // no second channel yet
        EXPECT_EQ(link_set_sid(l, sid), 0);
        EXPECT_EQ(link_set_conn(l, server_), 0);
        zep_st(l->p2p_key, k_server_key); // as the connector records it
        return l;
    }
};

TEST_F(ClientTurn, RequestEndsAtOnceWhenTheAnswerComes) {
    zep_link_t *l = client_link(5101);
    // No relay port known and no second channel up: the request itself is
    // not sent; the answer arrives through the second-channel check.
    std::thread answer([&] {
        wait_until([&] { return tasks() == 1; }, 2000);
        recv(lc::msg(ZEP_LINK_CMD_TURN_S2A, 5101, relay_record(5101, "DEV-6", 1)), server_);
    });
    uint32_t mode = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(link_turn_request(core()->turn, l, "DEV-6", &mode, 5), 0);
    answer.join();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 2.0);
    EXPECT_EQ(mode, 1u);
    uint32_t ip = 0;
    memcpy(&ip, l->relay_addr.addr, 4);
    EXPECT_EQ(ip, k_relay_ip);
    EXPECT_EQ(l->relay_addr.tcp_port, k_relay_port);
    EXPECT_TRUE(sent_cmd(ZEP_LINK_CMD_TURN_REQ).empty());
    EXPECT_TRUE(sent_cmd(ZEP_LINK_CMD_TURN_REQ2).empty());
    EXPECT_EQ(tasks(), 1u); // kept for the login
    answer_logins(core());
    EXPECT_EQ(link_turn_login(core()->turn, l, 1, 2), 0);
    EXPECT_EQ(sent_cmd(ZEP_LINK_CMD_CLIENT_LOGINTURN_REQ).size(), 1u);
    EXPECT_EQ(tasks(), 0u); // a client's task ends with its login
}

TEST_F(ClientTurn, RequestWithAKnownRelayPortSendsTurnReq2Once) {
    zep_link_t *l = client_link(5201);
    l->relay_addr.family = ZEP_AF_INET;
    uint32_t ip = k_relay_ip;
    memcpy(l->relay_addr.addr, &ip, 4);
    l->relay_addr.udp_port = l->relay_addr.tcp_port = k_relay_port;
    uint32_t mode = 0;
    EXPECT_EQ(link_turn_request(core()->turn, l, "DEV-7", &mode, 1), -360);
    EXPECT_TRUE(log_.has("timeout:1 time:"));
    EXPECT_EQ(tasks(), 0u);
    auto req = sent_cmd(ZEP_LINK_CMD_TURN_REQ2);
    ASSERT_EQ(req.size(), 1u);
    ASSERT_EQ(req[0].bytes.size(), ZEP_LINK_HDR_SIZE + 64u);
    const uint8_t *p = req[0].bytes.data() + ZEP_LINK_HDR_SIZE;
    EXPECT_STREQ(reinterpret_cast<const char *>(p), "DEV-7");
    EXPECT_EQ(link_get_u32le(p + 32), 1u);
    EXPECT_EQ(link_get_u32le(p + 36), 1u);
    EXPECT_EQ(link_get_u32le(p + 40), k_relay_ip);
    EXPECT_EQ(link_get_u32le(p + 60), k_relay_port);
    EXPECT_EQ(req[0].key, k_server_key);
}

TEST_F(ClientTurn, RefusedAndOfflineAnswers) {
    struct Case {
        const char *what;
        uint32_t flag;
        int32_t status;
        int32_t result;
    } cases[] = {
        {"relay flag 2", 2, 0, -381}, {"device offline", 1, -1003, -360}, // reaches the channel state only
    };
    uint32_t sid = 5301;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zep_link_t *l = client_link(sid);
        std::thread answer([&] {
            wait_until([&] { return tasks() == 1; }, 2000);
            recv(lc::msg(ZEP_LINK_CMD_TURN_S2A, sid, relay_record(sid, "DEV-8", c.flag), 7, c.status), server_);
        });
        uint32_t mode = 0;
        EXPECT_EQ(link_turn_request(core()->turn, l, "DEV-8", &mode, 1), c.result);
        answer.join();
        EXPECT_EQ(mode, 0u);
        EXPECT_EQ(tasks(), 0u);
        if (c.status == -1003) { EXPECT_EQ(zep_ld(l->chan_state), ZEP_CHAN_OFFLINE); }
        ++sid;
    }
}

TEST_F(ClientTurn, LoginOfAnUnknownPeerTypeSendsNothing) {
    zep_link_t *l = client_link(5401);
    ASSERT_NE(link_turn_task_get(core()->turn, l, "DEV-9"), nullptr);
    size_t before = fake_arq::sent().size();
    EXPECT_EQ(link_turn_login(core()->turn, l, 5, 1), -362);
    EXPECT_EQ(fake_arq::sent().size(), before);
    EXPECT_TRUE(log_.has("sid:5401 timeout:1"));
    EXPECT_EQ(tasks(), 1u); // only a client's login ends its task
}

} // namespace
