// A viewer reaches a device by its id alone: three processes on 127.0.0.1
// (zep-peerd as gateway, peer-to-peer server and relay; a device, role 0,
// that registers and logs in there; a viewer, role 1), the device and the
// viewer being zep_peer processes linked against the shared library. Each
// road is forced in its own test; data goes both ways over the road taken and
// the connect report is checked member by member and as a whole text.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/peerd_launch.h"

namespace {

using zep_test::field;

constexpr int k_start_ms = 20000;
constexpr int k_connect_ms = 60000;
constexpr int k_stream_ms = 60000;
constexpr int k_frames = 14; // every frame size once, 1 byte to 1 MiB

struct Road {
    const char *name;
    int linktype;           // ZEP_SetLinkType on the viewer; 0 = automatic
    const char *p2pchannel; // how zep-peerd answers P2PCHANNEL
    int result;             // of ZEP_LINK_Connect
    const char *cr;         // the report's road text
    int type;               // the link type the viewer's on_connected reports
};

void PrintTo(const Road &r, std::ostream *os) { *os << r.name; }

std::string road_name(const ::testing::TestParamInfo<Road> &p) { return p.param.name; }

class Servers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        mkdir((dir_.path() + "/dev").c_str(), 0700);
        mkdir((dir_.path() + "/cli").c_str(), 0700);
    }
    // zep-peerd and an online device.
    void start_servers(const char *p2pchannel, const std::vector<std::string> &switches = {}) {
        std::vector<std::string> args = {"--host", "127.0.0.1", "--p2pchannel", p2pchannel};
        args.insert(args.end(), switches.begin(), switches.end());
        ASSERT_TRUE(peerd_.start(args));
        ngw_ = "ngw=127.0.0.1:" + std::to_string(peerd_.http_port);
        for (int attempt = 0; attempt < 3; ++attempt) {
            int port = lp::free_port();
            ASSERT_NE(port, 0);
            ASSERT_TRUE(dev_.start(ZEP_PEER_PROGRAM, {"0", std::to_string(port), "0", dir_.path() + "/dev", ngw_,
                                                      "update", "sn=SN" + std::to_string(port)}));
            std::string r;
            do r = dev_.wait_for("", k_start_ms);
            while (!r.empty() && r != "READY" && r != "INIT_FAIL");
            dev_port_ = port;
            if (r == "READY") break;
            dev_.kill_now(); // the port was taken in between: pick another
        }
        ASSERT_TRUE(dev_.saw("READY")) << lines_of(dev_);
        std::string login = dev_.wait_for("ON_DEV_LOGIN", k_start_ms);
        ASSERT_FALSE(login.empty()) << "the device did not log in\n" << lines_of(dev_);
        uid_ = field(login, "id");
        ASSERT_FALSE(uid_.empty());
        ASSERT_NE(dev_.wait_for("ON_EVENT 200 " + uid_, k_start_ms), "") << lines_of(dev_);
    }
    void start_viewer(int linktype) {
        ASSERT_TRUE(cli_.start(ZEP_PEER_PROGRAM, {"1", "0", "0", dir_.path() + "/cli", ngw_}));
        ASSERT_EQ(cli_.wait_for("READY", k_start_ms), "READY");
        cli_.send("linktype " + std::to_string(linktype));
        ASSERT_EQ(cli_.wait_for("LINKTYPE", k_start_ms), "LINKTYPE 0");
    }
    void stream(lp::PeerProcess &from, lp::PeerProcess &to, int seed) {
        ASSERT_EQ(lp::check_stream(from, to, k_frames, seed, k_stream_ms), "");
    }
    zep_test::TempDir dir_;
    peerd::PeerdProcess peerd_;
    lp::PeerProcess dev_, cli_;
    std::string ngw_, uid_;
    int dev_port_ = 0;
};

class ById : public Servers, public ::testing::WithParamInterface<Road> {};
using ByIdLoss = Servers;

