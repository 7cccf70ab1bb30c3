// The search module's own threads and waits without the protocol's ports:
// the device's answer through a broadcast server on a loopback port, the
// wait for a device id, and the report thread over a table filled by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "discovery_support.h"
#include "zep/api/zep_link_config.h"
#include "tests/support/hand_core.h"
#include "zep_build_config.h"

namespace {

using disc::HandModule;
using disc::json_answer;
using disc::ms_since;
using disc::Udp;
using zep_test::wait_until;

// A device-side module answering on a free loopback port.
struct DeviceOnLoopback : HandModule {
    uint16_t port = 0;
    // The peer information and the listening port are set before the
    // server's thread starts reading them.
    explicit DeviceOnLoopback(const std::string &sn = "SNABCD0123456", uint32_t listen_port = 7000) {
        info.role = ZEP_ROLE_LAN_DEVICE;
        memcpy(info.sn, sn.data(), std::min(sn.size(), sizeof info.sn));
        snprintf(info.fwversion, sizeof info.fwversion, "v2.1");
        info.max_ch = 4;
        core->local_addr.tcp_port = listen_port;
        // The record the answer reads is the context's, as the start makes
        // the module.
        core->peer_info = info;
        s->peer_info = &core->peer_info;
        zep_map_destroy(&s->found); // a device keeps no table
        for (int attempt = 0; attempt < 5 && !s->server; attempt++) {
            {
                Udp probe;
                port = probe.port();
            }
            zep_broadcast_handle_t h = zep_broadcast_server_init(port, search_on_req, s);
            if (h && wait_until([&] { return zep_broadcast_ready(h) != 0; }, 2000))
                __atomic_store_n(&s->server, h, __ATOMIC_RELEASE);
            else
                zep_broadcast_server_destroy(&h);
        }
    }
    // The answer to text, or "" when none came.
    std::string ask(const std::string &text, int ms = 1000) {
        Udp asker;
        asker.send_to(port, text);
        std::string got;
        sockaddr_in from{};
        if (!asker.recv(&got, &from, ms)) return "";
        EXPECT_EQ(ntohs(from.sin_port), port);
        return got;
    }
};

std::string request(const std::string &ticket) {
    return "{\"version\": \"1.0\",\"method\": \"search\",\"uid\": \"\"" +
           (ticket.empty() ? std::string() : ",\"ticket\": " + ticket) + "}";
}

std::string expected_answer(const std::string &sn, const std::string &ticket, unsigned port = 7000, int max_ch = 4,
                            const std::string &fw = "v2.1") {
    return "{\"version\": \"1.0\",\"method\": \"search\",\"sn\": \"" + sn +
           "\",\"uid\": \"\",\"max_ch\": " + std::to_string(max_ch) +
           ",\"sdkversion\" : \"" ZEP_VERSION "\",\"fwversion\" : \"" + fw +
           "\",\"ip\" : \"127.0.0.1\",\"udpport\" : " + std::to_string(port) +
           ",\"tcpport\" : " + std::to_string(port) + ",\"ticket\": " + ticket + "}";
}

TEST(SearchDevice, AnswersRequestsWithTheExactText) {
    link_search_set_net(nullptr, nullptr, "127.0.0.1");
    zep_test::LogCapture log;
    DeviceOnLoopback d;
    ASSERT_NE(d.s->server, nullptr);
    EXPECT_EQ(d.ask(request("5")), expected_answer("SNABCD0123456", "5"));
    EXPECT_EQ(d.ask(request("")), expected_answer("SNABCD0123456", "4294967295")) << "a missing ticket reads as -1";
    EXPECT_EQ(log.count_prefix("ERROR"), 0u);
}

TEST(SearchDevice, ASerialNumberThatFillsItsFieldIsCutNotReadPast) {
    DeviceOnLoopback d(std::string(32, 'S'));
    ASSERT_NE(d.s->server, nullptr);
    EXPECT_EQ(d.ask(request("6")), expected_answer(std::string(31, 'S'), "6"));
}

TEST(SearchDevice, RefusesWhatIsNoSearch) {
    zep_test::LogCapture log;
    DeviceOnLoopback d;
    ASSERT_NE(d.s->server, nullptr);
    EXPECT_EQ(d.ask(request("0"), 200), "");
    EXPECT_TRUE(log.has("ERROR", "invalid_req req:" + request("0")));
    EXPECT_EQ(d.ask("{\"method\": \"find\",\"ticket\": 3}", 200), "");
    EXPECT_TRUE(log.has("ERROR", "invalid_req req:{\"method\": \"find\",\"ticket\": 3}"));
    size_t lines = log.lines().size();
    EXPECT_EQ(d.ask("not json at all", 200), "");
    EXPECT_EQ(log.lines().size(), lines) << "no JSON: dropped without a line";

    DeviceOnLoopback unlistened("SNABCD0123456", 0);
    EXPECT_EQ(unlistened.ask(request("5"), 200), "");
    EXPECT_TRUE(log.has("ERROR", "device not on listen mode"));
}

// ZEP_UpdatePeerInfo on the application's thread while the device answers
// searches: every answer carries one whole record, never part of each.
TEST(SearchDevice, AnswersCarryAWholeRecordWhileItIsUpdated) {
    DeviceOnLoopback d(std::string(31, 'A'));
    ASSERT_NE(d.s->server, nullptr);
    zep_peer_info_t first = d.core->peer_info, other = first;
    memset(other.sn, 'B', 31);
    snprintf(other.fwversion, sizeof other.fwversion, "v9.9");
    other.max_ch = 8;
    const std::string a = expected_answer(std::string(31, 'A'), "1");
    const std::string b = expected_answer(std::string(31, 'B'), "1", 7000, 8, "v9.9");
    std::atomic<bool> done{false};
    std::atomic<int> updates{0};
    std::thread updater([&] {
        for (uint32_t i = 0; !done.load(); ++i)
            if (zep_update_peer_info(d.core, i % 2 ? &first : &other) == 0) updates++;
    });
    int answers = 0;
    for (int i = 0; i < 300 && !::testing::Test::HasFailure(); ++i) {
        std::string got = d.ask(request("1"));
        answers += !got.empty();
        if (got != a && got != b) ADD_FAILURE() << "answer " << i << ": " << got;
    }
    done = true;
    updater.join();
    EXPECT_EQ(answers, 300);
    EXPECT_GT(updates.load(), 300);
}

// What nests too deep is text that is not JSON to both ends, and the module
// threads that read it go on: the device answers the next search, the client
// takes the next answer.
TEST(SearchDevice, DeepDatagramsAreNoJsonAndTheNextSearchIsAnswered) {
    zep_test::LogCapture log;
    DeviceOnLoopback d;
    ASSERT_NE(d.s->server, nullptr);
    Udp stranger;
    for (const auto &deep : disc::deep_datagrams()) stranger.send_to(d.port, deep);
    EXPECT_EQ(d.ask(request("5")), expected_answer("SNABCD0123456", "5"));
    EXPECT_EQ(log.count_prefix("ERROR"), 0u) << "dropped without a line, as any text that is not JSON";
}

TEST(SearchClient, DeepAnswersAreNoJsonAndTheNextAnswerIsTaken) {
    zep_test::LogCapture log;
    HandModule m;
    m.s->client = zep_broadcast_client_init(search_on_res, m.s);
    ASSERT_NE(m.s->client, nullptr);
    ASSERT_TRUE(wait_until([&] { return zep_broadcast_ready(m.s->client) != 0; }, 2000));
    Udp device;
    ASSERT_EQ(zep_broadcast_client_send(m.s->client, device.port(), "ask", 3), 3);
    std::string got;
    sockaddr_in client{};
    ASSERT_TRUE(device.recv(&got, &client, 2000));
    auto deep = disc::deep_datagrams();
    for (const auto &d : deep) device.send_to(client, d);
    device.send_to(client, json_answer("SNABCD0123", "10.1.2.3", "8000", "8001"));
    ASSERT_TRUE(wait_until([&] { return m.count() == 1; }, 2000));
    EXPECT_EQ(log.count_prefix("ERROR error search res:"), deep.size()) << "each read as text that is not JSON";
}

TEST(SearchUid, FindsADeviceInTheTableInTheFirstPass) {
    zep_test::LogCapture log;
    HandModule m;
    m.answer(json_answer("SNABCD0123", "10.1.2.3", "8000", "8001"));
    m.s->hold = 1;
    zep_addr_t out{};
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(link_search_uid(m.s, "0123", &out, 500), 0);
    EXPECT_LT(ms_since(t), 50);
    EXPECT_EQ(disc::ipv4_of(out), 0x0A010203u);
    EXPECT_EQ(out.udp_port, 8000u);
    EXPECT_EQ(out.tcp_port, 8001u);
    EXPECT_EQ(m.s->hold, 0) << "the search thread is asked to send at once";
    EXPECT_TRUE(log.has("INFO", "uid:0123 ip:0a010203 uport:8000 tport:8001"));
}

TEST(SearchUid, WaitsForAnAnswerUntilItsDeadline) {
    zep_test::LogCapture log;
    HandModule m;
    zep_addr_t out{};
    // An answer that arrives during the wait ends it.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m.answer(json_answer("SNABCD77", "10.0.0.7", "9000", "9000"));
    });
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(link_search_uid(m.s, "77", &out, 2000), 0);
    EXPECT_LT(ms_since(t), 1000);
    late.join();
    EXPECT_EQ(out.tcp_port, 9000u);

    // The wait's deadline is on the library's millisecond clock.
    uint64_t t0 = zep_mtimer_now();
    EXPECT_EQ(link_search_uid(m.s, "78", &out, 300), -1);
    EXPECT_GE(zep_mtimer_now() - t0, 300u);
    EXPECT_LT(zep_mtimer_now() - t0, 800u);
    EXPECT_TRUE(log.has("ERROR", "uid:78 timeout:300"));

    t = std::chrono::steady_clock::now();
    EXPECT_EQ(link_search_uid(m.s, "abc", &out, 500), -1);
    EXPECT_LT(ms_since(t), 50) << "an id without digits fails at once";
    EXPECT_TRUE(log.has("ERROR", "uid=abc&timeout&time=500"));
}

