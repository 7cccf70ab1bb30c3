// LAN discovery end to end on a LAN of network namespaces: a bridge, a
// client host and device hosts, each a zep_lan_peer process (the peer
// program with the protocol's LAN addresses). The devices
// answer broadcast searches; the client finds them, reports them and
// connects to them by id with no gateway anywhere (the gateway host is a name
// under .invalid, and where a test checks it, a listener on the client's
// loopback that must see no connection).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/lan_net.h"
#include "tests/support/peer_process.h"
#include "zep_build_config.h"

namespace {

using zep_test::field;

constexpr int k_start_ms = 10000;
constexpr uint16_t k_dev_port = 7100;

uint64_t num(const std::string &text) { return text.empty() ? 0 : std::stoull(text); }

// A serial number whose key is id.
std::string sn_of(int id) { return "SNLAN00" + std::to_string(id); }

class Lan : public ::testing::Test {
  protected:
    // Builds a LAN of `hosts` hosts; false (and the test skips) without root.
    bool build(int hosts) {
        net_ = std::make_unique<lan::LanNet>(hosts);
        if (!net_->reason().empty()) return false;
        procs_.resize(static_cast<size_t>(hosts));
        for (auto &p : procs_) p = std::make_unique<lp::PeerProcess>();
        return true;
    }
    void TearDown() override {
        // Processes end before their namespaces go.
        for (auto &p : procs_)
            if (p && p->pid() > 0 && p->quit(3000) < 0) p->kill_now();
        procs_.clear();
        net_.reset();
    }
    lp::PeerProcess &host(int i) { return *procs_[static_cast<size_t>(i)]; }
    void run(int i, const std::vector<std::string> &args) {
        ASSERT_TRUE(host(i).start(lan::ip_program(), net_->exec_in(i, ZEP_LAN_PEER, args)));
    }
    // A library instance on host i; waits for READY.
    void lib(int i, int role, uint16_t port, const std::string &sn) {
        std::string dir = logs_.path() + "/h" + std::to_string(i);
        mkdir(dir.c_str(), 0700);
        run(i, lan::peer_args(role, port, sn, dir));
        ASSERT_EQ(host(i).wait_for("READY", k_start_ms), "READY") << "host " << i;
    }
    std::string cmd(int i, const std::string &command, const std::string &reply, int ms = 5000) {
        host(i).send(command);
        return host(i).wait_for(reply, ms);
    }
    std::unique_ptr<lan::LanNet> net_;
    std::vector<std::unique_ptr<lp::PeerProcess>> procs_;
    zep_test::TempDir logs_;
};

#define BUILD_OR_SKIP(n)                               \
    do {                                               \
        if (!build(n)) GTEST_SKIP() << net_->reason(); \
    } while (0)

std::string request(const std::string &ticket) {
    return "{\"version\": \"1.0\",\"method\": \"search\",\"uid\": \"\",\"ticket\": " + ticket + "}";
}

std::string answer_text(const std::string &sn, const std::string &ip, uint16_t port, const std::string &ticket) {
    std::string p = std::to_string(port);
    return "{\"version\": \"1.0\",\"method\": \"search\",\"sn\": \"" + sn +
           "\",\"uid\": \"\",\"max_ch\": 4,\"sdkversion\" : \"" ZEP_VERSION
           "\",\"fwversion\" : \"fw-lan\",\"ip\" : \"" +
           ip + "\",\"udpport\" : " + p + ",\"tcpport\" : " + p + ",\"ticket\": " + ticket + "}";
}

// Host 0 asks; hosts 1 to 3 are devices: role 2, role 0 (its gateway a name
// under .invalid) and role 2 again. Each answers with its own address and
// listening port, to the asker only.
TEST_F(Lan, DevicesAnswerSearchesAndTheClientReportsEachAboutOnceASecond) {
    BUILD_OR_SKIP(5);
    const int roles[] = {0, 2, 0, 2};
    for (int d = 1; d <= 3; d++) lib(d, roles[d], static_cast<uint16_t>(k_dev_port + d), sn_of(100 + d));

    // A raw asker on host 0 and a bystander on host 4 that listens on the
    // asker's port range cannot be told apart by port, so the bystander
    // listens on the search port: it hears the request and no answer.
    run(4, {"listen", "9015", "3000"});
    ASSERT_EQ(host(4).wait_for("READY", k_start_ms), "READY");
    run(0, {"ask", request("5"), "1500"});
    std::map<std::string, std::string> answers;
    for (int n = 0; n < 3; n++) {
        std::string a = host(0).wait_for("ANSWER ", 3000);
        ASSERT_FALSE(a.empty()) << "answer " << n;
        const std::string head = "ANSWER from=";
        size_t sp = a.find(' ', head.size());
        answers[a.substr(head.size(), sp - head.size())] = a.substr(sp + 1);
    }
    EXPECT_EQ(host(0).wait_for("ANSWERS ", 3000), "ANSWERS 3");
    for (int d = 1; d <= 3; d++) {
        std::string ip = net_->addr(d);
        EXPECT_EQ(answers[ip + ":9015"], answer_text(sn_of(100 + d), ip, static_cast<uint16_t>(k_dev_port + d), "5"))
            << "device " << d;
    }
    EXPECT_EQ(host(4).wait_for("COUNT ", 5000), "COUNT 1") << "the bystander heard the request only";
    host(0).quit(1000);

    // The client's search finds all three, each under its own key, and the
    // report repeats about once a second.
    lib(0, 1, 0, "client");
    EXPECT_EQ(cmd(0, "search", "SEARCH "), "SEARCH 0");
    EXPECT_EQ(cmd(0, "search", "SEARCH "), "SEARCH -1") << "one report at a time";
    std::map<std::string, std::vector<uint64_t>> seen;
    auto done = [&] {
        for (int d = 1; d <= 3; d++)
            if (seen[std::to_string(100 + d)].size() < 3) return false;
        return true;
    };
    for (int n = 0; n < 60 && !done(); n++) {
        std::string f = host(0).wait_for("FOUND ", 3000);
        ASSERT_FALSE(f.empty());
        std::string name = f.substr(6, f.find(' ', 6) - 6);
        int d = std::stoi(name) - 100;
        ASSERT_TRUE(d >= 1 && d <= 3) << f;
        EXPECT_EQ(field(f, "ip"), net_->addr(d)) << f;
        EXPECT_EQ(field(f, "tcp"), std::to_string(k_dev_port + d)) << f;
        EXPECT_EQ(field(f, "udp"), std::to_string(k_dev_port + d)) << f;
        seen[name].push_back(num(field(f, "t")));
    }
    ASSERT_TRUE(done());
    for (auto &[name, t] : seen) {
        EXPECT_GE(t[2] - t[1], 900u) << name;
        EXPECT_LE(t[2] - t[1], 1600u) << name;
    }

    // Reset: the table is empty and the search thread asks at once. Device 2
    // is gone first, so only it stays out of the reports.
    host(2).quit(3000);
    run(4, {"listen", "9015", "4000"});
    ASSERT_EQ(host(4).wait_for("READY", k_start_ms), "READY");
    std::string r = cmd(0, "reset", "RESET ");
    ASSERT_EQ(r.substr(0, 8), "RESET 0 ");
    uint64_t reset_at = num(field(r, "t"));
    // The first request the bystander hears from the reset on.
    uint64_t asked_at = 0;
    for (int n = 0; n < 10 && asked_at < reset_at; n++) {
        std::string got = host(4).wait_for("GOT ", 3000);
        ASSERT_FALSE(got.empty());
        asked_at = num(field(got, "t"));
    }
    ASSERT_GE(asked_at, reset_at);
    EXPECT_LT(asked_at - reset_at, 300u) << "a request at once, not after the 2-s pause";
    std::map<std::string, int> after;
    for (int n = 0; n < 40 && (after["101"] < 3 || after["103"] < 3); n++) {
        std::string f = host(0).wait_for("FOUND ", 3000);
        ASSERT_FALSE(f.empty());
        if (num(field(f, "t")) > reset_at) after[f.substr(6, 3)]++;
    }
    EXPECT_EQ(after["102"], 0) << "the device that left is gone from the table";
    auto t = cmd(0, "searchstop", "SEARCHSTOP ");
    EXPECT_EQ(t.substr(0, 13), "SEARCHSTOP 0 ");
    EXPECT_LT(num(field(t, "ms")), 100u);
    // The client's stop ends the search thread and the broadcast client
    // within their bounds.
    host(0).send("quit");
    std::string bye = host(0).wait_for("BYE ", 3000);
    ASSERT_FALSE(bye.empty());
    EXPECT_LT(num(field(bye, "ms")), 250u);
}

// Connect by id over the LAN with no gateway: the device answered the search,
// the connect goes straight to it, the link opens and data flows both ways.
TEST_F(Lan, ConnectByIdOverTheLanCarriesData) {
    BUILD_OR_SKIP(4);
    lib(1, 2, k_dev_port, sn_of(201));
    lib(2, 0, k_dev_port, sn_of(202)); // a registering device whose gateway does not resolve
    lib(0, 1, 0, "client");
    std::string gw = cmd(0, "gw", "GW ");
    ASSERT_NE(gw, "GW 0");
    cmd(0, "ngw 127.0.0.1:" + gw.substr(3), "NGW ");
    for (int d = 1; d <= 2; d++) {
        std::string id = std::to_string(200 + d);
        std::string c = cmd(0, "connectid " + id + " 5000", "CONNECT ", 10000);
        ASSERT_EQ(c.substr(0, 10), "CONNECT 0 ") << c;
        std::string on = host(0).wait_for("ON_CONNECTED", 5000);
        EXPECT_EQ(field(on, "ip"), net_->addr(d)) << on;
        EXPECT_EQ(field(on, "port"), std::to_string(k_dev_port)) << on;
        std::string rep = host(0).wait_for("ON_REPORT ", 5000);
        EXPECT_NE(rep.find("\"cir\": 0"), std::string::npos) << rep;
        EXPECT_EQ(cmd(0, "sendtext hello" + id, "SENT "), "SENT " + std::to_string(5 + id.size()));
        EXPECT_EQ(host(d).wait_for("DATA ", 5000), "DATA hello" + id);
        EXPECT_EQ(host(0).wait_for("DATA ", 5000), "DATA echo:hello" + id);
        EXPECT_EQ(cmd(0, "close", "CLOSED_LOCAL "), "CLOSED_LOCAL 0");
    }
    EXPECT_EQ(cmd(0, "gwcount", "GWCOUNT "), "GWCOUNT 0");

    // An id that nothing on the LAN answers: the XML discover goes out about
    // every 150 ms of the LAN step's 500 ms (a bystander on host 3 counts
    // them), then the connect goes on to the gateway, whose stand-in here
    // takes the query and closes it.
    run(3, {"listen", "9014", "3000"});
    ASSERT_EQ(host(3).wait_for("READY", k_start_ms), "READY");
    std::string c = cmd(0, "connectid 299 5000", "CONNECT ", 20000);
    EXPECT_EQ(c.substr(0, 13), "CONNECT -310 ") << c;
    EXPECT_GE(num(field(c, "ms")), 500u);
    std::string rep = host(0).wait_for("ON_REPORT ", 5000);
    EXPECT_NE(rep.find("\"cir\": -320"), std::string::npos) << rep;
    std::string count = cmd(0, "gwcount", "GWCOUNT ");
    ASSERT_FALSE(count.empty());
    EXPECT_GE(std::stoi(count.substr(8)), 1) << "the gateway is asked only after the LAN step found nothing";
    std::string heard = host(3).wait_for("COUNT ", 5000);
    ASSERT_FALSE(heard.empty());
    int discovers = 0;
    for (const auto &line : host(3).lines())
        if (line.find("<Discover yumoid=\"299\"") != std::string::npos) discovers++;
    // Passes 0, 30, 60 and 90 of 5 ms each; a slow machine may not reach the
    // fourth before the deadline.
    EXPECT_GE(discovers, 3);
    EXPECT_LE(discovers, 4);
}

// A host that answers only the XML discover message: the connect ends with
// -321, without a connection and without a gateway query.
TEST_F(Lan, AnXmlOnlyAnswerEndsTheConnectWithoutAGatewayQuery) {
    BUILD_OR_SKIP(2);
    run(1, {"xml", "321"});
    ASSERT_EQ(host(1).wait_for("READY", k_start_ms), "READY");
    lib(0, 1, 0, "client");
    std::string gw = cmd(0, "gw", "GW ");
    ASSERT_NE(gw, "GW 0");
    EXPECT_EQ(cmd(0, "ngw 127.0.0.1:" + gw.substr(3), "NGW "), "NGW 0");
    std::string c = cmd(0, "connectid 321 5000", "CONNECT ", 10000);
    EXPECT_EQ(c.substr(0, 13), "CONNECT -321 ") << c;
    EXPECT_LT(num(field(c, "ms")), 600u);
    std::string ask = host(1).wait_for("XMLASK 1 ", 2000);
    EXPECT_EQ(ask, "XMLASK 1 <VORT version=\"1.1\"><Discover yumoid=\"321\"  remote_playback=\"\" remote_setup=\"\"/>");
    std::string rep = host(0).wait_for("ON_REPORT ", 5000);
    EXPECT_NE(rep.find("\"cer\": -321,\"cir\": -321"), std::string::npos) << rep;
    EXPECT_FALSE(host(0).saw("ON_CONNECTED"));
    EXPECT_EQ(cmd(0, "gwcount", "GWCOUNT "), "GWCOUNT 0");
}

// A forged answer counts only as the address it names: the connect goes
// there through the normal open handshake, and a host that does not speak
// the link protocol (or nothing at all) opens no link.
TEST_F(Lan, AForgedAnswerOpensNoLink) {
    BUILD_OR_SKIP(3);
    // Host 2 runs nothing but a TCP listener that accepts and closes.
    lib(2, 1, 0, "bystander");
    std::string gw = cmd(2, "gwany", "GW ");
    ASSERT_NE(gw, "GW 0");
    lib(0, 1, 0, "client");
    struct {
        std::string port, what;
    } targets[] = {{"1", "a closed port"}, {gw.substr(3), "a listener that is no device"}};
    for (const auto &t : targets) {
        run(1, {"forge", sn_of(601), net_->addr(2), t.port, "20000"});
        ASSERT_EQ(host(1).wait_for("READY", k_start_ms), "READY");
        cmd(0, "reset", "RESET ");
        std::string c = cmd(0, "connectid 601 3000", "CONNECT ", 30000);
        EXPECT_NE(c.substr(0, 10), "CONNECT 0 ") << t.what << ": " << c;
        std::string rep = host(0).wait_for("ON_REPORT ", 5000);
        // The forged answer was taken (no -320), and its host refused the
        // direct connection.
        bool refused =
            rep.find("\"cir\": -332,") != std::string::npos || rep.find("\"cir\": -334,") != std::string::npos;
        EXPECT_TRUE(refused) << t.what << ": " << rep;
        EXPECT_FALSE(host(0).saw("ON_CONNECTED")) << t.what;
    }
}

// The device's broadcast answering stops and starts within the bounds, and a
// stopped device answers nothing; the library's stop is quick too.
TEST_F(Lan, BroadcastStopAndStartOnADevice) {
    BUILD_OR_SKIP(2);
    lib(1, 2, k_dev_port, sn_of(401));
    std::string s = cmd(1, "bcaststop", "BCAST ");
    EXPECT_EQ(s.substr(0, 13), "BCAST stop 0 ") << s;
    EXPECT_LT(num(field(s, "ms")), 150u);
    EXPECT_EQ(cmd(1, "bcaststop", "BCAST ").substr(0, 14), "BCAST stop -1 ");
    run(0, {"ask", request("9"), "500"});
    EXPECT_EQ(host(0).wait_for("ANSWERS ", 3000), "ANSWERS 0");
    s = cmd(1, "bcaststart", "BCAST ");
    EXPECT_EQ(s.substr(0, 14), "BCAST start 0 ") << s;
    EXPECT_EQ(cmd(1, "bcaststart", "BCAST ").substr(0, 14), "BCAST start 0 ") << "already running";
    // The new server binds on its own thread: ask until it answers.
    std::string n;
    for (int attempt = 0; attempt < 10 && n != "ANSWERS 1"; attempt++) {
        run(0, {"ask", request("9"), "200"});
        n = host(0).wait_for("ANSWERS ", 3000);
    }
    EXPECT_EQ(n, "ANSWERS 1");
    host(1).send("quit");
    std::string bye = host(1).wait_for("BYE ", 3000);
    ASSERT_FALSE(bye.empty());
    EXPECT_LT(num(field(bye, "ms")), 250u);
}

} // namespace
