// zep-peerd between two real peers on the shared library: a device (role 0)
// that registers and logs in, and viewers that reach it by device id alone
// over every relay road, data checked both ways.
#include "tests/peerd/peerd_test_util.h"

#include <gtest/gtest.h>

#include "tests/support/peer_process.h"
#include "zep_build_config.h"

using namespace peerd_test;
using peerd::PeerdProcess;

namespace {

using zep_test::field;
using zep_test::head;

constexpr int k_start_ms = 10000;

// A peer program that uses zep-peerd as its gateway, with the peer
// information that the registration below is checked against.
bool start_peer(lp::PeerProcess &p, int role, uint16_t http, const std::string &dir,
                const std::vector<std::string> &more) {
    std::vector<std::string> args = {
        std::to_string(role), "0",         "0",         dir,        "ngw=127.0.0.1:" + std::to_string(http),
        "max_ch=2",           "module=M1", "fw=10.2.3", "odm=ODM7", "area=EU"};
    args.insert(args.end(), more.begin(), more.end());
    return p.start(ZEP_PEER_PROGRAM, args) && p.wait_for("READY", k_start_ms) == "READY";
}

// A device (role 0) that registers, or with wakeup= starts by wake-up, and
// echoes every message back on its link.
bool start_device(lp::PeerProcess &d, uint16_t http, const std::string &dir, const std::string &sn,
                  const std::vector<std::string> &more = {}) {
    std::vector<std::string> args = {"sn=" + sn, "update"};
    args.insert(args.end(), more.begin(), more.end());
    if (!start_peer(d, 0, http, dir, args)) return false;
    d.send("tally");
    d.send("echo");
    return d.wait_for("TALLY", k_start_ms) == "TALLY" && d.wait_for("ECHO", k_start_ms) == "ECHO";
}

// A viewer run to its end: its exit status and lines.
struct ViewerRun {
    int status = -1;
    std::vector<std::string> lines;
    std::string find(const std::string &prefix) const {
        for (auto &l : lines)
            if (l.compare(0, prefix.size(), prefix) == 0) return l;
        return "";
    }
};

// A viewer that connects to the device by id with the link type forced,
// sends count numbered messages (the priorities alternating) and checks
// their echoes, then closes.
ViewerRun run_viewer(uint16_t http, const std::string &id, int type, int count, const std::string &dir) {
    lp::PeerProcess v;
    ViewerRun r;
    if (!start_peer(v, 1, http, dir, {"sn="})) return r;
    v.send("linktype " + std::to_string(type));
    v.wait_for("LINKTYPE", k_start_ms);
    v.send("connectid " + id + " 10000");
    std::string connect = v.wait_for("CONNECT", 20000);
    v.send("info");
    v.wait_for("INFO", k_start_ms);
    if (head(connect) == "CONNECT 0") {
        v.send("echotest " + std::to_string(count));
        v.wait_for("ECHOED", 30000);
    }
    v.send("close");
    v.wait_for("CLOSED_LOCAL", k_start_ms);
    r.status = v.quit(10000);
    r.lines = v.lines();
    return r;
}

} // namespace

