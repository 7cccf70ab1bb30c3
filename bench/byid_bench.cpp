// Connect by device id on loopback through zep-peerd (gateway, peer-to-peer
// server and relay) with the relay type forced, so no LAN wait: the time of
// each connect and of each of its steps, from the viewer's connection
// information and connect report. Then link throughput through the relay
// beside a direct link by address to the same device (byid_bench_peer),
// interleaved, every stream checked message by message by the receiver.
// Usage: byid_bench [connects (default 25)] [MiB per throughput run (default
//                   256)] [throughput repetitions (default 7)]
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/peerd_launch.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int k_start_ms = 20000;
constexpr int k_connect_ms = 60000;
constexpr int k_stream_ms = 300000;
constexpr int k_relay_type = 16;

// The number after "name": in a report's JSON text, -1 when absent.
long json_int(const std::string &json, const std::string &name) {
    std::string key = "\"" + name + "\":";
    size_t at = json.find(key);
    if (at == std::string::npos) return -1;
    return std::strtol(json.c_str() + at + key.size(), nullptr, 10);
}

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.min = v.front();
    s.max = v.back();
    return s;
}

void print_row(const char *what, const std::vector<double> &v, const char *unit) {
    Spread s = spread(v);
    std::printf("  %-34s median %9.1f %-5s min %9.1f  max %9.1f  (n=%zu)\n", what, s.median, unit, s.min, s.max,
                v.size());
}

class Bench {
  public:
    bool start() {
        if (dir_.path().empty()) return fail("no temporary directory");
        mkdir((dir_.path() + "/dev").c_str(), 0700);
        mkdir((dir_.path() + "/cli").c_str(), 0700);
        // Every connect is a session of this one address, as many as asked.
        if (!peerd_.start({"--host", "127.0.0.1", "--sessions-per-source", "1000000"}))
            return fail("zep-peerd did not start");
        std::string ngw = "ngw=127.0.0.1:" + std::to_string(peerd_.http_port);
        for (int attempt = 0; attempt < 3 && dev_port_ == 0; ++attempt) {
            int port = lp::free_port();
            if (port == 0 || !dev_.start(ZEP_PEER_PROGRAM, {"0", std::to_string(port), "0", dir_.path() + "/dev", ngw,
                                                            "update", "sn=SN" + std::to_string(port)}))
                return fail("the device did not start");
            std::string r;
            do r = dev_.wait_for("", k_start_ms);
            while (!r.empty() && r != "READY" && r != "INIT_FAIL");
            if (r == "READY")
                dev_port_ = port;
            else
                dev_.kill_now(); // the port was taken in between
        }
        if (dev_port_ == 0) return fail("the device found no port");
        std::string login = dev_.wait_for("ON_DEV_LOGIN", k_start_ms);
        uid_ = zep_test::field(login, "id");
        if (uid_.empty()) return fail("the device did not log in");
        if (dev_.wait_for("ON_EVENT 200 " + uid_, k_start_ms).empty()) return fail("the device is not online");
        if (!cli_.start(ZEP_PEER_PROGRAM, {"1", "0", "0", dir_.path() + "/cli", ngw}) ||
            cli_.wait_for("READY", k_start_ms) != "READY")
            return fail("the viewer did not start");
        return true;
    }

    // One connect by id over the relay; the step timings by name.
    bool connect_relay(std::map<std::string, double> *steps) {
        if (!set_type(k_relay_type)) return false;
        auto t0 = Clock::now();
        cli_.send("connectid " + uid_ + " 10000");
        std::string rt = zep_test::head(cli_.wait_for("CONNECT", k_connect_ms));
        double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (rt != "CONNECT 0") return fail("connect by id: " + (rt.empty() ? std::string("no answer") : rt));
        std::string report = cli_.wait_for("ON_REPORT ", 1000);
        cli_.send("info");
        std::string info = cli_.wait_for("INFO", k_start_ms);
        if (info.rfind("INFO 0 ", 0) != 0 || zep_test::field(info, "type") != std::to_string(k_relay_type))
            return fail("connection information: " + info);
        (*steps)["wall (viewer's command to answer)"] = wall;
        for (const char *name : {"total", "resolve", "p2p", "relay", "relay_req", "relay_conn", "relay_login", "open"})
            (*steps)[name] = std::atof(zep_test::field(info, name).c_str());
        // What the relay step spends outside its three timed parts: the
        // second-channel check that asks the peer-to-peer server first.
        (*steps)["channel check (relay - its parts)"] =
            (*steps)["relay"] - (*steps)["relay_req"] - (*steps)["relay_conn"] - (*steps)["relay_login"];
        // The report's own view: the relay step and the whole connect.
        (*steps)["report tct"] = static_cast<double>(json_int(report, "tct"));
        (*steps)["report ct"] = static_cast<double>(json_int(report, "ct"));
        return close_link();
    }

    // The throughput device: a second device of the same server, which
    // checks every stream it is sent.
    bool start_sink() {
        std::string dir = dir_.path() + "/sink";
        mkdir(dir.c_str(), 0700);
        for (int attempt = 0; attempt < 3 && sink_port_ == 0; ++attempt) {
            int port = lp::free_port();
            if (port == 0 ||
                !sink_.start(BYID_BENCH_PEER, {"device", std::to_string(port), dir, "127.0.0.1",
                                               std::to_string(peerd_.http_port), "SNSINK" + std::to_string(port)}))
                return fail("the throughput device did not start");
            std::string r = first_of(sink_, {"ONLINE ", "FAIL"}, k_connect_ms);
            if (r.rfind("ONLINE ", 0) == 0) {
                sink_port_ = port;
                sink_id_ = r.substr(7);
            } else {
                sink_.kill_now(); // the port was taken in between
            }
        }
        return sink_port_ != 0 || fail("the throughput device did not come online");
    }

