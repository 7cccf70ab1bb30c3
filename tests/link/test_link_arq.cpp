// The transport adapter against a recording stand-in of the ARQ library:
// creation, connect with its UDP/TCP order and retry rule, close and drop,
// send, the two callbacks turned into the link core's three, the alive
// interval, and the exact log lines of each.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/link/arq_recorder.h"
#include "tests/support/log_capture.h"
#include "zep/link/zep_link_arq.h"
#include "zep/util/zep_jitter.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"

namespace {

using zep_test::LogCapture;

// ---- upward calls seen by the "link core" ---------------------------------

struct Up {
    // Tells the three callbacks apart after the fact. They share one list, so a test can check the
    // order between kinds as well, such as a loss that goes up before an accept.
    std::string fn; // "recv", "accept", "event"
    zep_link_core_t *user = nullptr;
    // Stays null when the adapter found no item for the key, which the tests expect for a message
    // or a loss under an unknown key. A null here is a valid result and doesn't mean the field was
    // left unset.
    zep_larq_conn_t *conn = nullptr;
    // The bare pointer, kept for comparing addresses. The bytes behind it belong to the caller of
    // the callback, so a test may look through it only while its own buffer is alive.
    const void *data = nullptr;
    int32_t len = 0;
    zep_addr_t from{};
    int32_t type = 0;
};

// Guards g_up, because the upward calls run on whichever thread raises the transport callback. The
// threaded test raises events away from the main thread.
std::mutex g_up_mu;
std::vector<Up> g_up;

// Copies the sender address by value, so the record stays readable after the callback has
// returned. The dereference of from relies on the adapter passing an address with every message,
// even one whose IP version it doesn't know.
void up_recv(zep_link_core_t *user, zep_larq_conn_t *conn, const void *data, int32_t len, const zep_addr_t *from) {
    Up u;
    u.fn = "recv";
    u.user = user;
    u.conn = conn;
    u.data = data;
    u.len = len;
    u.from = *from;
    std::lock_guard<std::mutex> lk(g_up_mu);
    g_up.push_back(u);
}

void up_accept(zep_link_core_t *user, zep_larq_conn_t *conn) {
    Up u;
    u.fn = "accept";
    u.user = user;
    u.conn = conn;
    std::lock_guard<std::mutex> lk(g_up_mu);
    g_up.push_back(u);
}

void up_event(zep_link_core_t *user, zep_larq_conn_t *conn, int32_t type) {
    Up u;
    u.fn = "event";
    u.user = user;
    u.conn = conn;
    u.type = type;
    std::lock_guard<std::mutex> lk(g_up_mu);
    g_up.push_back(u);
}

// Hands out a copy made under the lock, so a test can index and iterate it while further callbacks
// append. Calls that arrive later don't show up in a copy already taken; call it again to see
// them.
std::vector<Up> ups() {
    std::lock_guard<std::mutex> lk(g_up_mu);
    return g_up;
}

// Positional, so the order must follow the fields of zep_larq_cbs_t: receive, accept, event. The
// adapter gets its address, and static storage keeps it valid for each adapter a test creates.
const zep_larq_cbs_t kCbs = {up_recv, up_accept, up_event};

uint32_t ip4(const char *dotted) { return ntohl(inet_addr(dotted)); }

// Builds an address record whose first four address bytes hold the host-order IPv4 value and whose
// other bytes are zero. The zero fill matters because several tests compare whole records with
// memcmp.
zep_addr_t dest(uint32_t udp, uint32_t tcp, uint32_t ssl = 0, const char *ip = "127.0.0.1") {
    zep_addr_t a{};
    a.family = ZEP_AF_INET;
    uint32_t v = ip4(ip);
    memcpy(a.addr, &v, sizeof v);
    a.udp_port = udp;
    a.tcp_port = tcp;
    a.ssl_port = ssl;
    return a;
}

// Builds what the ARQ library hands to a callback for an IPv4 peer. Fields not named here stay
// zero; a test that needs proto or reserved sets them afterwards.
zep_arq_cb_info_t info_v4(uint32_t key, const char *ip, uint16_t port) {
    zep_arq_cb_info_t i{};
    i.key = key;
    i.addr.version = 4;
    i.addr.address.ipv4 = ip4(ip);
    i.port = port;
    return i;
}

int g_core_dummy;
// An address that is unique but has no link core behind it. It is good for equality checks alone:
// anything that dereferenced it as a zep_link_core_t would read past a single int.
zep_link_core_t *const kUser = reinterpret_cast<zep_link_core_t *>(&g_core_dummy);

class ArqAdapter : public ::testing::Test {
  protected:
    // Clears the recorder and the list of upward calls first, since both are global and would
    // carry over from the previous test. The log capture is running before any test body creates
    // an adapter, so the version line written during creation is caught.
    void SetUp() override {
        arq_rec::reset();
        {
            std::lock_guard<std::mutex> lk(g_up_mu);
            g_up.clear();
        }
        log_ = std::make_unique<LogCapture>(LogCapture::through_file);
    }
    // The adapter goes first, while the recorder and the log capture are still in place, because
    // releasing it calls arq_release. A test that made no adapter, or already released it, leaves
    // larq_ null, and the release accepts that.
    void TearDown() override {
        link_arq_release(&larq_);
        log_.reset();
        arq_rec::reset();
    }
    // Stores the adapter in larq_ as well as returning it, so TearDown can release it. A second
    // call within one test would overwrite the pointer and leave the first adapter without an
    // owner.
    zep_larq_t *make(uint32_t role = ZEP_ROLE_CLIENT, int32_t alive = 0, uint32_t tcp_port = 6000) {
        zep_addr_t local = dest(tcp_port, tcp_port, 0, "0.0.0.0");
        larq_ = link_arq_create(role, &local, &kCbs, kUser, alive);
        return larq_;
    }
    // Fails every add_conn attempt with -100 - n (n counting from 0).
    static void fail_all() {
        // The counter is shared because the script outlives this function: the lambda holds a
        // reference to it, and copies of the lambda keep counting together. The codes run -100,
        // -101, -102 and so on, so each attempt can be recognised by its result.
        auto n = std::make_shared<std::atomic<int>>(0);
        arq_rec::script_add_conn([n](const arq_rec::Call &) { return -100 - n->fetch_add(1); });
    }
    // Plays an incoming connection through the callback and user pointer that the adapter itself
    // registered, then looks up the item. It expects the accept to succeed; use event() where a
    // refusal is wanted.
    zep_larq_conn_t *accept_key(uint32_t key) {
        zep_arq_cb_info_t i = info_v4(key, "127.0.0.9", 4000);
        EXPECT_EQ(0, arq_rec::event_cb()(1, &i, arq_rec::create_user()));
        return link_arq_find(larq_, key);
    }
    // Returns the callback's result unchecked, so it also serves tests where the adapter must
    // refuse. The peer address is the same for each key, which leaves the key as the one thing
    // that tells connections apart.
    int32_t event(uint16_t type, uint32_t key) {
        zep_arq_cb_info_t i = info_v4(key, "127.0.0.9", 4000);
        return arq_rec::event_cb()(type, &i, arq_rec::create_user());
    }