TEST(PeerdLibrary, ADeviceLogsInAndViewersReachItByIdOverEveryRelayRoad) {
    zep_test::TempDir logs;
    PeerdProcess pd;
    ASSERT_TRUE(pd.start({"--dead-peer-ms", "2000"}));
    lp::PeerProcess device;
    ASSERT_TRUE(start_device(device, pd.http_port, logs.path(), "SNLIB01")) << lp::lines_of(device);
    std::string login = device.wait_for("ON_DEV_LOGIN", 30000);
    std::string id = field(login, "id");
    ASSERT_FALSE(id.empty()) << login;
    EXPECT_NE(login.find(" 200 DevOnline"), std::string::npos) << login;
    EXPECT_NE(device.wait_for("ON_EVENT 200 " + id, 2000), "");
    // The registration as the library sends it, the login as it reached us.
    EXPECT_NE(pd.wait_line("http POST target=/address/device?sn=SNLIB01&max_ch=2 body=sn=SNLIB01&module=M1&odm=ODM7"
                           "&hwcode=&fwversion=10020300&version=01060400&area=EU&install_type=0&cloudrecord=0"
                           "&stream_des={\"ch_count\":2,\"channels\":[{\"ch_id\":0,\"stream\":[0,1]},"
                           "{\"ch_id\":1,\"stream\":[0,1]}]}&r=",
                           0),
              "");
    std::string online = pd.wait_line("device online id=" + id, 0);
    EXPECT_NE(online.find("via=login"), std::string::npos) << online;
    EXPECT_NE(online.find("fw=10.2.3 libver=" ZEP_VERSION " odm=ODM7 max_ch=2"), std::string::npos) << online;

    for (const char *mode : {"res", "s2a"}) {
        pd.send_line(std::string("--p2pchannel ") + mode);
        ASSERT_NE(pd.wait_line(std::string("control ok --p2pchannel ") + mode, 2000), "");
        for (int type : {0, 8, 16}) {
            SCOPED_TRACE(std::string(mode) + " type " + std::to_string(type));
            ViewerRun r = run_viewer(pd.http_port, id, type, 100, logs.path());
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(head(r.find("CONNECT ")), "CONNECT 0");
            EXPECT_EQ(field(r.find("INFO "), "type"), type == 8 ? "8" : "16");
            EXPECT_NE(r.find("ECHOED 100 bad=0"), "");
            std::string report = r.find("ON_REPORT ");
            EXPECT_NE(report.find("\"ist\": 1"), std::string::npos) << report;
            EXPECT_NE(report.find("\"tp\": " + std::to_string(pd.relay_port)), std::string::npos) << report;
            EXPECT_NE(report.find("\"id\": \"" + id + "\""), std::string::npos) << report;
        }
    }
    EXPECT_FALSE(pd.has_line("p2p refuse"));
    EXPECT_FALSE(pd.has_line("relay refuse"));

    // The device gone, its id is not online: the viewer hears 1008.
    device.kill_now();
    ASSERT_NE(pd.wait_line("device offline id=" + id, 10000), "");
    ViewerRun r = run_viewer(pd.http_port, id, 16, 1, logs.path());
    EXPECT_EQ(head(r.find("CONNECT ")), "CONNECT -311");
    EXPECT_EQ(field(r.find("INFO "), "type"), "0");
    EXPECT_NE(r.find("ON_REPORT ").find("\"crr\": 1008"), std::string::npos) << r.find("ON_REPORT ");
    EXPECT_EQ(pd.stop(), 0);
}

TEST(PeerdLibrary, AWakeUpStartLogsInWithoutTheGatewayAndIsReachable) {
    zep_test::TempDir logs;
    PeerdProcess pd;
    ASSERT_TRUE(pd.start({}));
    // The id and key of an earlier registration, as the device kept them.
    Json reg(http_post(pd.http_port, reg_target("SNWAKE1"), reg_body("SNWAKE1")).body);
    std::string id = reg.str("id");
    std::string pconv = std::to_string(long(reg.num("pconv")));
    ASSERT_FALSE(id.empty());
    size_t cur = pd.line_count();
    lp::PeerProcess device;
    ASSERT_TRUE(start_device(device, pd.http_port, logs.path(), "SNWAKE1",
                             {"wakeup=" + std::to_string(pd.p2p_port) + ":" + pconv + ":" + id}))
        << lp::lines_of(device);
    EXPECT_EQ(field(device.wait_for("ON_DEV_LOGIN", 30000), "id"), id);
    std::string online = pd.wait_line("device online id=" + id, 2000, &cur);
    EXPECT_NE(online.find("via=wakeup"), std::string::npos) << online;
    EXPECT_NE(pd.wait_line("proto=tcp cmd=WAKEUP_LOGIN sid=" + pconv + " hkey=0 ", 0), "");
    EXPECT_FALSE(pd.has_line("http POST", cur));
    ViewerRun r = run_viewer(pd.http_port, id, 16, 20, logs.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.find("ECHOED 20 bad=0"), "");
    EXPECT_EQ(device.quit(10000), 0);
    EXPECT_EQ(pd.stop(), 0);
}
