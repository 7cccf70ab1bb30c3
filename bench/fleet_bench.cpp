// A fleet of devices (one fleet_device process each) against zep-peerd on
// loopback, and what the server sees when it comes back.
//
// The devices are the dev_login example, one process each.
//
// Restart runs: once every device is online, zep-peerd is stopped (SIGTERM:
// it closes every connection, so the devices notice at once, find no
// gateway and back off 30 s) or killed (--kill: the devices' UDP server
// links go silent and each notices after its own dead-peer time-out, about
// 60 s), and started again on the same ports after a pause. It prints the
// registrations (POSTs) the new gateway gets in each second after the
// restart, until every device is online again. Exit status 0 when they all
// came back and the largest second holds under a quarter of the fleet.
//
// Drop run (--drop-logins S): zep-peerd drops every device's server link
// right after its login, for S seconds; it prints the registrations and
// logins per second that such a server draws.
//
// Run as root, it keeps to a network namespace of its own.
//
// Usage: fleet_bench [-n DEVICES (200)] [--kill] [--pause-ms MS (3000)]
//                    [--hold-s S (5)] [--window-s S] [--drop-logins S] [--smoke]
//   --hold-s: how long the fleet stays online before the restart.
//   --smoke: a few devices come online and leave again, no restart.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_fixture.h"
#include "tests/support/peerd_launch.h"
#include "tests/support/test_ports.h"

namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Options {
    int devices = 200;
    bool kill = false;
    int pause_ms = 3000;
    int window_s = 0; // 0: by mode
    int drop_s = 0;
    int hold_s = 5; // online this long before the restart (a server link lost
                    // within 3 s of its login backs off 3 s first)
    bool smoke = false;
};

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](int *out) {
            if (i + 1 >= argc) return false;
            *out = atoi(argv[++i]);
            return true;
        };
        if (a == "-n" && value(&o->devices)) continue;
        if (a == "--pause-ms" && value(&o->pause_ms)) continue;
        if (a == "--window-s" && value(&o->window_s)) continue;
        if (a == "--drop-logins" && value(&o->drop_s)) continue;
        if (a == "--hold-s" && value(&o->hold_s)) continue;
        if (a == "--kill") {
            o->kill = true;
            continue;
        }
        if (a == "--smoke") {
            o->smoke = true;
            continue;
        }
        return false;
    }
    return o->devices > 0 && o->devices <= 2000 && o->pause_ms >= 0 && o->hold_s >= 0;
}

// The fleet: one process per device, each with its output in a file of the
// run's directory; ended by pid.
class Fleet {
  public:
    explicit Fleet(std::string dir) : dir_(std::move(dir)) {}
    ~Fleet() { stop(); }
    bool start(int n, const std::string &gateway) {
        for (int i = 0; i < n; ++i) {
            std::string sn = "FLEET-" + std::to_string(i);
            std::string out = dir_ + "/" + sn + ".txt";
            pid_t pid = fork();
            if (pid < 0) return false;
            if (pid == 0) {
                // A benchmark that dies takes its fleet with it.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) {
                    dup2(fd, 1);
                    dup2(fd, 2);
                }
                int null = open("/dev/null", O_RDONLY);
                if (null >= 0) dup2(null, 0);
                // Up to 2 min for the first login, then online for 15 min
                // at the most.
                execl(FLEET_DEVICE, FLEET_DEVICE, gateway.c_str(), "120", "900", sn.c_str(),
                      static_cast<char *>(nullptr));
                _exit(127);
            }
            pids_.push_back(pid);
        }
        return true;
    }
    // Devices that ended by themselves so far.
    int gone() {
        int n = 0;
        for (pid_t &p : pids_) {
            if (p <= 0) {
                ++n;
                continue;
            }
            int st = 0;
            if (waitpid(p, &st, WNOHANG) == p) {
                p = -1;
                ++n;
            }
        }
        return n;
    }
    void stop() {
        for (pid_t p : pids_)
            if (p > 0) kill(p, SIGTERM);
        auto until = Clock::now() + std::chrono::seconds(10);
        for (pid_t &p : pids_) {
            while (p > 0 && Clock::now() < until) {
                if (waitpid(p, nullptr, WNOHANG) == p)
                    p = -1;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
                p = -1;
            }
        }
    }

  private:
    std::string dir_;
    std::vector<pid_t> pids_;
};