    std::unique_ptr<LogCapture> log_;
    zep_larq_t *larq_ = nullptr;
};

std::vector<std::string> fns() {
    std::vector<std::string> out;
    for (const auto &c : arq_rec::calls()) out.push_back(c.fn);
    return out;
}

// ---- creation and release ---------------------------------------------------

struct RoleCase {
    uint32_t role;
    uint8_t server;
    uint32_t mode;
    // True where the adapter must set the receive buffer size before it creates the instance.
    bool recvbuf;
};

class ArqCreateRole : public ArqAdapter, public ::testing::WithParamInterface<RoleCase> {};

// Pins the exact sequence of library calls as well as the arguments, so an additional call during
// creation fails the test even when its effect is harmless.
TEST_P(ArqCreateRole, ModeRecvbufAndCallOrder) {
    const RoleCase &rc = GetParam();
    ASSERT_NE(nullptr, make(rc.role, 0, 6123));
    EXPECT_EQ(rc.server, larq_->server);

    // The buffer size has to be set between the version query and arq_create. For a server role
    // the full list is arq_version, arq_set_recvbuf_size, arq_create; for a client role the middle
    // entry is absent.
    std::vector<std::string> want = {"arq_version"};
    if (rc.recvbuf) want.push_back("arq_set_recvbuf_size");
    want.push_back("arq_create");
    EXPECT_EQ(want, fns());
    if (rc.recvbuf) { EXPECT_EQ(10240u, arq_rec::calls_of("arq_set_recvbuf_size")[0].value); }

    auto cr = arq_rec::calls_of("arq_create")[0];
    EXPECT_EQ(rc.mode, cr.value);
    EXPECT_EQ(6123u, cr.port); // the TCP port of the local address record
    // Assigning to the library's own callback types first makes the compiler check the two
    // signatures. A changed parameter list stops the build here instead of showing up as a bad
    // call at run time.
    arq_recv_cb_t want_recv = link_arq_on_recv;
    arq_event_cb_t want_event = link_arq_on_event;
    EXPECT_EQ(want_recv, arq_rec::recv_cb());
    EXPECT_EQ(want_event, arq_rec::event_cb());
    EXPECT_EQ(static_cast<void *>(larq_), arq_rec::create_user());

    EXPECT_EQ(arq_rec::instance(), larq_->arq);
    EXPECT_EQ(kUser, larq_->user);
    EXPECT_EQ(20u, larq_->alive_interval);
    // The local address given at creation supplies the port and isn't stored: the adapter's own
    // record stays all zero until link_arq_get_local_addr fills it.
    zep_addr_t zero{};
    EXPECT_EQ(0, memcmp(&zero, &larq_->local, sizeof zero));
    EXPECT_EQ(0, zep_map_count(larq_->conns_map));
    EXPECT_EQ(1024, zep_map_capacity(larq_->conns_map));

    EXPECT_TRUE(log_->has("INFO", "arq_version:rec-1.0"));
    char line[64];
    snprintf(line, sizeof line, "arq:%p", static_cast<void *>(larq_->arq));
    EXPECT_TRUE(log_->has("INFO", line));
}

// Role 5 stands for a value with no named role. It has to come out like a client: server 0, mode 6
// and no receive buffer call.
INSTANTIATE_TEST_SUITE_P(Roles, ArqCreateRole,
                         ::testing::Values(RoleCase{ZEP_ROLE_DEVICE, 1, 7, true},
                                           RoleCase{ZEP_ROLE_CLIENT, 0, 6, false},
                                           RoleCase{ZEP_ROLE_LAN_DEVICE, 1, 7, true}, RoleCase{5, 0, 6, false}),
                         [](const ::testing::TestParamInfo<RoleCase> &i) {
                             return "role" + std::to_string(i.param.role) + (i.param.server ? "_server" : "_client");
                         });

// Each of the two required arguments is left out in turn. Two version lines for two calls show
// that neither attempt stopped before the version query, and the empty ERROR list shows that the
// refusal itself is silent.
TEST_F(ArqAdapter, CreateWithoutCallbacksOrUserFailsQuietlyAfterVersionLine) {
    zep_addr_t local = dest(6000, 6000);
    EXPECT_EQ(nullptr, link_arq_create(ZEP_ROLE_CLIENT, &local, nullptr, kUser, 0));
    EXPECT_EQ(nullptr, link_arq_create(ZEP_ROLE_CLIENT, &local, &kCbs, nullptr, 0));
    EXPECT_EQ(0u, arq_rec::count("arq_create"));
    // The version line comes before any check.
    EXPECT_EQ(2u, log_->count("INFO", "arq_version:rec-1.0"));
    EXPECT_TRUE(log_->messages("ERROR").empty());
}

TEST_F(ArqAdapter, CreateFailureOfTheInstanceReleasesEverything) {
    // Makes the recorder's arq_create fail, so the adapter has been partly built when it must be
    // undone. make() then stores null in larq_, which TearDown can release again.
    arq_rec::fail_create(true);
    EXPECT_EQ(nullptr, make(ZEP_ROLE_DEVICE));
    EXPECT_TRUE(log_->has("ERROR", "arq_create"));
    EXPECT_EQ(0u, arq_rec::count("arq_release")); // there is no instance to end
}

TEST_F(ArqAdapter, ReleaseEndsTheInstanceWithoutDeletingConnections) {
    ASSERT_NE(nullptr, make());
    // Saved beforehand because the release clears larq_, after which the instance pointer could no
    // longer be read for the comparison.
    arq_t *inst = larq_->arq;
    zep_addr_t d = dest(5000, 5001);
    // One outgoing and one accepted connection are held at release time, so the check on
    // arq_del_conn covers both kinds. Ending the instance is the single library call expected for
    // them.
    ASSERT_NE(nullptr, link_arq_connect_v3(larq_, 7, &d, 5, 0, nullptr));
    ASSERT_NE(nullptr, accept_key(8));
    link_arq_release(&larq_);
    EXPECT_EQ(nullptr, larq_);
    auto rel = arq_rec::calls_of("arq_release");
    ASSERT_EQ(1u, rel.size());
    EXPECT_EQ(inst, rel[0].arq);
    EXPECT_EQ(0u, arq_rec::count("arq_del_conn"));

    link_arq_release(&larq_); // NULL adapter
    link_arq_release(nullptr);
    EXPECT_EQ(1u, arq_rec::count("arq_release"));
}

// ---- connect ----------------------------------------------------------------

// The drawn dead-peer time-out goes to the connection's own key, around the
// adapter's three alive intervals (pinned draws here).
TEST_F(ArqAdapter, DeadPeerTimeOutIsDrawnAroundThreeAliveIntervals) {
    ASSERT_NE(nullptr, make());
    zep_addr_t d = dest(5000, 5001);
    zep_larq_conn_t *c = link_arq_connect_v3(larq_, 7, &d, 5, 0, nullptr);
    ASSERT_NE(nullptr, c);
    // The pinned draw is in thousandths. Three default intervals make 60000 ms, and -200 takes off
    // a fifth: 60000 - 12000 = 48000. With the interval at 10 s the base is 30000 ms, and +200
    // gives 36000.
    zep_jitter_pin(-200);
    EXPECT_EQ(48000u, link_arq_jitter_dead_peer(c));
    link_arq_set_alive_interval(larq_, 10);
    zep_jitter_pin(200);
    EXPECT_EQ(36000u, link_arq_jitter_dead_peer(c));
    // Lifts the pin before the first assertion that follows, so a failure further down can't leave
    // later tests with a fixed draw.
    zep_jitter_pin(ZEP_JITTER_UNPINNED);
    auto set = arq_rec::calls_of("arq_set_conn_timeout_of");
    ASSERT_EQ(2u, set.size());
    EXPECT_EQ(7u, set[0].key);
    EXPECT_EQ(48000u, set[0].value);
    EXPECT_EQ(36000u, set[1].value);
    // A null connection gives 0, which can't be confused with a drawn time-out, and there is no
    // key to set one for.
    EXPECT_EQ(0u, link_arq_jitter_dead_peer(nullptr));
}

TEST_F(ArqAdapter, UdpSuccessMakesNoTcpAttempt) {
    ASSERT_NE(nullptr, make());
    zep_addr_t d = dest(5000, 5001, 0, "127.1.2.3");
    // An arbitrary value no attempt returns. Finding it unchanged afterwards shows that a
    // successful connect leaves the caller's error variable alone, so callers must not read a code
    // from it without checking for a null result first.
    int32_t err = 12345;
    zep_larq_conn_t *c = link_arq_connect_v3(larq_, 7, &d, 99, 0, &err);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(12345, err);

    auto adds = arq_rec::calls_of("arq_add_conn_v3");
    ASSERT_EQ(1u, adds.size());
    EXPECT_EQ(larq_->arq, adds[0].arq);
    EXPECT_EQ(7u, adds[0].key);
    EXPECT_EQ(5000u, adds[0].port);
    EXPECT_EQ(0u, adds[0].proto);
    EXPECT_EQ(60u, adds[0].timeout); // the default 20 s alive interval, times 3
    EXPECT_EQ(nullptr, adds[0].reserved);
    // Version 4, the address in host order at 68, everything else zero.
    zep_arq_addr_t want{};
    // The whole structure is compared, so bytes left over from the stack in the unused part of the
    // address would fail the test even with a correct IPv4 value.
    want.version = 4;
    want.address.ipv4 = ip4("127.1.2.3");
    EXPECT_EQ(0, memcmp(&want, &adds[0].addr, sizeof want));
    EXPECT_EQ(0u, arq_rec::count("arq_del_conn"));
    EXPECT_EQ(0u, arq_rec::count("arq_add_conn"));

    EXPECT_EQ(1, zep_ld(c->connected));
    // A connection made from this side counts as in use at once. An accepted one starts at 0 and
    // needs link_arq_mark_used; the difference decides which items may be evicted when the map is
    // full.
    EXPECT_EQ(1, c->in_use);
    EXPECT_EQ(7u, c->key);
    EXPECT_EQ(larq_, c->larq);
    EXPECT_EQ(larq_->arq, c->arq);
    EXPECT_EQ(c, link_arq_find(larq_, 7));
    EXPECT_EQ(7u, link_arq_get_key(c));
    EXPECT_EQ(0, link_arq_is_tcp(c));

    char line[128];
    // The line shows both ports even though only the UDP one was tried. The final pair is map fill
    // and capacity, and this connection is already counted in it.
    snprintf(line, sizeof line, "AF_INET ah:%p key:7 addr[127.1.2.3:5000/5001] 1/1024",
             static_cast<void *>(larq_->arq));
    EXPECT_TRUE(log_->has("INFO", line));
    EXPECT_TRUE(log_->has_number("DEBUG", "link_arq_connect key:7 time:"));
    EXPECT_TRUE(log_->messages("ERROR").empty());
}

TEST_F(ArqAdapter, UdpFailureFallsBackToTcp) {
    ASSERT_NE(nullptr, make());
    // Chooses the result by protocol: 0 is UDP and gets -4, anything else is TCP and succeeds.
    // This forces the fallback without depending on the order of the calls.
    arq_rec::script_add_conn([](const arq_rec::Call &c) { return c.proto == 0 ? -4 : 0; });
    zep_addr_t d = dest(5000, 5001);
    int32_t err = 12345;
    zep_larq_conn_t *c = link_arq_connect_v3(larq_, 9, &d, 0, 0, &err);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, zep_ld(c->connected));
    EXPECT_EQ(1, link_arq_is_tcp(c)); // what carries it, for the link's type
    EXPECT_EQ(12345, err);            // a failed UDP attempt alone never writes it

