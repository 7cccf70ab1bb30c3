// zep-peerd between two real peers on the shared library: a device (role 0)
// that registers and logs in, and viewers that reach it by device id alone
// over every relay road, data checked both ways.
#include "tests/peerd/peerd_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include "zep_build_config.h"

using namespace peerd_test;
using peerd::PeerdProcess;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/zep_peerd_lib.XXXXXX";
        path = mkdtemp(t) ? t : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        if (path != "/tmp") std::filesystem::remove_all(path, ec);
    }
};

std::string field(const std::string &line, const std::string &name) {
    auto p = line.find(name + "=");
    if (p == std::string::npos) return "";
    p += name.size() + 1;
    return line.substr(p, line.find(' ', p) - p);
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

ViewerRun run_viewer(uint16_t http, const std::string &id, int type, int count, const std::string &dir) {
    PeerdProcess v;
    ViewerRun r;
    if (!v.start_program(ZEP_PEERD_LIBPEER,
                         {"viewer", std::to_string(http), id, std::to_string(type), std::to_string(count), dir}, "BYE",
                         60000))
        return r;
    r.status = v.wait_exit(10000);
    r.lines = v.lines();
    return r;
}

} // namespace

TEST(PeerdLibrary, ADeviceLogsInAndViewersReachItByIdOverEveryRelayRoad) {
    TempDir logs;
    PeerdProcess pd;
    ASSERT_TRUE(pd.start({"--dead-peer-ms", "2000"}));
    PeerdProcess device;
    ASSERT_TRUE(device.start_program(ZEP_PEERD_LIBPEER, {"device", std::to_string(pd.http_port), "SNLIB01", logs.path},
                                     "LOGIN id=", 30000));
    std::string login = device.wait_line("LOGIN id=", 0);
    std::string id = field(login, "id");
    ASSERT_FALSE(id.empty()) << login;
    EXPECT_NE(login.find("code=200 DevOnline"), std::string::npos) << login;
    EXPECT_NE(device.wait_line("EVENT 200 " + id, 2000), "");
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
            ViewerRun r = run_viewer(pd.http_port, id, type, 100, logs.path);
            EXPECT_EQ(r.status, 0);
            std::string connect = r.find("CONNECT ");
            EXPECT_EQ(connect, std::string("CONNECT 0 type=") + (type == 8 ? "8" : "16"));
            EXPECT_NE(r.find("ECHOED 100 bad=0"), "");
            std::string report = r.find("REPORT ");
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
    ViewerRun r = run_viewer(pd.http_port, id, 16, 1, logs.path);
    EXPECT_EQ(r.find("CONNECT "), "CONNECT -311 type=0");
    EXPECT_NE(r.find("REPORT ").find("\"crr\": 1008"), std::string::npos) << r.find("REPORT ");
    EXPECT_EQ(pd.stop(), 0);
}

TEST(PeerdLibrary, AWakeUpStartLogsInWithoutTheGatewayAndIsReachable) {
    TempDir logs;
    PeerdProcess pd;
    ASSERT_TRUE(pd.start({}));
    // The id and key of an earlier registration, as the device kept them.
    Json reg(http_post(pd.http_port, reg_target("SNWAKE1"), reg_body("SNWAKE1")).body);
    std::string id = reg.str("id");
    std::string pconv = std::to_string(long(reg.num("pconv")));
    ASSERT_FALSE(id.empty());
    size_t cur = pd.line_count();
    PeerdProcess device;
    ASSERT_TRUE(device.start_program(
        ZEP_PEERD_LIBPEER,
        {"device", std::to_string(pd.http_port), "SNWAKE1", logs.path, std::to_string(pd.p2p_port), pconv, id},
        "LOGIN id=", 30000));
    EXPECT_EQ(field(device.wait_line("LOGIN id=", 0), "id"), id);
    std::string online = pd.wait_line("device online id=" + id, 2000, &cur);
    EXPECT_NE(online.find("via=wakeup"), std::string::npos) << online;
    EXPECT_NE(pd.wait_line("proto=tcp cmd=WAKEUP_LOGIN sid=" + pconv + " hkey=0 ", 0), "");
    EXPECT_FALSE(pd.has_line("http POST", cur));
    ViewerRun r = run_viewer(pd.http_port, id, 16, 20, logs.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.find("ECHOED 20 bad=0"), "");
    device.send_line("quit");
    EXPECT_EQ(device.wait_exit(10000), 0);
    EXPECT_EQ(pd.stop(), 0);
}