// Stamps every line of one zep-peerd that contains needle, as it arrives.
class Stamper {
  public:
    Stamper(peerd::PeerdProcess &pd, std::string needle)
        : pd_(pd), needle_(std::move(needle)), thread_([this] { run(); }) {}
    ~Stamper() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::pair<Clock::time_point, std::string>> got() {
        std::lock_guard<std::mutex> g(mu_);
        return got_;
    }

  private:
    void run() {
        size_t cur = 0;
        while (!stop_) {
            std::string l = pd_.wait_line(needle_, 50, &cur);
            if (l.empty()) continue;
            std::lock_guard<std::mutex> g(mu_);
            got_.emplace_back(Clock::now(), l);
        }
    }
    peerd::PeerdProcess &pd_;
    std::string needle_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::pair<Clock::time_point, std::string>> got_;
    std::thread thread_;
};

// Distinct devices online on this zep-peerd, waiting up to ms for n.
size_t wait_online(peerd::PeerdProcess &pd, size_t n, int ms, std::set<std::string> *ids, size_t *cur) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (ids->size() < n && Clock::now() < until) {
        std::string l = pd.wait_line("device online id=", 200, cur);
        if (!l.empty()) ids->insert(zep_test::field(l, "id"));
    }
    return ids->size();
}

// The kernel's count of connections that found a listener's accept queue
// full (TcpExt ListenOverflows, this network namespace); -1 unknown.
long listen_overflows() {
    FILE *f = std::fopen("/proc/net/netstat", "r");
    if (!f) return -1;
    char names[4096], values[4096];
    long result = -1;
    while (std::fgets(names, sizeof names, f) && std::fgets(values, sizeof values, f)) {
        if (std::strncmp(names, "TcpExt:", 7) != 0) continue;
        char *ns = nullptr, *vs = nullptr;
        char *n = strtok_r(names, " \n", &ns), *v = strtok_r(values, " \n", &vs);
        while (n && v) {
            if (std::strcmp(n, "ListenOverflows") == 0) result = atol(v);
            n = strtok_r(nullptr, " \n", &ns);
            v = strtok_r(nullptr, " \n", &vs);
        }
    }
    std::fclose(f);
    return result;
}

std::vector<std::string> peerd_args(const std::vector<uint16_t> &ports) {
    return {"--http",  std::to_string(ports[0]), "--p2p",          std::to_string(ports[1]),
            "--relay", std::to_string(ports[2]), "--bind-wait-ms", "10000"};
}