    std::vector<std::string> seq = fns();
    // Guards the iterator arithmetic below, which would be undefined with fewer than three calls.
    // The creation calls come first in the list, hence the comparison of its last three entries.
    ASSERT_GE(seq.size(), 3u);
    // The failed UDP attempt must be deleted before the TCP one is added, since both use the same
    // key.
    EXPECT_EQ((std::vector<std::string>{"arq_add_conn_v3", "arq_del_conn", "arq_add_conn_v3"}),
              std::vector<std::string>(seq.end() - 3, seq.end()));
    auto adds = arq_rec::calls_of("arq_add_conn_v3");
    EXPECT_EQ(5000u, adds[0].port);
    EXPECT_EQ(0u, adds[0].proto);
    EXPECT_EQ(5001u, adds[1].port);
    EXPECT_EQ(1u, adds[1].proto);
    EXPECT_EQ(60u, adds[1].timeout);
    EXPECT_EQ(9u, arq_rec::calls_of("arq_del_conn")[0].key);
    EXPECT_TRUE(log_->has("ERROR", "add_udp failed:-4 key:9"));
    EXPECT_TRUE(log_->has("INFO", "arq_add_conn_v3 rt:0"));
}

// The UDP port is still a real one here. A destination with UDP port 0 is refused even when only
// TCP is asked for, as the refusal cases show.
TEST_F(ArqAdapter, TcpOnlyMakesNoUdpAttempt) {
    ASSERT_NE(nullptr, make());
    zep_addr_t d = dest(5000, 5001);
    ASSERT_NE(nullptr, link_arq_connect_v3(larq_, 3, &d, 0, 1, nullptr));
    auto adds = arq_rec::calls_of("arq_add_conn_v3");
    ASSERT_EQ(1u, adds.size());
    EXPECT_EQ(1u, adds[0].proto);
    EXPECT_EQ(5001u, adds[0].port);
}

struct RefuseCase {
    const char *name;
    zep_addr_t dst;
    // Passed to both connect forms. It doesn't relax the address check, so a case that sets it
    // expects the same refusal as one that doesn't.
    uint8_t tcp_only;
    const char *error; // nullptr: refused without a line
};

class ArqConnectRefused : public ArqAdapter, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(ArqConnectRefused, NoArqCall) {
    ASSERT_NE(nullptr, make());
    // Taken after make(), because creation makes calls of its own. Comparing totals catches a call
    // to any library function, not just the two that add connections.
    size_t before = arq_rec::calls().size();
    const RefuseCase &rc = GetParam();
    int32_t err = 777;
    EXPECT_EQ(nullptr, link_arq_connect_v3(larq_, 5, &rc.dst, 0, rc.tcp_only, &err));
    // Both forms run in the same test and must refuse alike, which is why a logged reason is
    // expected exactly twice.
    EXPECT_EQ(nullptr, link_arq_connect(larq_, 5, &rc.dst, 0, rc.tcp_only, &err));
    EXPECT_EQ(777, err);
    EXPECT_EQ(before, arq_rec::calls().size());
    EXPECT_EQ(nullptr, link_arq_find(larq_, 5));
    if (rc.error)
        EXPECT_EQ((std::vector<std::string>{rc.error, rc.error}), log_->messages("ERROR"));
    else
        EXPECT_TRUE(log_->messages("ERROR").empty());
}

// Changes nothing but the family. The address and both ports remain valid, so the family alone can
// be the reason for the refusal.
zep_addr_t v6_dest() {
    zep_addr_t a = dest(5000, 5001);
    a.family = ZEP_AF_INET6;
    return a;
}