    // MiB/s of one stream of 64 KiB messages to the throughput device over
    // a new link (by id over the relay, or by address), or -1 when it was
    // not delivered whole and in order.
    double throughput(bool relay, uint32_t mib) {
        lp::PeerProcess viewer;
        std::string dir = dir_.path() + "/tput";
        mkdir(dir.c_str(), 0700);
        std::string target = relay ? sink_id_ : "127.0.0.1:" + std::to_string(sink_port_);
        if (!viewer.start(BYID_BENCH_PEER, {"viewer", relay ? "id" : "addr", target, "127.0.0.1",
                                            std::to_string(peerd_.http_port), "65536", std::to_string(mib * 16), dir}))
            return fail("the throughput viewer did not start"), -1;
        std::string r = first_of(viewer, {"RESULT ", "FAIL"}, k_stream_ms);
        viewer.kill_now();
        if (r.rfind("RESULT ", 0) != 0) return fail(std::string(relay ? "relay" : "direct") + " run: " + r), -1;
        return std::atof(r.c_str() + 7);
    }

    void stop() {
        sink_.kill_now();
        cli_.quit(5000);
        dev_.quit(5000);
        peerd_.stop();
    }

  private:
    bool fail(const std::string &why) {
        std::fprintf(stderr, "byid_bench: %s\n", why.c_str());
        return false;
    }
    // The first line that begins with one of the prefixes, "" at the deadline.
    static std::string first_of(lp::PeerProcess &p, const std::vector<std::string> &prefixes, int ms) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0) return "";
            std::string l = p.wait_for("", left);
            if (l.empty()) return "";
            for (auto &pre : prefixes)
                if (l.rfind(pre, 0) == 0) return l;
        }
    }
    bool set_type(int type) {
        cli_.send("linktype " + std::to_string(type));
        return cli_.wait_for("LINKTYPE", k_start_ms) == "LINKTYPE 0" || fail("linktype refused");
    }
    bool connect_cmd(const std::string &cmd) {
        cli_.send(cmd);
        std::string rt = zep_test::head(cli_.wait_for("CONNECT", k_connect_ms));
        (void)cli_.wait_for("ON_REPORT ", 1000);
        return rt == "CONNECT 0" || fail(cmd + ": " + (rt.empty() ? std::string("no answer") : rt));
    }
    // Closed on the viewer, and gone on the device before the next connect.
    bool close_link() {
        cli_.send("close");
        if (cli_.wait_for("CLOSED_LOCAL", k_start_ms) != "CLOSED_LOCAL 0") return fail("close");
        if (dev_.wait_for("ON_CLOSED", k_start_ms).empty()) return fail("the device saw no close");
        return true;
    }

    zep_test::TempDir dir_;
    peerd::PeerdProcess peerd_;
    lp::PeerProcess dev_, cli_, sink_;
    int dev_port_ = 0, sink_port_ = 0;
    std::string uid_, sink_id_;
};

} // namespace

int main(int argc, char **argv) {
    int connects = argc > 1 ? std::atoi(argv[1]) : 25;
    uint32_t mib = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 256;
    int reps = argc > 3 ? std::atoi(argv[3]) : 7;
    if (connects < 1) connects = 1;
    if (mib < 1) mib = 1;
    if (reps < 1) reps = 1;
    signal(SIGPIPE, SIG_IGN);
    Bench b;
    if (!b.start()) return 1;

    std::map<std::string, std::vector<double>> steps;
    int failures = 0;
    for (int i = 0; i < connects; ++i) {
        std::map<std::string, double> one;
        if (!b.connect_relay(&one)) {
            ++failures;
            break;
        }
        for (auto &kv : one) steps[kv.first].push_back(kv.second);
    }
    std::printf("connect by id over the relay (type %d, loopback, gateway + P2P server + relay), %d connects, ms\n",
                k_relay_type, connects);
    static const char *const order[] = {"wall (viewer's command to answer)",
                                        "total",
                                        "resolve",
                                        "p2p",
                                        "relay",
                                        "channel check (relay - its parts)",
                                        "relay_req",
                                        "relay_conn",
                                        "relay_login",
                                        "open",
                                        "report tct",
                                        "report ct"};
    for (const char *name : order) print_row(name, steps[name], "ms");
    Spread total = spread(steps["total"]);
    std::printf("  goal: median total under 300 ms: %s\n", total.median < 300 ? "met" : "NOT met");

    // Relay and direct links to the same device, alternating which goes
    // first, each stream checked by the receiver.
    std::vector<double> relay, direct;
    if (failures == 0 && !b.start_sink()) ++failures;
    for (int r = 0; r < reps && failures == 0; ++r) {
        for (bool via_relay : {r % 2 == 0, r % 2 != 0}) {
            double v = b.throughput(via_relay, mib);
            if (v < 0) {
                ++failures;
                break;
            }
            (via_relay ? relay : direct).push_back(v);
        }
    }
    std::printf("throughput viewer -> device, %u MiB of 64 KiB messages per run, checked by the receiver, MiB/s\n",
                mib);
    print_row("through the relay (TCP)", relay, "MiB/s");
    print_row("direct link by address (TCP)", direct, "MiB/s");
    Spread sr = spread(relay), sd = spread(direct);
    if (sd.median > 0) std::printf("  relay / direct (medians): %.2f\n", sr.median / sd.median);
    b.stop();
    return failures ? 1 : 0;
}