int drop_run(const Options &o, peerd::PeerdProcess &pd, Fleet &fleet, const std::string &gateway) {
    Stamper posts(pd, "http POST");
    auto t0 = Clock::now();
    if (!fleet.start(o.devices, gateway)) return 1;
    size_t cur = 0;
    int logins = 0;
    while (secs_since(t0) < o.drop_s) {
        std::string l = pd.wait_line("device online id=", 100, &cur);
        if (l.empty()) continue;
        ++logins;
        pd.send_line("drop-device " + zep_test::field(l, "id"));
    }
    size_t n = posts.got().size();
    printf(
        "fleet_bench: %d device(s), every login dropped at once, %d s: %zu registrations (%.2f/s), %d logins "
        "(%.2f/s)\n",
        o.devices, o.drop_s, n, static_cast<double>(n) / o.drop_s, logins, static_cast<double>(logins) / o.drop_s);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr,
                "usage: %s [-n DEVICES] [--kill] [--pause-ms MS] [--hold-s S] [--window-s S] [--drop-logins S] "
                "[--smoke]\n",
                argv[0]);
        return 2;
    }
    if (o.smoke) o.devices = std::min(o.devices, 4);
    if (o.drop_s > 0 && o.devices == 200) o.devices = 1;
    if (o.window_s == 0) o.window_s = o.kill ? 110 : 60;
    signal(SIGPIPE, SIG_IGN);
    // In a network namespace of its own (root only) nothing else counts in
    // the kernel's figures, and nothing of the fleet is seen outside.
    bool own_netns = zep_test::enter_private_netns();
    long overflows_at_start = listen_overflows();

    char tmpl[] = "/tmp/zep_fleet.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = tmpl;
    std::vector<uint16_t> ports;
    for (int i = 0; i < 3; ++i) ports.push_back(zep_test::port_outside_ephemeral_range(ports));
    if (std::count(ports.begin(), ports.end(), 0)) {
        fprintf(stderr, "fleet_bench: no free ports\n");
        return 1;
    }
    std::string gateway = "127.0.0.1:" + std::to_string(ports[0]);

    int rc = 0;
    {
        auto pd = std::make_unique<peerd::PeerdProcess>();
        if (!pd->start(peerd_args(ports))) {
            fprintf(stderr, "fleet_bench: zep-peerd did not start\n");
            return 1;
        }
        Fleet fleet(dir);
        if (o.drop_s > 0) {
            rc = drop_run(o, *pd, fleet, gateway);
        } else {
            auto t0 = Clock::now();
            if (!fleet.start(o.devices, gateway)) return 1;
            std::set<std::string> ids;
            size_t cur = 0;
            size_t n = wait_online(*pd, static_cast<size_t>(o.devices), 120000, &ids, &cur);
            printf("fleet_bench: %zu of %d devices online in %.1f s (%d ended early), gateway %s\n", n, o.devices,
                   secs_since(t0), fleet.gone(), gateway.c_str());
            fflush(stdout);
            if (n < static_cast<size_t>(o.devices)) {
                printf("fleet_bench: FAILED, device outputs kept in %s\n", dir.c_str());
                return 1;
            }
            if (!o.smoke) {
                std::this_thread::sleep_for(std::chrono::seconds(o.hold_s));
                auto down = Clock::now();
                if (o.kill)
                    pd->kill_now();
                else
                    pd->stop();
                pd.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(o.pause_ms));
                pd = std::make_unique<peerd::PeerdProcess>();
                if (!pd->start(peerd_args(ports))) {
                    fprintf(stderr, "fleet_bench: zep-peerd did not start again\n");
                    return 1;
                }
                auto up = Clock::now();
                Stamper posts(*pd, "http POST");
                std::set<std::string> back;
                size_t cur2 = 0;
                int left_ms = o.window_s * 1000 - static_cast<int>(secs_since(down) * 1000);
                size_t m = wait_online(*pd, static_cast<size_t>(o.devices), std::max(left_ms, 0), &back, &cur2);
                double all_back = secs_since(down);
                std::map<long, int> per_second;
                auto got = posts.got();
                double first = -1, last = -1;
                for (auto &p : got) {
                    double s = std::chrono::duration<double>(p.first - up).count();
                    per_second[static_cast<long>(s)]++;
                    if (first < 0) first = s;
                    last = s;
                }
                int largest = 0;
                for (auto &kv : per_second) largest = std::max(largest, kv.second);
                double pause_s = std::chrono::duration<double>(up - down).count();
                printf("fleet_bench: zep-peerd %s, back %.1f s later; POSTs per second after it came back:\n",
                       o.kill ? "killed (SIGKILL)" : "stopped (SIGTERM)", pause_s);
                if (!per_second.empty())
                    for (long s = per_second.begin()->first; s <= per_second.rbegin()->first; ++s) {
                        int c = per_second.count(s) ? per_second[s] : 0;
                        std::string bar(static_cast<size_t>(std::min(c, 100)), '#');
                        printf("  %4lds %4d %s\n", s, c, bar.c_str());
                    }
                int limit = o.devices / 4;
                printf(
                    "fleet_bench: %zu POSTs from %d devices, the first %.1f s and the last %.1f s after the "
                    "restart; largest second %d (a quarter of the fleet: %d); %zu devices online again %.1f s "
                    "after the server went\n",
                    got.size(), o.devices, first, last, largest, limit, m, all_back);
                bool ok = m == static_cast<size_t>(o.devices) && largest * 4 < o.devices;
                printf("fleet_bench: verdict %s\n", ok ? "OK" : "FAILED");
                if (!ok) {
                    printf("fleet_bench: device outputs kept in %s\n", dir.c_str());
                    rc = 1;
                }
            }
        }
        fleet.stop();
        if (pd) pd->stop();
    }
    long overflows = listen_overflows();
    if (overflows >= 0 && overflows_at_start >= 0)
        printf("fleet_bench: accept-queue overflows during the run: %ld (%s)\n", overflows - overflows_at_start,
               own_netns ? "its own network namespace" : "the whole machine's namespace, other programs included");
    if (rc == 0) std::filesystem::remove_all(dir);
    return rc;
}