const char *text_of(const cJSON *o, const char *name) {
    const cJSON *m = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(m) ? m->valuestring : nullptr;
}

// The sid, unsigned, comes back whole through a cast to uint32_t (valueint
// would stop at INT_MAX).
int int_of(const cJSON *o, const char *name, bool *ok) {
    const cJSON *m = cJSON_GetObjectItem(o, name);
    if (!cJSON_IsNumber(m)) {
        *ok = false;
        return 0;
    }
    return static_cast<int>(static_cast<long long>(m->valuedouble));
}

// Every member present with the value this attempt must have given, and the
// text exactly what the report's format makes of those values.
void check_report(const std::string &json, const Road &r, const std::string &uid, uint32_t sid, uint16_t p2p_port,
                  uint16_t relay_port) {
    cJSON *o = cJSON_Parse(json.c_str());
    ASSERT_NE(o, nullptr) << json;
    static const char *const ints[] = {"sid", "cer", "cir", "crr", "chr", "ctr", "ct",  "ict",
                                       "rct", "hct", "tct", "hp",  "tp",  "prp", "rsp", "esp",
                                       "rsb", "esb", "rrp", "erp", "rrb", "erb", "ist"};
    static const char *const texts[] = {"huxav", "cr",   "id",   "ha",   "ta",   "pra",  "user",
                                        "pmod",  "sysn", "sysv", "appn", "appv", "nett", "netp"};
    bool ok = true;
    int v[sizeof ints / sizeof *ints];
    for (size_t i = 0; i < sizeof ints / sizeof *ints; ++i) v[i] = int_of(o, ints[i], &ok);
    ASSERT_TRUE(ok) << json;
    for (const char *t : texts) ASSERT_NE(text_of(o, t), nullptr) << t << " in " << json;
    EXPECT_EQ(cJSON_GetArraySize(o), 37);
    EXPECT_STREQ(text_of(o, "huxav"), "1.6.4.0");
    EXPECT_EQ(static_cast<uint32_t>(int_of(o, "sid", &ok)), sid);
    EXPECT_STREQ(text_of(o, "cr"), r.cr);
    EXPECT_EQ(int_of(o, "cer", &ok), r.result);
    // Not on the LAN; forced hole and relay types skip the LAN step.
    EXPECT_EQ(int_of(o, "cir", &ok), r.linktype <= 2 ? -320 : -1);
    EXPECT_EQ(int_of(o, "crr", &ok), 0);
    EXPECT_EQ(int_of(o, "chr", &ok), -1); // the hole step is a placeholder
    EXPECT_EQ(int_of(o, "ctr", &ok), r.result == 0 ? 0 : -1);
    if (r.result == 0) {
        EXPECT_GT(int_of(o, "ct", &ok), 0); // the open alone takes a round trip
    }
    EXPECT_STREQ(text_of(o, "id"), uid.c_str());
    EXPECT_STREQ(text_of(o, "ha"), "127.0.0.1");
    EXPECT_EQ(int_of(o, "hp", &ok), p2p_port);
    EXPECT_STREQ(text_of(o, "ta"), r.result == 0 ? "127.0.0.1" : "0.0.0.0");
    EXPECT_EQ(int_of(o, "tp", &ok), r.result == 0 ? relay_port : 0);
    EXPECT_STREQ(text_of(o, "pra"), "0.0.0.0");
    EXPECT_EQ(int_of(o, "ist", &ok), r.result == 0 ? 1 : 0);
    for (const char *t : {"user", "pmod", "sysn", "sysv", "appn", "appv", "nett", "netp"})
        EXPECT_STREQ(text_of(o, t), "");
    char want[2048];
    snprintf(want, sizeof want,
             "{\"huxav\":\"%s\",\"sid\":%u,\"cr\": \"%s\",\"cer\": %d,\"cir\": %d,\"crr\": %d,\"chr\": %d,\"ctr\": %d,"
             "\"ct\": %d,\"ict\": %d,\"rct\": %d,\"hct\": %d,\"tct\": %d,\"id\": \"%s\",\"ha\": \"%s\",\"hp\": %d,"
             "\"ta\": \"%s\",\"tp\": %d,\"pra\": \"%s\",\"prp\": %d,\"rsp\": %d,\"esp\": %d,\"rsb\": %d,\"esb\": %d,"
             "\"rrp\": %d,\"erp\": %d,\"rrb\": %d,\"erb\": %d,\"ist\": %d,\"user\": \"%s\",\"pmod\": \"%s\","
             "\"sysn\": \"%s\",\"sysv\": \"%s\",\"appn\": \"%s\",\"appv\": \"%s\",\"nett\": \"%s\",\"netp\": \"%s\"}",
             text_of(o, "huxav"), static_cast<uint32_t>(v[0]), text_of(o, "cr"), v[1], v[2], v[3], v[4], v[5], v[6],
             v[7], v[8], v[9], v[10], text_of(o, "id"), text_of(o, "ha"), v[11], text_of(o, "ta"), v[12],
             text_of(o, "pra"), v[13], v[14], v[15], v[16], v[17], v[18], v[19], v[20], v[21], v[22],
             text_of(o, "user"), text_of(o, "pmod"), text_of(o, "sysn"), text_of(o, "sysv"), text_of(o, "appn"),
             text_of(o, "appv"), text_of(o, "nett"), text_of(o, "netp"));
    EXPECT_EQ(json, want);
    cJSON_Delete(o);
}

