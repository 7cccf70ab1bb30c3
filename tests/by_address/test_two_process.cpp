// Two processes talking through the public interface only: a LAN device
// (role 2) listening on a loopback port and a client (role 1) that connects
// to it by address, each a zep_peer process linked against the shared
// library. Frames of 1 byte to 1 MiB go both ways and are compared whole on
// arrival; closing and killing either side ends the link on the other.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/peer_process.h"

namespace {

using zep_test::field;

constexpr int k_start_ms = 20000;
constexpr int k_stream_ms = 120000;
constexpr int k_frames = 28; // two rounds of every frame size, 1 byte to 1 MiB
constexpr int k_prior_frames = 14;

struct Transport {
    const char *name;
    int linktype; // what the client sets with ZEP_SetLinkType; 0 = automatic
    int code;
    const char *text;
    int type;
};

class TwoProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        mkdir((dir_.path() + "/dev").c_str(), 0700);
        mkdir((dir_.path() + "/cli").c_str(), 0700);
    }
    // Starts both peers and connects the client; the device's keepalive of
    // dead peers is `alive` seconds (times three).
    void connect(const Transport &t, int alive = 0) {
        std::string why;
        port_ = lp::start_device(dev_, ZEP_PEER_PROGRAM, dir_.path() + "/dev", alive, k_start_ms, &why);
        ASSERT_NE(port_, 0) << why;
        ASSERT_TRUE(cli_.start(ZEP_PEER_PROGRAM, {"1", "0", std::to_string(alive), dir_.path() + "/cli"}));
        ASSERT_EQ(cli_.wait_for("READY", k_start_ms), "READY");
        if (t.linktype) {
            cli_.send("linktype " + std::to_string(t.linktype));
            ASSERT_EQ(cli_.wait_for("LINKTYPE", k_start_ms), "LINKTYPE 0");
        }
        cli_.send("connect 127.0.0.1:" + std::to_string(port_) + " 5000");
        ASSERT_EQ(zep_test::head(cli_.wait_for("CONNECT", 30000)), "CONNECT 0");
        std::string want = "ON_CONNECTED " + std::to_string(t.code) + " " + t.text + " ";
        cli_on_ = cli_.wait_for("ON_CONNECTED", 1000);
        dev_on_ = dev_.wait_for("ON_CONNECTED", 10000);
        ASSERT_EQ(cli_on_.rfind(want, 0), 0u) << cli_on_;
        ASSERT_EQ(dev_on_.rfind(want, 0), 0u) << dev_on_;
    }
    // One stream from `from` to `to`, compared frame by frame on arrival.
    void stream(lp::PeerProcess &from, lp::PeerProcess &to, int n, int seed, int prio) {
        to.send("expect " + std::to_string(n) + " " + std::to_string(seed));
        ASSERT_EQ(to.wait_for("EXPECTING", k_start_ms), "EXPECTING " + std::to_string(n));
        from.send("send " + std::to_string(n) + " " + std::to_string(seed) + " " + std::to_string(prio));
        std::string sent = from.wait_for("SENT", k_stream_ms);
        ASSERT_EQ(sent.rfind("SENT " + std::to_string(n), 0), 0u) << sent << " / " << from.wait_for("SEND_FAIL", 1);
        std::string done = to.wait_for("RECV_DONE", k_stream_ms);
        ASSERT_EQ(done.rfind("RECV_DONE " + std::to_string(n), 0), 0u) << done << " / " << to.wait_for("RECV_FAIL", 1);
        EXPECT_EQ(field(done, "crc"), field(sent, "crc"));
    }
    zep_test::TempDir dir_;
    lp::PeerProcess dev_, cli_;
    int port_ = 0;
    std::string cli_on_, dev_on_;
};

class Carried : public TwoProcess, public ::testing::WithParamInterface<Transport> {};