// Counts reports per device name, with the time of each.
struct Reports {
    std::mutex mu;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> at;
    std::atomic<int> total{0};
    std::atomic<zep_search_t *> stop_from_inside{nullptr};
    static void cb(const zep_search_item_t *item, void *user) {
        auto *r = static_cast<Reports *>(user);
        {
            std::lock_guard<std::mutex> g(r->mu);
            r->at[item->name].push_back(std::chrono::steady_clock::now());
        }
        r->total++;
        if (zep_search_t *s = r->stop_from_inside.load()) link_search_device_stop(s);
    }
    size_t times(const std::string &name) {
        std::lock_guard<std::mutex> g(mu);
        return at[name].size();
    }
};

// The reports outlive the module: its end stops the report thread, which
// may be inside the callback until then.
TEST(SearchReport, EveryDeviceAboutOnceASecond) {
    Reports r;
    HandModule m;
    for (const char *sn : {"SNABCD11", "SNABCD22", "SNABCD33"}) m.answer(json_answer(sn, "10.0.0.1", "80", "80"));
    ASSERT_EQ(link_search_device_start(m.s, Reports::cb, &r), 0);
    EXPECT_EQ(link_search_device_start(m.s, Reports::cb, &r), -1) << "one report at a time";
    ASSERT_TRUE(wait_until([&] { return r.times("11") >= 3 && r.times("22") >= 3 && r.times("33") >= 3; }, 5000));
    {
        std::lock_guard<std::mutex> g(r.mu);
        for (auto &[name, when] : r.at) {
            auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(when[2] - when[1]).count();
            EXPECT_GE(gap, 900) << name;
            EXPECT_LE(gap, 1500) << name;
        }
    }
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(link_search_device_stop(m.s), 0);
    EXPECT_LT(ms_since(t), 100);
    int after = r.total;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(r.total, after) << "no report after the stop returned";
    // A new start after a stop reports again.
    ASSERT_EQ(link_search_device_start(m.s, Reports::cb, &r), 0);
    EXPECT_TRUE(wait_until([&] { return r.total > after; }, 2000));
}