TEST_P(ById, ConnectsOverTheRoadItsTypeAllows) {
    const Road &r = GetParam();
    start_servers(r.p2pchannel);
    start_viewer(r.linktype);
    cli_.send("connectid " + uid_ + " 10000");
    std::string rt = zep_test::head(cli_.wait_for("CONNECT", k_connect_ms));
    ASSERT_EQ(rt, "CONNECT " + std::to_string(r.result)) << [&] {
        std::string all;
        for (auto &l : cli_.lines()) all += "viewer: " + l + "\n";
        for (auto &l : peerd_.lines()) all += "peerd: " + l + "\n";
        return all;
    }();
    std::string report = cli_.wait_for("ON_REPORT ", 1000);
    ASSERT_FALSE(report.empty()) << "every attempt is reported";
    report = report.substr(strlen("ON_REPORT "));

    if (r.result != 0) {
        // The gateway's answer gave the link its sid before the attempt failed.
        std::string session = peerd_.wait_line("client session uid=" + uid_, 1000);
        ASSERT_FALSE(session.empty());
        check_report(report, r, uid_, static_cast<uint32_t>(std::stoul(field(session, "sid"))), peerd_.p2p_port,
                     peerd_.relay_port);
        return;
    }
    std::string cli_on = cli_.wait_for("ON_CONNECTED", 1000);
    std::string dev_on = dev_.wait_for("ON_CONNECTED", 10000);
    ASSERT_EQ(field(cli_on, "type"), std::to_string(r.type)) << cli_on;
    ASSERT_FALSE(dev_on.empty());
    EXPECT_EQ(field(cli_on, "sid"), field(dev_on, "sid"));
    uint32_t sid = static_cast<uint32_t>(std::stoul(field(cli_on, "sid")));
    check_report(report, r, uid_, sid, peerd_.p2p_port, peerd_.relay_port);
    // The relay carried the open: both ends logged in there.
    EXPECT_NE(peerd_.wait_line("relay login device sid=" + std::to_string(sid), 1000), "");
    EXPECT_NE(peerd_.wait_line("relay login client sid=" + std::to_string(sid), 1000), "");

    cli_.send("info");
    std::string info = cli_.wait_for("INFO", k_start_ms);
    EXPECT_EQ(info.rfind("INFO 0 ", 0), 0u) << info;
    EXPECT_EQ(field(info, "type"), std::to_string(r.type));
    for (const char *t : {"total", "resolve", "relay", "relay_req", "relay_login"}) EXPECT_NE(field(info, t), "") << t;

    stream(cli_, dev_, 11);
    stream(dev_, cli_, 12);
    cli_.send("close");
    EXPECT_EQ(cli_.wait_for("CLOSED_LOCAL", k_start_ms), "CLOSED_LOCAL 0");
    EXPECT_EQ(dev_.wait_for("ON_CLOSED", 10000), "ON_CLOSED -101 CloseByPeer");
}

