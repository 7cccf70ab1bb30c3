// One unauthenticated peer against a device (the zep_peer program as a LAN
// device): what it floods or holds open must not lock viewers out, during
// the attack or after it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/hostile_attacks.h"
#include "tests/support/peer_process.h"
#include "zep/link/zep_link_table.h"

namespace {

constexpr int k_start_ms = 10000;

class HostileLink : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        mkdir((dir_.path() + "/dev").c_str(), 0700);
        mkdir((dir_.path() + "/cli").c_str(), 0700);
        std::string why;
        port_ = lp::start_device(dev_, ZEP_PEER_PROGRAM, dir_.path() + "/dev", 0, k_start_ms, &why);
        ASSERT_NE(port_, 0) << why;
        ASSERT_TRUE(cli_.start(ZEP_PEER_PROGRAM, {"1", "0", "0", dir_.path() + "/cli"}));
        ASSERT_EQ(cli_.wait_for("READY", k_start_ms), "READY");
    }
    // A viewer opens a link over UDP (linktype 1) or TCP (2); the connect's
    // result line.
    std::string viewer_connects(int linktype) {
        cli_.send("linktype " + std::to_string(linktype));
        if (cli_.wait_for("LINKTYPE", k_start_ms) != "LINKTYPE 0") return "no linktype";
        cli_.send("connect 127.0.0.1:" + std::to_string(port_) + " 5000");
        std::string r = zep_test::head(cli_.wait_for("CONNECT", 30000));
        if (r == "CONNECT 0") cli_.wait_for("ON_CONNECTED", 5000);
        return r;
    }
    // Ends the device and reads its log (complete once it has ended): the
    // table's count at each link it made, in order.
    std::vector<int> table_counts() {
        dev_.quit(10000);
        std::ifstream in(dir_.path() + "/dev/VIDIR.log.txt");
        std::string line;
        std::vector<int> n;
        while (std::getline(in, line)) {
            size_t at = line.find("link_create: ");
            if (at != std::string::npos) n.push_back(std::atoi(line.c_str() + at + 13));
        }
        return n;
    }
    zep_test::TempDir dir_;
    lp::PeerProcess dev_, cli_;
    int port_ = 0;
};

// 1100 HOLE_PUNCH messages with new sids on one connection: it may hold a
// bounded share of the table, viewers still connect meanwhile, and its
// links go with it.
TEST_F(HostileLink, HolePunchFloodHoldsAShareAndGoesWithItsConnection) {
    hostile::OneConn attacker((uint16_t)port_, 1);
    ASSERT_TRUE(attacker.connected());
    EXPECT_EQ(attacker.hole_punch_flood(1100, 0x10000), 1100u);
    EXPECT_EQ(viewer_connects(1), "CONNECT 0") << "UDP viewer during the flood";
    EXPECT_EQ(viewer_connects(2), "CONNECT 0") << "TCP viewer during the flood";
    attacker.leave();
    // The device notices the end of the connection at once (TCP); its links
    // are gone by the time a viewer's next link is made.
    EXPECT_EQ(viewer_connects(1), "CONNECT 0") << "UDP viewer after the flood";
    EXPECT_EQ(viewer_connects(2), "CONNECT 0") << "TCP viewer after the flood";
    std::vector<int> n = table_counts();
    ASSERT_FALSE(n.empty());
    EXPECT_LE(*std::max_element(n.begin(), n.end()), ZEP_LINK_PER_CONN_MAX + 8)
        << "one connection held more than its share";
    EXPECT_LE(n.back(), 8) << "the flood's links outlived their connection";
}

// Links a connection made but never opened time out while it stays.
TEST_F(HostileLink, NeverOpenedLinksTimeOut) {
    hostile::OneConn attacker((uint16_t)port_, 0);
    ASSERT_TRUE(attacker.connected());
    EXPECT_EQ(attacker.hole_punch_flood(50, 0x20000), 50u);
    ASSERT_EQ(viewer_connects(1), "CONNECT 0");
    // Past the time a link may wait for its open.
    std::this_thread::sleep_for(std::chrono::seconds(ZEP_LINK_UNOPENED_S + 1));
    ASSERT_EQ(viewer_connects(1), "CONNECT 0");
    std::vector<int> n = table_counts();
    ASSERT_FALSE(n.empty());
    EXPECT_GE(*std::max_element(n.begin(), n.end()), 40) << "the flood made no links";
    EXPECT_LE(n.back(), 8) << "never-opened links stayed";
}

// 1100 TCP connections say the transport hello and then nothing, from
// another address: viewers over UDP and TCP still connect, and again after.
TEST_F(HostileLink, SilentConnectionsDoNotLockOutViewers) {
    hostile::Held held;
    // Keys above the 15 bits a viewer draws: a squatted key is another case.
    EXPECT_GT(hostile::hello_then_silent(held, hostile::kAttackSource, (uint16_t)port_, 1100, 0x1000000), 900u);
    EXPECT_EQ(viewer_connects(1), "CONNECT 0") << "UDP viewer during the flood";
    EXPECT_EQ(viewer_connects(2), "CONNECT 0") << "TCP viewer during the flood";
    held.close_all();
    EXPECT_EQ(viewer_connects(1), "CONNECT 0") << "UDP viewer after the flood";
    EXPECT_EQ(viewer_connects(2), "CONNECT 0") << "TCP viewer after the flood";
}

} // namespace