TEST(SearchReport, ACallbackMayStopItsOwnReport) {
    Reports r;
    HandModule m;
    m.answer(json_answer("SNABCD11", "10.0.0.1", "80", "80"));
    m.answer(json_answer("SNABCD22", "10.0.0.1", "80", "80"));
    r.stop_from_inside = m.s;
    ASSERT_EQ(link_search_device_start(m.s, Reports::cb, &r), 0);
    ASSERT_TRUE(wait_until([&] { return r.total >= 1; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(r.total, 1) << "the walk ends with the stop";
    r.stop_from_inside = nullptr;
    EXPECT_EQ(link_search_device_start(m.s, Reports::cb, &r), 0) << "the ended thread is joined by the next start";
    EXPECT_TRUE(wait_until([&] { return r.total >= 3; }, 2000));
}

TEST(SearchModule, OtherRolesGetAModuleWithoutSockets) {
    zep_peer_info_t info{};
    info.role = 7;
    zep_search_t *s = link_search_init(nullptr, &info);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->server, nullptr);
    EXPECT_EQ(s->client, nullptr);
    EXPECT_EQ(s->found, nullptr);
    zep_addr_t out{};
    EXPECT_EQ(link_search_uid(s, "5", &out, 20), -1);
    EXPECT_EQ(link_search_reset(s), 0);
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(link_search_deinit(&s), 0);
    EXPECT_LT(ms_since(t), 100);
    EXPECT_EQ(s, nullptr);
}

} // namespace