INSTANTIATE_TEST_SUITE_P(Roads, ById,
                         ::testing::Values(Road{"automatic_second_channel_and_relay", 0, "res", 0, "TurnTcp", 16},
                                           Road{"automatic_relay_named_by_the_server", 0, "s2a", 0, "TurnTcp", 16},
                                           Road{"forced_turn_udp", 8, "res", 0, "TurnUdp", 8},
                                           Road{"forced_turn_tcp", 16, "res", 0, "TurnTcp", 16},
                                           Road{"forced_udp_needs_the_lan", 1, "res", -320, "Failed", 0},
                                           Road{"forced_tcp_needs_the_lan", 2, "res", -320, "Failed", 0},
                                           Road{"forced_hole_is_a_placeholder", 4, "res", -1, "Failed", 0}),
                         road_name);

// A viewer that closes its relayed link right after its last send, link
// after link, while the device answers every frame, so that the viewer's
// transport is busy with the answers when the close comes: each time the
// device must have every frame and then the close.
struct RelayRoad {
    const char *name;
    int linktype;
};

void PrintTo(const RelayRoad &r, std::ostream *os) { *os << r.name; }

class ByIdClose : public Servers, public ::testing::WithParamInterface<RelayRoad> {};

TEST_P(ByIdClose, EveryFrameAndThenTheCloseReachTheDevice) {
    constexpr int k_rounds = 10;
    start_servers("res");
    dev_.send("tally");
    ASSERT_EQ(dev_.wait_for("TALLY", k_start_ms), "TALLY");
    dev_.send("echo");
    ASSERT_EQ(dev_.wait_for("ECHO", k_start_ms), "ECHO");
    start_viewer(GetParam().linktype);
    const std::string want = "ON_CLOSED -101 CloseByPeer frames=" + std::to_string(k_frames);
    for (int round = 0; round < k_rounds; ++round) {
        cli_.send("connectid " + uid_ + " 10000");
        ASSERT_EQ(zep_test::head(cli_.wait_for("CONNECT", k_connect_ms)), "CONNECT 0") << "round " << round << "\n"
                                                                                       << lines_of(cli_);
        cli_.send("send " + std::to_string(k_frames) + " " + std::to_string(round) + " 0");
        cli_.send("close");
        EXPECT_EQ(cli_.wait_for("SENT", k_stream_ms).rfind("SENT " + std::to_string(k_frames) + " ", 0), 0u);
        EXPECT_EQ(cli_.wait_for("CLOSED_LOCAL", k_start_ms), "CLOSED_LOCAL 0");
        std::string closed = dev_.wait_for("ON_CLOSED", 10000);
        ASSERT_EQ(closed, want) << "round " << round << "; the relay wrote:\n"
                                << [&] {
                                       std::string all;
                                       for (auto &l : peerd_.lines())
                                           if (l.rfind("relay", 0) == 0) all += l + "\n";
                                       return all;
                                   }();
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, ByIdClose, ::testing::Values(RelayRoad{"turn_tcp", 16}, RelayRoad{"turn_udp", 8}),
                         [](const ::testing::TestParamInfo<RelayRoad> &p) { return std::string(p.param.name); });

// Every failure the servers can cause, each with its code, the link left
// for the application to close and the report still delivered; the device's
// own relay answer where the failure starts on its side.
struct Failure {
    const char *name;
    std::vector<std::string> switches;
    int result;
    const char *device_d2s; // "ecode=N" of the device's TURN_D2S, or ""
    bool unknown_id = false;
};

void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

class ByIdFailure : public Servers, public ::testing::WithParamInterface<Failure> {};

TEST_P(ByIdFailure, EndsWithItsCodeAndAReport) {
    const Failure &f = GetParam();
    start_servers("res");
    // Switched once the device is online, so that its own registration and
    // login are not touched.
    std::string line;
    for (auto &sw : f.switches) line += (line.empty() ? "" : " ") + sw;
    if (!line.empty()) {
        peerd_.send_line(line);
        ASSERT_NE(peerd_.wait_line("control ok", 5000), "");
    }
    start_viewer(0);
    // The LAN search on loopback reaches the devices of tests running beside
    // this one, whose keys come from their ports ("peer-50099" is key 99) or
    // are the server's ten-digit ids: the unknown id is none of those.
    std::string uid = f.unknown_id ? "99999999" : uid_;
    cli_.send("connectid " + uid + " 3000");
    ASSERT_EQ(zep_test::head(cli_.wait_for("CONNECT", k_connect_ms)), "CONNECT " + std::to_string(f.result))
        << lines_of(cli_);
    std::string report = cli_.wait_for("ON_REPORT ", 1000);
    ASSERT_FALSE(report.empty());
    EXPECT_NE(report.find("\"cer\": " + std::to_string(f.result) + ","), std::string::npos) << report;
    EXPECT_NE(report.find("\"id\": \"" + uid + "\""), std::string::npos) << report;
    if (f.device_d2s[0]) {
        // The device answers on its own time: the viewer's connect may end
        // before its TURN_D2S reaches the server.
        std::string line = peerd_.wait_line("cmd=TURN_D2S", 10000);
        EXPECT_NE(line.find(f.device_d2s), std::string::npos) << line;
    }
    // The failed link stays for the application: it closes it.
    cli_.send("close");
    EXPECT_EQ(cli_.wait_for("CLOSED_LOCAL", k_start_ms), "CLOSED_LOCAL 0");
    EXPECT_TRUE(cli_.wait_for("ON_CONNECTED", 1).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ByIdFailure,
    ::testing::Values(
        Failure{"gateway_says_not_online", {"--gw-client-error", "1008"}, -311, ""},
        Failure{"unknown_device_id", {}, -311, "", true},
        Failure{"gateway_error", {"--gw-client-error", "1007"}, -310, ""},
        Failure{"gateway_not_json", {"--gw-not-json"}, -310, ""},
        Failure{"server_port_zero", {"--gw-zero-port", "tcpport", "--gw-zero-port", "udpport"}, -330, ""},
        Failure{"channel_silent", {"--p2pchannel", "silent"}, -391, ""},
        Failure{"channel_offline", {"--p2pchannel", "offline"}, -381, ""},
        Failure{"relay_request_silent", {"--turn-req", "silent"}, -360, ""},
        Failure{"relay_request_refused", {"--turn-req", "refuse"}, -381, ""},
        Failure{"device_relay_unavailable", {"--s2d-flag", "0"}, -381, "ecode=-261"},
        Failure{"device_cannot_reach_relay", {"--s2d-relay-port", "1"}, -381, "ecode=-231"},
        Failure{"viewer_cannot_reach_relay", {"--s2d-relay-port", "1", "--s2a-flag", "1"}, -331, "ecode=-231"},
        Failure{"viewer_relay_login_silent", {"--relay-silent", "client"}, -362, "ecode=0"},
        Failure{"viewer_relay_login_refused", {"--relay-refuse", "client"}, -362, "ecode=0"}),
    [](const ::testing::TestParamInfo<Failure> &p) { return std::string(p.param.name); });

// The two connects that stop at the peer-to-peer server: the server
// connection as the link's only road, and the relay's address learnt
// without connecting there.
TEST_F(ByIdLoss, PeerToPeerConnectsStopAtTheServer) {
    start_servers("res");
    start_viewer(0);
    cli_.send("p2p " + uid_ + " 3000");
    ASSERT_EQ(cli_.wait_for("P2P", k_connect_ms), "P2P 0");
    std::string on = cli_.wait_for("ON_CONNECTED", 1000);
    EXPECT_EQ(on.rfind("ON_CONNECTED -1 Failed ", 0), 0u) << on; // a link of no transport type
    EXPECT_NE(cli_.wait_for("ON_REPORT ", 1000), "");
    cli_.send("turninfo " + uid_ + " 3000");
    std::string info = cli_.wait_for("TURNINFO", k_connect_ms);
    EXPECT_EQ(info.rfind("TURNINFO 0 ", 0), 0u) << info;
    EXPECT_EQ(field(info, "ip"), "127.0.0.1");
    EXPECT_EQ(field(info, "port"), std::to_string(peerd_.relay_port));
    EXPECT_NE(field(info, "sid"), "0");
    EXPECT_NE(cli_.wait_for("ON_REPORT ", 1000), "");
}

// A device stopped while its relay task is still connecting (to a relay
// port that never answers) stops only once that task has ended: the stop
// takes the connect's time, and nothing of the task outlives the library.
TEST_F(ByIdLoss, AStopWhileARelayTaskConnectsWaitsForIt) {
    start_servers("s2a");
    peerd_.send_line("--s2d-relay-port tarpit");
    ASSERT_NE(peerd_.wait_line("control ok", 5000), "");
    start_viewer(16);
    cli_.send("connectid " + uid_ + " 3000");
    // Wait until the device's relay task holds its connection to the port
    // that never answers (the kernel completes it; arq waits for a word).
    std::string tarpit;
    for (auto &l : peerd_.lines())
        if (l.find("tarpit=") != std::string::npos) tarpit = field(l, "tarpit");
    ASSERT_FALSE(tarpit.empty());
    ASSERT_EQ(lp::await_tcp_connections(dev_.pid(), std::stoi(tarpit), 1, 10000), 1)
        << "the device's relay task never connected to port " << tarpit;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dev_.quit(30000), 0) << lines_of(dev_);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(took, 1.0) << "the stop did not wait for the relay task";
    EXPECT_TRUE(dev_.saw("BYE"));
}

// Entries of /proc/PID/WHAT ("task": threads, "fd": open descriptors); -1
// when unreadable.
int proc_entries(pid_t pid, const char *what) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/" + what).c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// The most threads and descriptors a process had, looked at every few
// milliseconds from another thread for as long as it lives.
class PeakWatch {
  public:
    explicit PeakWatch(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
    ~PeakWatch() {
        stop_ = true;
        thread_.join();
    }
    int threads() const { return threads_; }
    int fds() const { return fds_; }

  private:
    void run() {
        while (!stop_) {
            threads_ = std::max(threads_.load(), proc_entries(pid_, "task"));
            fds_ = std::max(fds_.load(), proc_entries(pid_, "fd"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<int> threads_{0}, fds_{0};
    std::thread thread_;
};

// How many links the device's table has room for right now.
int table_room(lp::PeerProcess &dev) {
    dev.send("tablefree");
    std::string r = dev.wait_for("TABLE_FREE", k_start_ms);
    return r.empty() ? -1 : std::stoi(r.substr(strlen("TABLE_FREE ")));
}

// The peer-to-peer server announces 2000 relays that no client asked for,
// each of which the relay would carry. While they hold the device, a
// viewer by address and a viewer by id connect and exchange data; the
// device's threads, descriptors and links stay within the relay's bounds,
// and all of it returns once the announced links have waited their time.
TEST_F(ByIdLoss, ARelayFloodLeavesRoomForViewers) {
    constexpr int k_flood = 2000;
    constexpr int k_relay_share = 128; // tasks in hand and links waiting for their open
    start_servers("s2a");
    pid_t dev = dev_.pid();
    int room0 = table_room(dev_), threads0 = proc_entries(dev, "task"), fds0 = proc_entries(dev, "fd");
    ASSERT_GT(room0, 0);
    int room_during = 0, peak_threads = 0, peak_fds = 0;
    {
        PeakWatch peak(dev);
        peerd_.send_line("s2d-flood " + uid_ + " " + std::to_string(k_flood) + " 3000000000");
        std::string sent = peerd_.wait_line("control s2d-flood id=" + uid_, 10000);
        ASSERT_EQ(field(sent, "sent"), std::to_string(k_flood)) << sent;

        lp::PeerProcess by_addr;
        mkdir((dir_.path() + "/addr").c_str(), 0700);
        ASSERT_TRUE(by_addr.start(ZEP_PEER_PROGRAM, {"1", "0", "0", dir_.path() + "/addr"}));
        ASSERT_EQ(by_addr.wait_for("READY", k_start_ms), "READY");
        by_addr.send("connect 127.0.0.1:" + std::to_string(dev_port_) + " 5000");
        ASSERT_EQ(zep_test::head(by_addr.wait_for("CONNECT", k_connect_ms)), "CONNECT 0") << lines_of(by_addr);
        ASSERT_NE(dev_.wait_for("ON_CONNECTED", 10000), "");
        stream(by_addr, dev_, 21);
        stream(dev_, by_addr, 22);

        start_viewer(16);
        cli_.send("connectid " + uid_ + " 10000");
        ASSERT_EQ(zep_test::head(cli_.wait_for("CONNECT", k_connect_ms)), "CONNECT 0")
            << lines_of(cli_) << lines_of(dev_);
        ASSERT_NE(dev_.wait_for("ON_CONNECTED", 10000), "");
        stream(cli_, dev_, 23);
        stream(dev_, cli_, 24);
        room_during = table_room(dev_);
        peak_threads = peak.threads();
        peak_fds = peak.fds();
        by_addr.send("close");
        cli_.send("close");
        EXPECT_EQ(by_addr.wait_for("CLOSED_LOCAL", k_start_ms), "CLOSED_LOCAL 0");
        EXPECT_EQ(cli_.wait_for("CLOSED_LOCAL", k_start_ms), "CLOSED_LOCAL 0");
    }
    // Every announced link ends 20 s after its answer at the latest.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    int room_after = -1;
    while ((room_after = table_room(dev_)) != room0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int threads_after = proc_entries(dev, "task"), fds_after = proc_entries(dev, "fd");
    printf(
        "relay flood of %d: device threads %d before, at most %d during, %d after; descriptors %d, %d, %d; "
        "links held %d during (both viewers connected), %d after\n",
        k_flood, threads0, peak_threads, threads_after, fds0, peak_fds, fds_after, room0 - room_during,
        room0 - room_after);
    EXPECT_LE(room0 - room_during, k_relay_share + 2) << "the flood held more than the relay's share";
    EXPECT_EQ(room_after, room0) << "the announced links outlived their time";
    EXPECT_LE(peak_threads, threads0 + 8 + 4) << "one thread per announcement";
    EXPECT_LE(peak_fds, fds0 + k_relay_share + 8) << "relay connections beyond the share";
    EXPECT_LE(fds_after, fds0) << "relay connections outlived their links";
}

// A killed device is reported to the viewer over the relay road.
TEST_F(ByIdLoss, AKilledDeviceEndsTheRelayedLink) {
    start_servers("res");
    start_viewer(0);
    cli_.send("connectid " + uid_ + " 10000");
    ASSERT_EQ(zep_test::head(cli_.wait_for("CONNECT", k_connect_ms)), "CONNECT 0");
    ASSERT_NE(dev_.wait_for("ON_CONNECTED", 10000), "");
    dev_.kill_now();
    EXPECT_EQ(cli_.wait_for("ON_CLOSED", 30000), "ON_CLOSED -100 Close");
}

} // namespace