TEST_P(Carried, FramesOfEverySizeGoBothWaysAndACloseReachesThePeer) {
    const Transport &t = GetParam();
    connect(t);
    if (HasFatalFailure()) return;
    // Both ends name the same link, of the same type, from the right peer.
    EXPECT_EQ(field(cli_on_, "sid"), field(dev_on_, "sid"));
    EXPECT_EQ(field(cli_on_, "type"), std::to_string(t.type));
    EXPECT_EQ(field(dev_on_, "type"), std::to_string(t.type));
    EXPECT_EQ(field(cli_on_, "port"), std::to_string(port_));
    EXPECT_EQ(field(cli_on_, "ip"), "127.0.0.1");
    EXPECT_EQ(field(dev_on_, "ip"), "127.0.0.1");
    // The transport that carries the link is the one its type names: one TCP
    // connection between the two for a TCP link, none for a UDP link.
    // The device outlives earlier tests' clients, whose connections it may
    // still be closing: its count is awaited, with a deadline.
    const int want_tcp = t.type == 2 ? 1 : 0;
    EXPECT_EQ(lp::await_tcp_connections(dev_.pid(), port_, want_tcp, 3000), want_tcp);
    std::string seen;
    if (lp::tcp_connections(cli_.pid(), port_, &seen) != want_tcp)
        ADD_FAILURE() << "the client's TCP sockets (device port " << port_ << "):\n"
                      << seen << "it wrote:\n"
                      << lp::lines_of(cli_);
    std::string report = cli_.wait_for("ON_REPORT", 1000);
    EXPECT_NE(report.find(std::string("\"cr\": \"") + t.text + "\",\"cer\": 0,\"cir\": 0"), std::string::npos)
        << report;
    cli_.send("info");
    std::string info = cli_.wait_for("INFO", k_start_ms);
    EXPECT_EQ(field(info, "sid"), field(cli_on_, "sid"));
    EXPECT_EQ(field(info, "port"), std::to_string(port_));

    stream(cli_, dev_, k_frames, 11, 0);
    if (HasFatalFailure()) return;
    stream(dev_, cli_, k_frames, 12, 0);
    if (HasFatalFailure()) return;
    stream(cli_, dev_, k_prior_frames, 13, 1); // DATA_PRIOR
    if (HasFatalFailure()) return;
    stream(dev_, cli_, k_prior_frames, 14, 1);
    if (HasFatalFailure()) return;

    cli_.send("close");
    EXPECT_EQ(cli_.wait_for("CLOSED_LOCAL", k_start_ms), "CLOSED_LOCAL 0");
    EXPECT_EQ(dev_.wait_for("ON_CLOSED", 10000), "ON_CLOSED -101 CloseByPeer");
    EXPECT_EQ(dev_.quit(20000), 0);
    EXPECT_EQ(cli_.quit(20000), 0);
    EXPECT_FALSE(cli_.saw("ON_CLOSED")) << "the closing side gets no callback";
    EXPECT_FALSE(dev_.saw("ON_CLOSED -100")) << "one report per link";
    EXPECT_FALSE(dev_.saw("RECV_FAIL"));
    EXPECT_FALSE(cli_.saw("RECV_FAIL"));
}

INSTANTIATE_TEST_SUITE_P(Links, Carried,
                         ::testing::Values(Transport{"Tcp", 0, 101, "IpTcp", 2}, Transport{"Udp", 1, 100, "IpUdp", 1}),
                         [](const ::testing::TestParamInfo<Transport> &i) { return std::string(i.param.name); });

TEST_F(TwoProcess, CloseFromTheDeviceIsReportedOnceOnTheClient) {
    connect(Transport{"Tcp", 0, 101, "IpTcp", 2});
    if (HasFatalFailure()) return;
    dev_.send("close");
    EXPECT_EQ(dev_.wait_for("CLOSED_LOCAL", k_start_ms), "CLOSED_LOCAL 0");
    EXPECT_EQ(cli_.wait_for("ON_CLOSED", 10000), "ON_CLOSED -101 CloseByPeer");
    // The connection's end follows the close request: no second report.
    EXPECT_EQ(cli_.wait_for("ON_CLOSED", 1000), "");
    cli_.send("close"); // the client's link stays until it closes it
    EXPECT_EQ(cli_.wait_for("CLOSED_LOCAL", k_start_ms), "CLOSED_LOCAL 0");
    EXPECT_EQ(cli_.quit(20000), 0);
    EXPECT_EQ(dev_.quit(20000), 0);
}

TEST_F(TwoProcess, KillingTheClientEndsTheLinkOnTheDevice) {
    connect(Transport{"Tcp", 0, 101, "IpTcp", 2});
    if (HasFatalFailure()) return;
    cli_.kill_now();
    EXPECT_EQ(dev_.wait_for("ON_CLOSED", 15000), "ON_CLOSED -100 Close");
    EXPECT_EQ(dev_.quit(20000), 0);
}

TEST_F(TwoProcess, KillingTheDeviceEndsTheUdpLinkOnTheClient) {
    // Dead-peer time-out of the client's UDP connection: 3 x 1 s.
    connect(Transport{"Udp", 1, 100, "IpUdp", 1}, 1);
    if (HasFatalFailure()) return;
    dev_.kill_now();
    EXPECT_EQ(cli_.wait_for("ON_CLOSED", 20000), "ON_CLOSED -100 Close");
    EXPECT_EQ(cli_.quit(20000), 0);
}

TEST_F(TwoProcess, ConnectToAPortWithoutDeviceFailsAndIsReported) {
    // The port stays bound here, never listening, for the whole test: a
    // port found free and let go may be a device's of a test running beside
    // this one by the time the client connects.
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{held};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr *>(&a), &len), 0);
    ASSERT_TRUE(cli_.start(ZEP_PEER_PROGRAM, {"1", "0", "0", dir_.path() + "/cli"}));
    ASSERT_EQ(cli_.wait_for("READY", k_start_ms), "READY");
    cli_.send("connect 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " 2000");
    EXPECT_EQ(zep_test::head(cli_.wait_for("CONNECT", 30000)), "CONNECT -332");
    std::string report = cli_.wait_for("ON_REPORT", 1000);
    EXPECT_NE(report.find("\"cer\": -332,\"cir\": -332"), std::string::npos) << report;
    EXPECT_FALSE(cli_.saw("ON_CONNECTED"));
    EXPECT_EQ(cli_.quit(20000), 0);
}

} // namespace