// The udp0_named_port case uses a TCP port that would otherwise earn retries. The refusal has to
// come before the retry loop, so no attempt is made and no pause is spent.
INSTANTIATE_TEST_SUITE_P(Destinations, ArqConnectRefused,
                         ::testing::Values(RefuseCase{"ipv6", v6_dest(), 0, "don't support server's ipv6 yet!"},
                                           RefuseCase{"udp0", dest(0, 5001), 0, "invalid addr"},
                                           RefuseCase{"udp0_tcp_only", dest(0, 5001), 1, "invalid addr"},
                                           RefuseCase{"udp0_named_port", dest(0, 19999), 1, "invalid addr"},
                                           RefuseCase{"ip0", dest(5000, 5001, 0, "0.0.0.0"), 0, "invalid addr"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Missing arguments are a quiet refusal, unlike a bad destination, which leaves an ERROR line. The
// result is null in both cases, so a caller can't tell them apart by it.
TEST_F(ArqAdapter, ConnectNullArgumentsAreRefusedSilently) {
    ASSERT_NE(nullptr, make());
    zep_addr_t d = dest(5000, 5001);
    size_t before = arq_rec::calls().size();
    EXPECT_EQ(nullptr, link_arq_connect_v3(nullptr, 1, &d, 0, 0, nullptr));
    EXPECT_EQ(nullptr, link_arq_connect_v3(larq_, 1, nullptr, 0, 0, nullptr));
    EXPECT_EQ(nullptr, link_arq_connect(nullptr, 1, &d, 0, 0, nullptr));
    EXPECT_EQ(nullptr, link_arq_connect(larq_, 1, nullptr, 0, 0, nullptr));
    EXPECT_EQ(before, arq_rec::calls().size());
    EXPECT_TRUE(log_->messages("ERROR").empty());
}

// Holding a key is what counts, not being connected. A connect under a held key doesn't revive a
// lost item, so the caller has to close or drop it before the same key can be dialled again.
TEST_F(ArqAdapter, ConnectForAHeldKeyReturnsThatItemUntouched) {
    ASSERT_NE(nullptr, make());
    zep_addr_t d = dest(5000, 5001);
    zep_larq_conn_t *c = link_arq_connect_v3(larq_, 7, &d, 0, 0, nullptr);
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(0, event(2, 7)); // lost: held but no longer connected
    ASSERT_EQ(0, zep_ld(c->connected));

    // Calls and log lines are both saved, so the two connects below must leave no trace at all.
    // They also pass another destination and ask for TCP, and neither may have any influence on
    // the held item.
    size_t calls = arq_rec::calls().size();
    std::vector<std::string> log = log_->file_lines();
    zep_addr_t other = dest(6000, 6001, 0, "127.0.0.5");
    EXPECT_EQ(c, link_arq_connect_v3(larq_, 7, &other, 0, 0, nullptr));
    EXPECT_EQ(c, link_arq_connect(larq_, 7, &other, 0, 1, nullptr));
    EXPECT_EQ(0, zep_ld(c->connected));
    EXPECT_EQ(calls, arq_rec::calls().size());
    EXPECT_EQ(log, log_->file_lines());

    // An accepted connection is held the same way.
    zep_larq_conn_t *a = accept_key(8);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, link_arq_connect_v3(larq_, 8, &d, 0, 0, nullptr));
}

// The one test that sits through the real pauses (100 + 200 + 300 ms).
TEST_F(ArqAdapter, NamedPortRetriesFourTimesWithGrowingPauses) {
    ASSERT_NE(nullptr, make());
    fail_all();
    // TCP port 19999 is one of those that earn retries. The ordinary 5001 used elsewhere would
    // give up after one round.
    zep_addr_t d = dest(5000, 19999);
    int32_t err = 0;
    uint64_t t0 = zep_mtimer_now();
    EXPECT_EQ(nullptr, link_arq_connect_v3(larq_, 11, &d, 0, 0, &err));
    uint64_t took = zep_mtimer_now() - t0;

    auto adds = arq_rec::calls_of("arq_add_conn_v3");
    // Four rounds of two attempts. Even indexes are UDP and odd ones TCP, so adds[5] is the TCP
    // try of the third round.
    ASSERT_EQ(8u, adds.size()); // each round: UDP, then TCP
    for (size_t i = 0; i < adds.size(); ++i) {
        EXPECT_EQ(i % 2 == 0 ? 0u : 1u, adds[i].proto) << i;
        EXPECT_EQ(i % 2 == 0 ? 5000u : 19999u, adds[i].port) << i;
        EXPECT_EQ(11u, adds[i].key);
    }
    // The failures count up from -100 across both protocols. The eighth attempt has n = 7, which
    // gives -107; the UDP code before it, -106, must not be the one reported.
    EXPECT_EQ(-107, err); // the last TCP attempt's code
    EXPECT_EQ(8u, arq_rec::count("arq_del_conn"));
    for (int r = 1; r <= 3; ++r) {
        // From the failed TCP try of round r-1 to the UDP try of round r.
        uint64_t gap = adds[2 * r].at_ms - adds[2 * r - 1].at_ms;
        EXPECT_GE(gap, 100u * r) << "pause before round " << r;
        EXPECT_LT(gap, 100u * r + 250u) << "pause before round " << r;
    }
    // The three pauses add up to 600 ms. The fourth round is the last, so nothing is gained by
    // waiting after it.
    EXPECT_GE(took, 600u);

    EXPECT_EQ(nullptr, link_arq_find(larq_, 11));
    EXPECT_EQ(0, zep_map_count(larq_->conns_map));
    // Round n gives -100 - 2n for UDP and -101 - 2n for TCP, so n = 3 looks for -106 and -107. The
    // two spaces before "key" in the TCP line are part of the exact text.
    for (int n = 0; n < 4; ++n) {
        EXPECT_TRUE(log_->has("ERROR", "add_udp failed:" + std::to_string(-100 - 2 * n) + " key:11"));
        EXPECT_TRUE(log_->has("ERROR", "add_tcp failed:" + std::to_string(-101 - 2 * n) + "  key:11"));
        EXPECT_TRUE(log_->has("INFO", "arq_add_conn_v3 rt:" + std::to_string(-101 - 2 * n)));
    }
    // One timing line covers the whole call with its retries and pauses, not one per round.
    EXPECT_EQ(1u, log_->count_prefix("DEBUG", "link_arq_connect key:11 time:"));
}

struct RetryCase {
    const char *name;
    // True runs link_arq_connect_v3, false the older link_arq_connect. They differ in which ports
    // earn retries and in whether they pause.
    bool v3;
    uint32_t tcp_port;
    uint32_t ssl_port;
    // Counts from the first attempt, so 3 means the fourth one succeeds. With 99 the attempts run
    // out first, whatever the rule allows.
    int fail_tcp; // TCP attempts that fail before one succeeds (99: all)
    size_t tcp_attempts;
    bool connected;
};

class ArqRetryRule : public ArqAdapter, public ::testing::WithParamInterface<RetryCase> {};

// TCP-only, so every add_conn call is a TCP attempt. A retry that succeeds
// costs one 100-ms pause in the version-3 form; the older form never pauses.
TEST_P(ArqRetryRule, AttemptsAndResult) {
    const RetryCase &rc = GetParam();
    ASSERT_NE(nullptr, make());
    auto n = std::make_shared<std::atomic<int>>(0);
    int fail = rc.fail_tcp;
    // Attempt i fails with -20 - i while i is below the limit, so three failures return -20, -21
    // and -22.
    arq_rec::script_add_conn([n, fail](const arq_rec::Call &) {
        int i = n->fetch_add(1);
        return i < fail ? -20 - i : 0;
    });
    zep_addr_t d = dest(5000, rc.tcp_port, rc.ssl_port);
    int32_t err = 1;
    uint64_t t0 = zep_mtimer_now();
    zep_larq_conn_t *c =
        rc.v3 ? link_arq_connect_v3(larq_, 21, &d, 0, 1, &err) : link_arq_connect(larq_, 21, &d, 0, 1, &err);
    uint64_t took = zep_mtimer_now() - t0;

    const char *fn = rc.v3 ? "arq_add_conn_v3" : "arq_add_conn";
    const char *other = rc.v3 ? "arq_add_conn" : "arq_add_conn_v3";
    EXPECT_EQ(rc.tcp_attempts, arq_rec::count(fn));
    EXPECT_EQ(0u, arq_rec::count(other));
    for (const auto &a : arq_rec::calls_of(fn)) EXPECT_EQ(1u, a.proto);
    // The number of attempts that really failed: min(3, 4) = 3 when the last try succeeds, and
    // min(99, 4) = 4 when none does. Each failure must be matched by one arq_del_conn.
    size_t failed = std::min<size_t>(rc.fail_tcp, rc.tcp_attempts);
    EXPECT_EQ(failed, arq_rec::count("arq_del_conn"));
    // Expects the code of the last failure: four failures give -20 - 4 + 1 = -23. After three
    // failures and a success it is -22, so a connect that worked on a retry still leaves an error
    // code behind. With no failure the initial 1 stays.
    EXPECT_EQ(failed > 0 ? -20 - static_cast<int>(failed) + 1 : 1, err);
    if (rc.connected) {
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(1, zep_ld(c->connected));
        EXPECT_EQ(c, link_arq_find(larq_, 21));
    } else {
        EXPECT_EQ(nullptr, c);
        EXPECT_EQ(nullptr, link_arq_find(larq_, 21));
    }
    // A failed connect must give its map entry back, otherwise repeated failures would fill the
    // table.
    EXPECT_EQ(rc.connected ? 1 : 0, zep_map_count(larq_->conns_map));
    // The limit lies below the shortest pause of 100 ms, so even a single pause would be noticed.
    if (!rc.v3) { EXPECT_LT(took, 90u) << "the older connect does not pause"; }
    if (rc.v3 && failed == 1 && rc.connected) { EXPECT_GE(took, 100u); }
    EXPECT_EQ(rc.tcp_attempts, log_->count_prefix("INFO", rc.v3 ? "arq_add_conn_v3 rt:" : "arq_add_conn by addr rt:"));
    EXPECT_EQ(rc.tcp_attempts, log_->count_prefix("INFO", "AF_INET ah:"));
}

// SSL port 19001 earns a retry in the version-3 form, while the older one gives up after a single
// attempt. TCP port 9000 is retried by both. The version-3 cases here fail at most once before
// success, which keeps the suite from sitting through the longer pauses.
INSTANTIATE_TEST_SUITE_P(Ports, ArqRetryRule,
                         ::testing::Values(RetryCase{"v3_port80_fails_once", true, 80, 0, 99, 1, false},
                                           RetryCase{"v3_port9000_second_try", true, 9000, 0, 1, 2, true},
                                           RetryCase{"v3_ssl19001_second_try", true, 7000, 19001, 1, 2, true},
                                           RetryCase{"v3_first_try_ok", true, 19999, 0, 0, 1, true},
                                           RetryCase{"plain_port80_fails_once", false, 80, 0, 99, 1, false},
                                           RetryCase{"plain_ssl19001_not_named", false, 7000, 19001, 99, 1, false},
                                           RetryCase{"plain_port19999_four_no_pause", false, 19999, 0, 99, 4, false},
                                           RetryCase{"plain_port9000_four_no_pause", false, 9000, 0, 99, 4, false},
                                           RetryCase{"plain_port9000_last_try", false, 9000, 0, 3, 4, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ArqAdapter, OlderConnectTriesUdpThenTcpWithItsOwnLine) {
    ASSERT_NE(nullptr, make());
    // The UDP failure code differs from the one used for the version-3 form, so the expected log
    // line can come only from this attempt.
    arq_rec::script_add_conn([](const arq_rec::Call &c) { return c.proto == 0 ? -3 : 0; });
    zep_addr_t d = dest(5000, 5001);
    zep_larq_conn_t *c = link_arq_connect(larq_, 4, &d, 0, 0, nullptr);
    ASSERT_NE(nullptr, c);
    auto adds = arq_rec::calls_of("arq_add_conn");
    ASSERT_EQ(2u, adds.size());
    EXPECT_EQ(0u, adds[0].proto);
    EXPECT_EQ(5000u, adds[0].port);
    EXPECT_EQ(1u, adds[1].proto);
    EXPECT_EQ(5001u, adds[1].port);
    // The older library call takes no reserved argument, and the recorder notes its absence
    // separately from a null one.
    EXPECT_FALSE(adds[0].has_reserved);
    EXPECT_TRUE(log_->has("ERROR", "add_udp failed:-3 key:4"));
    EXPECT_TRUE(log_->has("INFO", "arq_add_conn by addr rt:0"));
    EXPECT_TRUE(log_->has_number("DEBUG", "link_arq_connect key:4 time:"));
}

TEST_F(ArqAdapter, ConnectCopiesTheAdapterLocalAddress) {
    ASSERT_NE(nullptr, make());
    zep_addr_t local{};
    // Fills the adapter's own record along with the caller's. Without this step both sides of the
    // final comparison could be zero, and a connect that copied nothing would pass.
    ASSERT_EQ(0, link_arq_get_local_addr(larq_, &local));
    EXPECT_EQ(ZEP_AF_INET, local.family);
    zep_addr_t d = dest(5000, 5001);
    zep_larq_conn_t *c = link_arq_connect_v3(larq_, 4, &d, 0, 0, nullptr);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, memcmp(&larq_->local, &c->local, sizeof local));
}

TEST_F(ArqAdapter, FullMapRefusesConnectAndAccept) {
    ASSERT_NE(nullptr, make(ZEP_ROLE_DEVICE));
    // Every item carries a link: none makes way.
    for (uint32_t k = 1; k <= ZEP_LARQ_CONN_MAX; ++k) {
        ASSERT_EQ(0, event(1, k)) << k;
        link_arq_mark_used(link_arq_find(larq_, k));
    }
    ASSERT_EQ(1024, zep_map_count(larq_->conns_map));
    size_t accepts = ups().size();

    zep_addr_t d = dest(5000, 5001);
    // The connect has to notice the full map before it touches the library. An attempt made first
    // would create a connection with no item to carry it.
    size_t before = arq_rec::calls().size();
    EXPECT_EQ(nullptr, link_arq_connect_v3(larq_, 5000, &d, 0, 0, nullptr));
    EXPECT_EQ(before, arq_rec::calls().size());
    EXPECT_TRUE(log_->has("ERROR", "conns_map is full"));

    EXPECT_EQ(-1, event(1, 5001));
    EXPECT_EQ(accepts, ups().size()); // no on_accept
    EXPECT_EQ(nullptr, link_arq_find(larq_, 5001));
    EXPECT_TRUE(log_->has("ERROR", "map:Arq  error is full: 1024/1024"));
    // The peer keeps no connection that the link core cannot see.
    auto dels = arq_rec::calls_of("arq_del_conn");
    ASSERT_FALSE(dels.empty());
    EXPECT_EQ(5001u, dels.back().key);

    // Its messages still reach the link core, without an item.
    zep_arq_cb_info_t i = info_v4(5001, "127.0.0.9", 4000);
    uint8_t msg[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, arq_rec::recv_cb()(msg, 4, &i, arq_rec::create_user()));
    ASSERT_EQ(accepts + 1, ups().size());
    // The link core must therefore cope with a null connection in its receive callback.
    EXPECT_EQ(nullptr, ups().back().conn);
}

// Peers' connections that carry no link: with the table full the oldest
// makes way for a newcomer (ended in the transport, told up as a loss so
// that the link core lets go of it), and none waits past its time.
TEST_F(ArqAdapter, UnusedAcceptedConnectionsMakeWay) {
    // The counterpart to the full map with links on every item: here a single item is marked, and
    // eviction has to step over it.
    ASSERT_NE(nullptr, make(ZEP_ROLE_DEVICE));
    for (uint32_t k = 1; k <= ZEP_LARQ_CONN_MAX; ++k) ASSERT_EQ(0, event(1, k)) << k;
    link_arq_mark_used(link_arq_find(larq_, 1)); // carries a link: stays
    // Key 1 is older but marked, so key 2 is the expected victim. The pointer is taken now because
    // the key is no longer a way to find the item once it has been evicted.
    zep_larq_conn_t *oldest_unused = link_arq_find(larq_, 2);
    size_t before = ups().size();
    event(1, 5001);
    auto dels = arq_rec::calls_of("arq_del_conn");
    ASSERT_FALSE(dels.empty());
    EXPECT_EQ(2u, dels.front().key);
    auto u = ups();
    ASSERT_GT(u.size(), before);
    // The first upward call after the newcomer must be the loss of the evicted item, with the
    // pointer the link core already knows. That gives it the chance to let go of the item.
    EXPECT_EQ("event", u[before].fn);
    EXPECT_EQ(oldest_unused, u[before].conn);
    EXPECT_EQ(12, u[before].type);
}

// ---- alive interval -----------------------------------------------------------

struct AliveCase {
    int32_t at_create;
    // Seconds. The connect time-out is three times this, so 45 asks for 135.
    uint32_t want;
};

class ArqAliveAtCreate : public ArqAdapter, public ::testing::WithParamInterface<AliveCase> {};

TEST_P(ArqAliveAtCreate, ConnectTimeoutIsThreeIntervals) {
    ASSERT_NE(nullptr, make(ZEP_ROLE_CLIENT, GetParam().at_create));
    EXPECT_EQ(GetParam().want, larq_->alive_interval);
    zep_addr_t d = dest(5000, 5001);
    ASSERT_NE(nullptr, link_arq_connect_v3(larq_, 2, &d, 0, 0, nullptr));
    EXPECT_EQ(GetParam().want * 3, arq_rec::calls_of("arq_add_conn_v3")[0].timeout);
}

// Zero and negative values fall back to 20, and INT32_MIN covers the far end of the range. The
// value 1 shows that there is no higher minimum.
INSTANTIATE_TEST_SUITE_P(Values, ArqAliveAtCreate,
                         ::testing::Values(AliveCase{0, 20}, AliveCase{-5, 20}, AliveCase{INT32_MIN, 20},
                                           AliveCase{1, 1}, AliveCase{45, 45}),
                         [](const ::testing::TestParamInfo<AliveCase> &i) {
                             // Widened to 64 bits because negating INT32_MIN overflows an int32_t.
                             // The word "minus" replaces the sign, which a test name can't
                             // contain.
                             int64_t v = i.param.at_create;
                             return (v < 0 ? "minus" + std::to_string(-v) : std::to_string(v)) + "_gives_" +
                                    std::to_string(i.param.want);
                         });

TEST_F(ArqAdapter, SetAliveIntervalActsOnTheInstanceAndLaterConnects) {
    ASSERT_NE(nullptr, make());
    // Capturing starts just before the call and ends right after it, so the search below sees
    // little besides this one line.
    testing::internal::CaptureStdout();
    link_arq_set_alive_interval(larq_, 200);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("larq->alive_interval 200\n"));

    auto t = arq_rec::calls_of("arq_set_conn_timeout");
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ(larq_->arq, t[0].arq);
    // The instance call takes milliseconds, 200 * 3 * 1000 = 600000, whereas the time-out passed
    // to a connect is in seconds and comes out as 600 for the same interval.
    EXPECT_EQ(600000u, t[0].value);
    // Standard output only, not the log.
    EXPECT_FALSE(log_->has("alive_interval"));

    zep_addr_t d = dest(5000, 5001);
    ASSERT_NE(nullptr, link_arq_connect_v3(larq_, 2, &d, 0, 0, nullptr));
    EXPECT_EQ(600u, arq_rec::calls_of("arq_add_conn_v3")[0].timeout);
}

// ---- close and drop ---------------------------------------------------------

TEST_F(ArqAdapter, CloseDeletesTheConnectionAndFreesTheKey) {
    ASSERT_NE(nullptr, make());
    zep_addr_t d = dest(5000, 5001);
    zep_larq_conn_t *c = link_arq_connect_v3(larq_, 7, &d, 0, 0, nullptr);
    ASSERT_NE(nullptr, c);
    // A second pointer to the item, because the close sets c to null. Reading through it
    // afterwards works since the item's memory stays valid after the item has been freed.
    zep_larq_conn_t *slot = c;
    EXPECT_EQ(0, link_arq_close(&c));
    EXPECT_EQ(nullptr, c);
    auto del = arq_rec::calls_of("arq_del_conn");
    ASSERT_EQ(1u, del.size());
    EXPECT_EQ(7u, del[0].key);
    EXPECT_EQ(larq_->arq, del[0].arq);
    EXPECT_TRUE(log_->has("DEBUG", "link_arq_close key:7"));
    EXPECT_EQ(nullptr, link_arq_find(larq_, 7));
    // The freed item reads as not connected and not in use.
    EXPECT_EQ(0, zep_ld(slot->connected));
    EXPECT_EQ(0, slot->in_use);
    // Key 0 marks an item without an owner. The lookup and the accept event refuse that key for
    // the same reason.
    EXPECT_EQ(0u, slot->key);

    // The key is free again: a new connect makes a new attempt.
    size_t adds = arq_rec::count("arq_add_conn_v3");
    ASSERT_NE(nullptr, link_arq_connect_v3(larq_, 7, &d, 0, 0, nullptr));
    EXPECT_EQ(adds + 1, arq_rec::count("arq_add_conn_v3"));
}

// Meant for a connection the transport has already given up. The log line is the same as for a
// close, so the log alone doesn't tell the two apart.
TEST_F(ArqAdapter, DropForgetsTheItemWithoutDeletingTheConnection) {
    ASSERT_NE(nullptr, make(ZEP_ROLE_DEVICE));
    zep_larq_conn_t *c = accept_key(33);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, link_arq_drop(&c));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(0u, arq_rec::count("arq_del_conn"));
    EXPECT_TRUE(log_->has("DEBUG", "link_arq_close key:33"));
    EXPECT_EQ(nullptr, link_arq_find(larq_, 33));
}

TEST_F(ArqAdapter, CloseAndDropOfNothing) {
    ASSERT_NE(nullptr, make());
    // Both functions share one signature, so the same checks run on each. The items below are
    // built by hand and don't belong to the map.
    for (auto fn : {link_arq_close, link_arq_drop}) {
        EXPECT_EQ(-1, fn(nullptr));
        zep_larq_conn_t *none = nullptr;
        EXPECT_EQ(-1, fn(&none));

        // Key 0, or no adapter: nothing happens and the pointer stays.
        zep_larq_conn_t keyless{};
        keyless.larq = larq_;
        zep_larq_conn_t *p = &keyless;
        // Returns 0 although nothing was released, and the caller's pointer isn't cleared. Only a
        // real close or drop sets it to null, so the return value alone doesn't show that an item
        // was freed.
        EXPECT_EQ(0, fn(&p));
        EXPECT_EQ(&keyless, p);
        zep_larq_conn_t orphan{};
        orphan.key = 5;
        p = &orphan;
        EXPECT_EQ(0, fn(&p));
        EXPECT_EQ(&orphan, p);
    }
    EXPECT_EQ(0u, arq_rec::count("arq_del_conn"));
    EXPECT_FALSE(log_->has("link_arq_close"));
}

// ---- send ---------------------------------------------------------------------

struct PrioCase {
    uint32_t prior;
    const char *fn;
};

class ArqSendPriority : public ArqAdapter, public ::testing::WithParamInterface<PrioCase> {};

TEST_P(ArqSendPriority, ChoosesTheCallAndPassesTheBufferThrough) {
    ASSERT_NE(nullptr, make());
    zep_addr_t d = dest(5000, 5001);
    zep_larq_conn_t *c = link_arq_connect_v3(larq_, 12, &d, 0, 0, nullptr);
    ASSERT_NE(nullptr, c);
    // Answers one less than the length asked for. Getting 47 back for 48 bytes shows that the
    // library's result is passed on rather than the requested length.
    arq_rec::script_send([](const arq_rec::Call &s) { return static_cast<int32_t>(s.len) - 1; });
    uint8_t buf[48] = {0};
    EXPECT_EQ(47, link_arq_send(c, buf, sizeof buf, GetParam().prior));
    auto sends = arq_rec::calls_of(GetParam().fn);
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ(larq_->arq, sends[0].arq);
    EXPECT_EQ(12u, sends[0].key);
    EXPECT_EQ(static_cast<const void *>(buf), sends[0].data); // no copy
    EXPECT_EQ(48u, sends[0].len);
    if (strcmp(GetParam().fn, "arq_send") == 0) { EXPECT_EQ(1u, sends[0].flags); }
    // Adds up both send calls, so a message handed to the library twice, once by each route, would
    // be caught.
    EXPECT_EQ(1u, arq_rec::count("arq_send") + arq_rec::count("arq_send_priority"));
    EXPECT_TRUE(log_->messages("ERROR").empty());
}

// Only the value 1 picks the priority call. The 2 is there to show that a non-zero value isn't
// enough.
INSTANTIATE_TEST_SUITE_P(Priorities, ArqSendPriority,
                         ::testing::Values(PrioCase{1, "arq_send_priority"}, PrioCase{0, "arq_send"},
                                           PrioCase{2, "arq_send"}),
                         [](const ::testing::TestParamInfo<PrioCase> &i) {
                             return "prior" + std::to_string(i.param.prior) + "_" + i.param.fn;
                         });

TEST_F(ArqAdapter, SendFailuresAreReturnedAndLogged) {
    ASSERT_NE(nullptr, make());
    zep_addr_t d = dest(5000, 5001);
    zep_larq_conn_t *c = link_arq_connect_v3(larq_, 12, &d, 0, 0, nullptr);
    ASSERT_NE(nullptr, c);
    uint8_t buf[10] = {0};

    // Bad arguments give the same -1 as a send on a lost connection, but without a log line.
    EXPECT_EQ(-1, link_arq_send(nullptr, buf, 10, 0));
    EXPECT_EQ(-1, link_arq_send(c, nullptr, 10, 0));
    EXPECT_TRUE(log_->messages("ERROR").empty());

    arq_rec::script_send([](const arq_rec::Call &) { return -10; });
    EXPECT_EQ(-10, link_arq_send(c, buf, 10, 1));
    // The line says arq_send even though priority 1 went through arq_send_priority.
    EXPECT_TRUE(log_->has_number("ERROR", "arq_send key:12 ttl:", " datalen:10 rt:-10"));

    // Lost: not connected, nothing reaches the ARQ library, and it is logged.
    ASSERT_EQ(0, event(3, 12));
    size_t sends = arq_rec::count("arq_send") + arq_rec::count("arq_send_priority");
    // The length 7 sets this line apart from the earlier one with datalen:10, so the check can't
    // be met by the old entry. The item is still held, and its cleared connected flag is what
    // stops the send.
    EXPECT_EQ(-1, link_arq_send(c, buf, 7, 0));
    EXPECT_EQ(sends, arq_rec::count("arq_send") + arq_rec::count("arq_send_priority"));
    EXPECT_TRUE(log_->has_number("ERROR", "arq_send key:12 ttl:", " datalen:7 rt:-1"));
}

// ---- lookups ------------------------------------------------------------------

TEST_F(ArqAdapter, FindKeyAndSocket) {
    ASSERT_NE(nullptr, make());
    EXPECT_EQ(nullptr, link_arq_find(nullptr, 1));
    EXPECT_EQ(nullptr, link_arq_find(larq_, 1));
    // Key 0 is a lookup that finds nothing, not a match on some unused item.
    EXPECT_EQ(nullptr, link_arq_find(larq_, 0));
    EXPECT_EQ(0u, link_arq_get_key(nullptr));
    EXPECT_EQ(-1, link_arq_get_sockfd(nullptr));
    // For a null connection the -1 comes from the adapter itself, with no question put to the
    // library.
    EXPECT_EQ(0u, arq_rec::count("arq_get_sockfd"));

    zep_addr_t d = dest(5000, 5001);
    zep_larq_conn_t *c = link_arq_connect_v3(larq_, 77, &d, 0, 0, nullptr);
    ASSERT_NE(nullptr, c);
    arq_rec::sockfd_result(31);
    EXPECT_EQ(31, link_arq_get_sockfd(c));
    auto s = arq_rec::calls_of("arq_get_sockfd");
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(77u, s[0].key);
    EXPECT_EQ(larq_->arq, s[0].arq);
}

TEST_F(ArqAdapter, SendtoSendsNothingAndGetLocalAddr) {
    ASSERT_NE(nullptr, make());
    uint8_t buf[4] = {0};
    zep_addr_t d = dest(5000, 5001);
    zep_addr_t no_udp = dest(0, 5001);
    size_t before = arq_rec::calls().size();
    EXPECT_EQ(-1, link_arq_sendto(nullptr, buf, 4, &d));
    // Even a good destination gives -1, and silently. The record without a UDP port comes after
    // it, so the single ERROR line can be tied to that call.
    EXPECT_EQ(-1, link_arq_sendto(larq_, buf, 4, &d));
    EXPECT_TRUE(log_->messages("ERROR").empty());
    EXPECT_EQ(-1, link_arq_sendto(larq_, buf, 4, &no_udp));
    EXPECT_EQ((std::vector<std::string>{"invalid port"}), log_->messages("ERROR"));
    EXPECT_EQ(before, arq_rec::calls().size());

    zep_addr_t out;
    // Filled with a pattern so that the comparison below fails on any byte the adapter leaves
    // unwritten.
    memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(-1, link_arq_get_local_addr(nullptr, &out));
    EXPECT_EQ(-1, link_arq_get_local_addr(larq_, nullptr));
    EXPECT_EQ(0, link_arq_get_local_addr(larq_, &out));
    zep_addr_t want{};
    // The family is the only field set. The port 6000 that make() passed at creation doesn't
    // appear here.
    want.family = ZEP_AF_INET;
    EXPECT_EQ(0, memcmp(&want, &out, sizeof want));
    EXPECT_EQ(0, memcmp(&want, &larq_->local, sizeof want));
}

// ---- receive callback -----------------------------------------------------------

TEST_F(ArqAdapter, ReceivedMessageReachesOnRecvWithTheSender) {
    ASSERT_NE(nullptr, make(ZEP_ROLE_DEVICE));
    zep_larq_conn_t *c = accept_key(40);
    ASSERT_NE(nullptr, c);
    uint8_t msg[36] = {0xAA};

    zep_arq_cb_info_t i = info_v4(40, "127.0.0.2", 34567);
    EXPECT_EQ(0, arq_rec::recv_cb()(msg, sizeof msg, &i, arq_rec::create_user()));
    i.key = 41; // nobody holds it
    EXPECT_EQ(0, arq_rec::recv_cb()(msg, 1, &i, arq_rec::create_user()));

    auto u = ups();
    ASSERT_EQ(3u, u.size()); // accept, then two messages
    EXPECT_EQ("recv", u[1].fn);
    EXPECT_EQ(kUser, u[1].user);
    EXPECT_EQ(c, u[1].conn);
    EXPECT_EQ(static_cast<const void *>(msg), u[1].data);
    EXPECT_EQ(36, u[1].len);
    zep_addr_t want{};
    want.family = ZEP_AF_INET;
    uint32_t v = ip4("127.0.0.2");
    memcpy(want.addr, &v, sizeof v);
    // The single port of the callback goes to tcp_port, and udp_port stays 0 whatever protocol
    // carried the message.
    want.tcp_port = 34567;
    EXPECT_EQ(0, memcmp(&want, &u[1].from, sizeof want));
    // A message under a key without an item isn't dropped: it goes up with a null connection and
    // its length intact.
    EXPECT_EQ(nullptr, u[2].conn);
    EXPECT_EQ(1, u[2].len);
}

TEST_F(ArqAdapter, ReceivedSenderOfOtherVersions) {
    ASSERT_NE(nullptr, make(ZEP_ROLE_DEVICE));
    uint8_t msg[4] = {0};
    zep_arq_cb_info_t i{};
    i.key = 50;
    i.addr.version = 6;
    // Sixteen different bytes, 0x20 to 0x2F, so a shifted, shortened or reordered copy would show.
    for (int b = 0; b < 16; ++b) i.addr.address.ipv6[b] = static_cast<uint8_t>(0x20 + b);
    i.port = 9;
    EXPECT_EQ(0, link_arq_on_recv(msg, 4, &i, larq_));
    i.addr.version = 5; // neither
    EXPECT_EQ(0, link_arq_on_recv(msg, 4, &i, larq_));

    auto u = ups();
    ASSERT_EQ(2u, u.size());
    EXPECT_EQ(ZEP_AF_INET6, u[0].from.family);
    EXPECT_EQ(0, memcmp(i.addr.address.ipv6, u[0].from.addr, 16));
    EXPECT_EQ(9u, u[0].from.tcp_port);
    EXPECT_EQ(0u, u[0].from.udp_port);
    // For an unknown version the family and address stay zero, but the message still goes up and
    // the port is kept.
    zep_addr_t want{};
    want.tcp_port = 9;
    EXPECT_EQ(0, memcmp(&want, &u[1].from, sizeof want));
}

TEST_F(ArqAdapter, EmptyMessageOrNoInformationPassesNothingUp) {
    ASSERT_NE(nullptr, make(ZEP_ROLE_DEVICE));
    uint8_t msg[4] = {0};
    zep_arq_cb_info_t i = info_v4(40, "127.0.0.2", 1);
    // A length of zero or less is refused before anything goes up, so the receive callback can
    // count on a positive length.
    EXPECT_EQ(-1, link_arq_on_recv(msg, 0, &i, larq_));
    EXPECT_EQ(-1, link_arq_on_recv(msg, -3, &i, larq_));
    EXPECT_EQ(-1, link_arq_on_recv(msg, 4, nullptr, larq_));
    EXPECT_TRUE(ups().empty());
}

// ---- event callback ---------------------------------------------------------------

TEST_F(ArqAdapter, AcceptGivesAnIncomingConnectionAnItem) {
    ASSERT_NE(nullptr, make(ZEP_ROLE_DEVICE));
    EXPECT_EQ(0, event(1, 60));
    zep_larq_conn_t *c = link_arq_find(larq_, 60);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, zep_ld(c->connected));
    // Not in use until a link is attached to it. While this is 0 the item may be evicted to make
    // room for another peer.
    EXPECT_EQ(0, c->in_use);
    EXPECT_EQ(60u, c->key);
    EXPECT_EQ(larq_, c->larq);
    EXPECT_EQ(larq_->arq, c->arq);
    auto u = ups();
    ASSERT_EQ(1u, u.size());
    EXPECT_EQ("accept", u[0].fn);
    EXPECT_EQ(kUser, u[0].user);
    EXPECT_EQ(c, u[0].conn);
    EXPECT_TRUE(log_->has("INFO", "ArqEvent key:60 type:1"));

    // Lost, then event 1 again for the held key: only marked connected.
    EXPECT_EQ(0, event(2, 60));
    EXPECT_EQ(0, zep_ld(c->connected));
    // A repeated accept keeps the item and its address, so pointers the link core already holds
    // stay valid.
    EXPECT_EQ(0, event(1, 60));
    EXPECT_EQ(1, zep_ld(c->connected));
    EXPECT_EQ(2u, ups().size()); // the loss only, no second accept
}

