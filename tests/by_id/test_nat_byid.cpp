// Connect by device id across two NATs, in network namespaces the test makes
// and removes (root only; it skips otherwise): a "public" segment (the LAN
// of lan_net.h) with zep-peerd on one host and two routers on the others,
// each router masquerading (nftables) a private segment of its own behind
// it, the device behind one, the viewer behind the other. Neither private
// segment is reachable from the public one, so the viewer reaches the device
// only through zep-peerd, over the road the connector picks. A restart of
// zep-peerd brings the device back online and a new connect works.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/lan_net.h"
#include "tests/support/peer_process.h"
#include "tests/support/peerd_launch.h"

namespace {

constexpr int k_start_ms = 20000;
constexpr int k_connect_ms = 60000;
constexpr int k_stream_ms = 60000;
// A device whose server link is lost registers again at once, and 30 s
// later when the gateway was not back yet.
constexpr int k_back_online_ms = 60000;
constexpr int k_frames = 14; // every frame size once, 1 byte to 1 MiB

// zep-peerd's ports inside its own namespace: fixed, so that the restart
// offers the same gateway to the device that already knows it.
constexpr const char *k_http = "8080", *k_p2p = "8800", *k_relay = "8900";

// The public segment: host 0 runs zep-peerd, hosts 1 and 2 are the routers.
constexpr int k_server = 0, k_router_dev = 1, k_router_cli = 2;

std::string output_of(const std::vector<std::string> &argv) {
    std::string cmd;
    for (const auto &a : argv) cmd += "'" + a + "' ";
    std::string out;
    if (FILE *p = popen((cmd + "2>/dev/null").c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// Two masquerading routers on the public segment, each with a private
// segment (10.(k).0.0/24, k = 1, 2) of one host behind it. The private
// namespaces carry lan_net's prefix and this process's id, so that a killed
// run's leftovers are removed by the next one as well.
class NatNet {
  public:
    NatNet() : lan_(3) {
        if (!lan_.reason().empty()) {
            reason_ = lan_.reason();
            return;
        }
        if (!private_behind(k_router_dev, 1) || !private_behind(k_router_cli, 2)) return;
    }
    ~NatNet() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) lan::run({lan::ip_program(), "netns", "del", *it});
    }
    NatNet(const NatNet &) = delete;
    NatNet &operator=(const NatNet &) = delete;

    const std::string &reason() const { return reason_; }
    const lan::LanNet &lan() const { return lan_; }
    std::string server_addr() const { return lan_.addr(k_server); }
    // The private host behind router 1 (device) or 2 (viewer).
    const std::string &behind(int k) const { return privates_[static_cast<size_t>(k - 1)]; }
    std::vector<std::string> exec_behind(int k, const std::string &program,
                                         const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {"netns", "exec", behind(k), program};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // Packets the router of segment k masqueraded so far.
    long masqueraded(int k) const {
        std::string out =
            output_of({lan::ip_program(), "netns", "exec", lan_.host(k == 1 ? k_router_dev : k_router_cli), "nft",
                       "list", "chain", "ip", "zepnat", "outward"});
        size_t at = out.find("packets ");
        return at == std::string::npos ? -1 : std::strtol(out.c_str() + at + 8, nullptr, 10);
    }

  private:
    bool ip(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {lan::ip_program()};
        argv.insert(argv.end(), args.begin(), args.end());
        return lan::run(argv) == 0;
    }
    bool fail(const std::string &why) {
        reason_ = why;
        return false;
    }
    bool private_behind(int router, int k) {
        const std::string &r = lan_.host(router);
        std::string p = "zlan" + std::to_string(getpid()) + "nat" + std::to_string(k);
        std::string net = "10." + std::to_string(k) + ".0.";
        if (!ip({"netns", "add", p})) return fail("cannot create a network namespace (ip netns add); skipped");
        made_.push_back(p);
        privates_.push_back(p);
        bool ok =
            ip({"-n", r, "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", p}) &&
            ip({"-n", r, "addr", "add", net + "1/24", "dev", "lan0"}) && ip({"-n", r, "link", "set", "lan0", "up"}) &&
            ip({"-n", p, "link", "set", "lo", "up"}) && ip({"-n", p, "addr", "add", net + "2/24", "dev", "eth0"}) &&
            ip({"-n", p, "link", "set", "eth0", "up"}) && ip({"-n", p, "route", "add", "default", "via", net + "1"});
        if (!ok) return fail("cannot build the private segment behind a router; skipped");
        if (lan::run({lan::ip_program(), "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=1"}) != 0)
            return fail("cannot turn on forwarding in the router's namespace (sysctl); skipped");
        // Masquerade what leaves for the public segment; from there only the
        // answers of connections made from inside come back in.
        {
            FILE *f = fopen(rules_.c_str(), "w");
            if (!f) return fail("cannot write the nftables rules; skipped");
            fputs(
                "table ip zepnat {\n"
                "  chain outward { type nat hook postrouting priority srcnat; policy accept;\n"
                "    oifname \"eth0\" counter masquerade; }\n"
                "  chain inward { type filter hook forward priority filter; policy drop;\n"
                "    ct state established,related accept;\n"
                "    iifname \"lan0\" oifname \"eth0\" accept; }\n"
                "}\n",
                f);
            fclose(f);
        }
        bool loaded = lan::run({lan::ip_program(), "netns", "exec", r, "nft", "-f", rules_}) == 0;
        unlink(rules_.c_str());
        if (!loaded) return fail("nftables masquerading not available in a namespace (nft -f); skipped");
        return true;
    }

    lan::LanNet lan_;
    std::vector<std::string> made_, privates_;
    std::string rules_ = "/tmp/zepnat" + std::to_string(getpid()) + ".nft", reason_;
};

class AcrossNats : public ::testing::Test {
  protected:
    void SetUp() override {
        net_ = std::make_unique<NatNet>();
        if (!net_->reason().empty()) GTEST_SKIP() << net_->reason();
        ngw_ = "ngw=" + net_->server_addr() + ":" + k_http;
        mkdir((logs_.path() + "/dev").c_str(), 0700);
        mkdir((logs_.path() + "/cli").c_str(), 0700);
    }
    void TearDown() override {
        // The processes end before their namespaces go.
        for (lp::PeerProcess *p : {&cli_, &dev_})
            if (p->pid() > 0 && p->quit(3000) < 0) p->kill_now();
        if (peerd_.pid() > 0) peerd_.stop();
        net_.reset();
    }
    bool start_peerd() {
        std::vector<std::string> args = {"netns",
                                         "exec",
                                         net_->lan().host(k_server),
                                         ZEP_PEERD_PROGRAM,
                                         "--host",
                                         net_->server_addr(),
                                         "--http",
                                         k_http,
                                         "--p2p",
                                         k_p2p,
                                         "--relay",
                                         k_relay};
        return peerd_.start(args, 10000, lan::ip_program());
    }
    void start_peer(lp::PeerProcess &p, int k, const std::vector<std::string> &args) {
        ASSERT_TRUE(p.start(lan::ip_program(), net_->exec_behind(k, ZEP_PEER_PROGRAM, args)));
        std::string r;
        do r = p.wait_for("", k_start_ms);
        while (!r.empty() && r != "READY" && r != "INIT_FAIL");
        ASSERT_EQ(r, "READY") << lines_of(p, "peer");
    }
    void stream(lp::PeerProcess &from, lp::PeerProcess &to, int seed) {
        ASSERT_EQ(lp::check_stream(from, to, k_frames, seed, k_stream_ms), "");
    }
    // A connect by id with the automatic type, and data both ways over it.
    void connect_and_stream(int seed) {
        cli_.send("connectid " + uid_ + " 10000");
        std::string rt = zep_test::head(cli_.wait_for("CONNECT", k_connect_ms));
        ASSERT_EQ(rt, "CONNECT 0") << lines_of(cli_, "viewer") << lines_of(dev_, "device");
        std::string cli_on = cli_.wait_for("ON_CONNECTED", k_start_ms);
        std::string dev_on = dev_.wait_for("ON_CONNECTED", k_start_ms);
        ASSERT_FALSE(cli_on.empty());
        ASSERT_FALSE(dev_on.empty());
        EXPECT_EQ(zep_test::field(cli_on, "sid"), zep_test::field(dev_on, "sid"));
        cli_.send("info");
        std::string info = cli_.wait_for("INFO 0", k_start_ms);
        std::string type = zep_test::field(info, "type");
        // No LAN between them and the hole step is a placeholder: the relay.
        EXPECT_TRUE(type == "8" || type == "16") << info;
        std::printf("road taken: type %s (%s)\n", type.c_str(), info.c_str());
        stream(cli_, dev_, seed);
        stream(dev_, cli_, seed + 1);
    }
    std::unique_ptr<NatNet> net_;
    zep_test::TempDir logs_;
    peerd::PeerdProcess peerd_;
    lp::PeerProcess dev_, cli_;
    std::string ngw_, uid_;
};

TEST_F(AcrossNats, ViewerReachesTheDeviceByIdAndAgainAfterAServerRestart) {
    ASSERT_TRUE(start_peerd());
    start_peer(dev_, 1, {"0", "7100", "0", logs_.path() + "/dev", ngw_, "update", "sn=SNNAT01"});
    std::string login = dev_.wait_for("ON_DEV_LOGIN", k_start_ms);
    uid_ = zep_test::field(login, "id");
    ASSERT_FALSE(uid_.empty()) << lines_of(dev_, "device");
    ASSERT_FALSE(dev_.wait_for("ON_EVENT 200 " + uid_, k_start_ms).empty());
    EXPECT_GT(net_->masqueraded(1), 0) << "the device reached the server through its NAT";

    start_peer(cli_, 2, {"1", "0", "0", logs_.path() + "/cli", ngw_});
    connect_and_stream(11);
    EXPECT_GT(net_->masqueraded(2), 0) << "the viewer reached the server through its NAT";

    // Restarted on the same ports: the device loses its server link, is
    // reported offline, registers again and comes back online.
    ASSERT_EQ(peerd_.stop(), 0);
    ASSERT_FALSE(dev_.wait_for("ON_EVENT -200", k_connect_ms).empty()) << lines_of(dev_, "device");
    ASSERT_TRUE(start_peerd());
    ASSERT_FALSE(dev_.wait_for("ON_EVENT 200 " + uid_, k_back_online_ms).empty()) << lines_of(dev_, "device");
    connect_and_stream(21);
}

} // namespace
