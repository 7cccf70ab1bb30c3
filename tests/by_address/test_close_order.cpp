// A close does not overtake the data sent before it: a client that sends two
// frames and closes at once, link after link; the device must have both
// frames of each link before it hears of the close. Nor does a stop right
// after the close lose them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/peer_process.h"

namespace {

constexpr int k_start_ms = 20000;
constexpr int k_links = 100;

struct Carrier {
    const char *name;
    int linktype; // ZEP_SetLinkType on the client: 0 automatic (TCP here), 1 UDP
};

class CloseOrder : public ::testing::TestWithParam<Carrier> {};

TEST_P(CloseOrder, EveryFrameSentBeforeACloseArrivesBeforeThePeersOnClosed) {
    zep_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    mkdir((dir.path() + "/dev").c_str(), 0700);
    mkdir((dir.path() + "/cli").c_str(), 0700);
    lp::PeerProcess dev, cli;
    std::string why;
    int port = lp::start_device(dev, ZEP_PEER_PROGRAM, dir.path() + "/dev", 0, k_start_ms, &why);
    ASSERT_NE(port, 0) << why;
    dev.send("tally");
    ASSERT_EQ(dev.wait_for("TALLY", k_start_ms), "TALLY");
    ASSERT_TRUE(cli.start(ZEP_PEER_PROGRAM, {"1", "0", "0", dir.path() + "/cli"}));
    ASSERT_EQ(cli.wait_for("READY", k_start_ms), "READY");
    if (GetParam().linktype) {
        cli.send("linktype " + std::to_string(GetParam().linktype));
        ASSERT_EQ(cli.wait_for("LINKTYPE", k_start_ms), "LINKTYPE 0");
    }
    // Stream 9 begins with frames of 65535 and 65536 bytes: the close is
    // queued behind more than a transport packet of data.
    cli.send("burst 127.0.0.1:" + std::to_string(port) + " 5000 " + std::to_string(k_links) + " 9");
    ASSERT_EQ(cli.wait_for("BURST", 120000), "BURST " + std::to_string(k_links) + " " + std::to_string(k_links));
    int in_order = 0;
    for (int i = 0; i < k_links; ++i) {
        std::string closed = dev.wait_for("ON_CLOSED", 10000);
        ASSERT_NE(closed, "") << "link " << i << " was not reported closed";
        in_order += closed == "ON_CLOSED -101 CloseByPeer frames=2";
        EXPECT_EQ(closed, "ON_CLOSED -101 CloseByPeer frames=2") << "link " << i;
    }
    if (in_order != k_links)
        ADD_FAILURE() << in_order << " of " << k_links << " links in order; the device wrote:\n" << lp::lines_of(dev);
    EXPECT_EQ(dev.quit(20000), 0);
    EXPECT_EQ(cli.quit(20000), 0);
}

// A client that sends, closes its link and stops at once, the usual end of a
// program, one client process after another. The device is busy for a moment
// with the first frame of each link, so the client's frames are still queued
// when it stops, and answers every frame, so the client's transport is busy
// with the answers when the close comes. Every round the device must have
// every frame and then the close.
TEST_P(CloseOrder, FramesAndTheCloseSurviveAStopRightAfterTheClose) {
    constexpr int k_rounds = 8;
    constexpr int k_frames = 14;    // every frame size once, 1 byte to 1 MiB
    constexpr int k_stall_ms = 200; // well inside the close's 2 s
    zep_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    mkdir((dir.path() + "/dev").c_str(), 0700);
    mkdir((dir.path() + "/cli").c_str(), 0700);
    lp::PeerProcess dev;
    std::string why;
    int port = lp::start_device(dev, ZEP_PEER_PROGRAM, dir.path() + "/dev", 0, k_start_ms, &why);
    ASSERT_NE(port, 0) << why;
    dev.send("tally");
    ASSERT_EQ(dev.wait_for("TALLY", k_start_ms), "TALLY");
    dev.send("echo");
    ASSERT_EQ(dev.wait_for("ECHO", k_start_ms), "ECHO");
    dev.send("stall " + std::to_string(k_stall_ms));
    ASSERT_EQ(dev.wait_for("STALL", k_start_ms), "STALL " + std::to_string(k_stall_ms));
    const std::string want = "ON_CLOSED -101 CloseByPeer frames=" + std::to_string(k_frames);
    for (int round = 0; round < k_rounds; ++round) {
        lp::PeerProcess cli;
        ASSERT_TRUE(cli.start(ZEP_PEER_PROGRAM, {"1", "0", "0", dir.path() + "/cli"}));
        ASSERT_EQ(cli.wait_for("READY", k_start_ms), "READY");
        cli.send("linktype " + std::to_string(GetParam().linktype));
        ASSERT_EQ(cli.wait_for("LINKTYPE", k_start_ms), "LINKTYPE 0");
        cli.send("connect 127.0.0.1:" + std::to_string(port) + " 5000");
        ASSERT_EQ(zep_test::head(cli.wait_for("CONNECT", k_start_ms)), "CONNECT 0") << "round " << round;
        // Sent, closed and stopped without a pause between.
        cli.send("send " + std::to_string(k_frames) + " " + std::to_string(round) + " 0");
        cli.send("close");
        EXPECT_EQ(cli.quit(20000), 0) << "round " << round;
        EXPECT_EQ(cli.wait_for("SENT", 0).rfind("SENT " + std::to_string(k_frames) + " ", 0), 0u) << lp::lines_of(cli);
        std::string closed = dev.wait_for("ON_CLOSED", 10000);
        ASSERT_EQ(closed, want) << "round " << round << "; the device wrote:\n" << lp::lines_of(dev);
    }
    EXPECT_EQ(dev.quit(20000), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, CloseOrder, ::testing::Values(Carrier{"Tcp", 0}, Carrier{"Udp", 1}),
                         [](const ::testing::TestParamInfo<Carrier> &i) { return std::string(i.param.name); });

} // namespace