// A key of 0 would produce an item that no lookup could find, as 0 stands for no key. The event is
// logged before the check, so the refused peer still leaves an INFO line.
TEST_F(ArqAdapter, AcceptWithKeyZeroIsRefused) {
    ASSERT_NE(nullptr, make(ZEP_ROLE_DEVICE));
    EXPECT_EQ(-1, event(1, 0));
    EXPECT_TRUE(log_->has("INFO", "ArqEvent key:0 type:1"));
    EXPECT_TRUE(log_->has("ERROR", "key:0"));
    EXPECT_TRUE(ups().empty());
    EXPECT_EQ(0, zep_map_count(larq_->conns_map));
}

class ArqLossEvent : public ArqAdapter, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(ArqLossEvent, ClearsConnectedAndReportsTheItemOrNull) {
    uint16_t type = GetParam();
    ASSERT_NE(nullptr, make());
    zep_addr_t d = dest(5000, 5001);
    zep_larq_conn_t *c = link_arq_connect_v3(larq_, 70, &d, 0, 0, nullptr);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, event(type, 70));
    EXPECT_EQ(0, zep_ld(c->connected));
    EXPECT_EQ(c, link_arq_find(larq_, 70)); // dropping is the link core's call
    // Nobody holds key 71, yet the loss goes up with a null connection. The link core's event
    // callback has to expect that.
    EXPECT_EQ(0, event(type, 71));

    auto u = ups();
    ASSERT_EQ(2u, u.size());
    EXPECT_EQ("event", u[0].fn);
    EXPECT_EQ(kUser, u[0].user);
    EXPECT_EQ(c, u[0].conn);
    EXPECT_EQ(type, u[0].type);
    EXPECT_EQ("event", u[1].fn);
    EXPECT_EQ(nullptr, u[1].conn);
    EXPECT_EQ(type, u[1].type);
    EXPECT_TRUE(log_->has("INFO", "ArqEvent key:70 type:" + std::to_string(type)));
    // The loss came from the transport, so the adapter has no reason to ask for the connection to
    // be deleted.
    EXPECT_EQ(0u, arq_rec::count("arq_del_conn"));
}

std::string event_name(const ::testing::TestParamInfo<uint16_t> &i) { return "event" + std::to_string(i.param); }

// Each type here is treated as a loss, and its number goes up unchanged, so the link core can
// still see which one it was.
INSTANTIATE_TEST_SUITE_P(Types, ArqLossEvent, ::testing::Values(2, 3, 9, 11, 12, 13), event_name);

class ArqQuietEvent : public ArqAdapter, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(ArqQuietEvent, OnlyTheInfoLine) {
    uint16_t type = GetParam();
    ASSERT_NE(nullptr, make());
    zep_addr_t d = dest(5000, 5001);
    zep_larq_conn_t *c = link_arq_connect_v3(larq_, 80, &d, 0, 0, nullptr);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, event(type, 80));
    // An unknown key under these types must not create an item, which the lookup further down
    // confirms.
    EXPECT_EQ(0, event(type, 81));
    EXPECT_EQ(1, zep_ld(c->connected));
    EXPECT_TRUE(ups().empty());
    EXPECT_EQ(nullptr, link_arq_find(larq_, 81));
    EXPECT_TRUE(log_->has("INFO", "ArqEvent key:80 type:" + std::to_string(type)));
    EXPECT_TRUE(log_->has("INFO", "ArqEvent key:81 type:" + std::to_string(type)));
    // Type 7 alone adds a warning. It is raised for two keys, hence two lines; the other types
    // expect none.
    EXPECT_EQ(type == 7 ? 2u : 0u, log_->count("WARN", "ignore this evt"));
    EXPECT_TRUE(log_->messages("ERROR").empty());
}

// Includes 200 and the largest 16-bit value, so types nobody has defined are ignored as well
// instead of being passed up.
INSTANTIATE_TEST_SUITE_P(Types, ArqQuietEvent, ::testing::Values(0, 4, 5, 6, 7, 8, 10, 15, 200, 65535), event_name);

// Peers turned away for want of a descriptor: the shortage is logged once
// with its cause, not once per peer, and touches no connection.
TEST_F(ArqAdapter, RefusedPeersLogTheShortageOnce) {
    ASSERT_NE(nullptr, make(ZEP_ROLE_LAN_DEVICE));
    for (uint16_t port : {4000, 4001, 4002}) {
        // Key 0, because a refused peer never became a connection. The changing port makes these
        // three separate peers, so logging once can't be explained by a repeated one.
        zep_arq_cb_info_t i = info_v4(0, "127.0.0.9", port);
        i.proto = 1;
        // Carries the errno of the failed accept, from which the logged cause is taken.
        i.reserved = EMFILE;
        EXPECT_EQ(0, arq_rec::event_cb()(ARQ_EVT_REFUSED, &i, arq_rec::create_user()));
    }
    // The limit is read at run time because the log line contains the soft limit of this process,
    // which varies between machines.
    rlimit lim{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    std::vector<std::string> errors = log_->messages("ERROR");
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("accept:Too many open files (descriptor limit " + std::to_string(lim.rlim_cur) +
                  "): TCP peers are refused until descriptors are free",
              errors[0]);
    EXPECT_TRUE(ups().empty());
    EXPECT_EQ(0, zep_map_count(larq_->conns_map));
}

TEST_F(ArqAdapter, EventWithoutInformationIsIgnored) {
    ASSERT_NE(nullptr, make());
    EXPECT_EQ(-1, link_arq_on_event(2, nullptr, larq_));
    EXPECT_TRUE(ups().empty());
}

// ---- threads ----------------------------------------------------------------------

// The event callback flips `connected` on the ARQ library's thread while
// other threads send on the same item (run under TSan in CI).
TEST_F(ArqAdapter, SendersAndEventsOnOtherThreads) {
    ASSERT_NE(nullptr, make());
    zep_addr_t d = dest(5000, 5001);
    zep_larq_conn_t *c = link_arq_connect_v3(larq_, 90, &d, 0, 0, nullptr);
    ASSERT_NE(nullptr, c);
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, refused{0};
    // One count per sender. Each gives its count in its first pass, and stop isn't set until the
    // events are over, so the latch can't be left waiting for a sender that quit early.
    std::latch sending(3);
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&] {
            uint8_t buf[40] = {0};
            for (int i = 0; i < 300 && !stop.load(); ++i) {
                (link_arq_send(c, buf, sizeof buf, static_cast<uint32_t>(i % 2)) == 40 ? ok : refused)++;
                if (i == 0) sending.count_down();
            }
        });
    // The events start once every sender is under way: on a loaded machine
    // they could otherwise all be over before a sender first runs.
    std::thread events([&] {
        sending.wait();
        // Starts with a loss and ends at i = 199 with an accept, so the flag must finish at 1. The
        // item stays held throughout, so each accept merely sets the flag again.
        for (int i = 0; i < 200; ++i) event(i % 2 ? 1 : 2, 90);
    });
    events.join();
    stop = true;
    for (auto &s : senders) s.join();
    EXPECT_EQ(1, zep_ld(c->connected)); // the last event was an accept
    EXPECT_GT(ok.load() + refused.load(), 0);
}

// ---- who frees an item ------------------------------------------------------

// The peer closes the connection just as it is made: the loss event comes
// while arq_add_conn is still returning 0. The connect owns its item until
// it returns, so it fails, frees the item, and nothing goes up; a second
// connect under the key meanwhile gets no share of the item.
TEST_F(ArqAdapter, ALossWhileTheConnectReturnsFailsTheConnect) {
    ASSERT_NE(nullptr, make());
    zep_addr_t d = dest(5000, 5001);
    // A non-null start value, so a null at the end proves that the inner connect ran and was
    // refused.
    zep_larq_conn_t *during = reinterpret_cast<zep_larq_conn_t *>(1);
    arq_rec::script_add_conn([&](const arq_rec::Call &c) {
        if (c.proto != 0) return -4;
        // Runs inside the outer connect, on the same thread and under the same key. The refusal
        // comes before any library call, so the script isn't entered again. An ordinary lock held
        // across arq_add_conn_v3 would block here.
        during = link_arq_connect_v3(larq_, 7, &d, 0, 0, nullptr);
        EXPECT_EQ(0, event(2, 7));
        return 0;
    });
    int32_t err = 1;
    EXPECT_EQ(nullptr, link_arq_connect_v3(larq_, 7, &d, 0, 0, &err));
    EXPECT_EQ(nullptr, during);
    EXPECT_TRUE(log_->has("ERROR", "key:7 connect in progress"));
    // The library answered 0, so this code was put in by the adapter to report the loss.
    EXPECT_EQ(ARQ_ERR_NOCONN, err);
    EXPECT_TRUE(log_->has("ERROR", "key:7 lost while connecting"));
    EXPECT_EQ(1u, arq_rec::count("arq_add_conn_v3")); // no TCP attempt after it
    EXPECT_EQ(nullptr, link_arq_find(larq_, 7));
    EXPECT_EQ(0, zep_map_count(larq_->conns_map));
    for (const Up &u : ups()) EXPECT_NE("event", u.fn);

    // A loss after the connect returned goes up as always.
    arq_rec::script_add_conn(nullptr);
    zep_larq_conn_t *c = link_arq_connect_v3(larq_, 8, &d, 0, 0, nullptr);
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(0, event(2, 8));
    auto up = ups();
    ASSERT_FALSE(up.empty());
    EXPECT_EQ("event", up.back().fn);
    EXPECT_EQ(c, up.back().conn);
}

// arq_del_conn answering -9 means the loss event is on its way (or running):
// the item is the loss handler's to free, so the close only lets go of it.
TEST_F(ArqAdapter, CloseOfAConnectionBeingLostLeavesTheItemToTheDrop) {
    ASSERT_NE(nullptr, make());
    zep_addr_t d = dest(5000, 5001);
    zep_larq_conn_t *c = link_arq_connect_v3(larq_, 7, &d, 0, 0, nullptr);
    ASSERT_NE(nullptr, c);
    // Kept because the close clears c although the item lives on, and the drop below needs a
    // pointer to it.
    zep_larq_conn_t *held = c;
    arq_rec::del_conn_result(ARQ_ERR_NOCONN);
    EXPECT_EQ(0, link_arq_close(&c));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(1u, arq_rec::count("arq_del_conn"));
    // The key stays taken until the drop, so a connect under it in between would get this dying
    // item back rather than make a new attempt.
    EXPECT_EQ(held, link_arq_find(larq_, 7));
    EXPECT_EQ(7u, held->key);
    EXPECT_EQ(0, link_arq_drop(&held));
    EXPECT_EQ(nullptr, link_arq_find(larq_, 7));
    EXPECT_EQ(0, zep_map_count(larq_->conns_map));
}

} // namespace
