// ZEP_LINK_Send -> on_data between two processes, over a TCP link and a UDP
// link, beside arq alone and the raw transports (framed TCP, as a plain
// socket comes and with TCP_NODELAY; ENet with arq's settings), each run by
// its own peer program the same way. Every row
// runs its repetitions interleaved, the order alternating, and prints
// median [min-max] of each and of the per-repetition ratios to the best
// raw baseline. Every
// message is checked by its receiver; a bad or missing one fails the run
// (exit status 1).
//
// Usage: link_bench [-r REPS] [-t SECONDS] [-w WINDOW_KIB] [-p tcp|udp] [-s SIZE]
//                   [-a SERVER_ADDR] [-S SERVER_PREFIX] [-C CLIENT_PREFIX]
// -s runs only the rows of that message size in bytes (64: the round trips).
// The prefixes (e.g. "ip netns exec NAME") run the two ends elsewhere;
// SERVER_ADDR is where the client then finds the server (default 127.0.0.1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "tests/support/test_net.h"

using namespace bench;

namespace {

// One child process whose standard output is read line by line.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string buf;

    bool start(const std::vector<std::string> &argv_s) {
        int p[2];
        if (pipe(p) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            std::vector<char *> argv;
            for (auto &a : argv_s) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(p[1]);
        out = p[0];
        return true;
    }
    // The first line that begins with one of the prefixes, "" at the deadline.
    std::string line(const std::vector<std::string> &prefixes, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                for (auto &p : prefixes)
                    if (l.compare(0, p.size(), p) == 0) return l;
            }
            int left =
                (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return "";
            pollfd pf{out, POLLIN, 0};
            if (poll(&pf, 1, left) <= 0) continue;
            char tmp[4096];
            ssize_t n = read(out, tmp, sizeof tmp);
            if (n <= 0) return "";
            buf.append(tmp, (size_t)n);
        }
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
        pid = -1;
        out = -1;
    }
    ~Child() { stop(); }
};

int free_port() {
    for (int i = 0; i < 50; ++i) {
        int t = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Checked on every address, as the peers bind it: a port that only
        // 127.0.0.1 leaves free may still be held elsewhere (a connection from
        // 127.0.0.2 in TIME-WAIT). Nothing listens or sends here.
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        bool ok = t >= 0 && bind(t, (sockaddr *)&a, sizeof a) == 0 && getsockname(t, (sockaddr *)&a, &len) == 0;
        int u = ok ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
        ok = ok && u >= 0 && bind(u, (sockaddr *)&a, sizeof a) == 0;
        if (u >= 0) close(u);
        if (t >= 0) close(t);
        if (ok) return ntohs(a.sin_port);
    }
    return 0;
}

std::vector<std::string> words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

struct Opts {
    int reps = 9;
    double secs = 0.5;
    uint64_t window_kib = 6144;
    uint32_t size = 0;
    std::string only, addr = "127.0.0.1", server_prefix, client_prefix;
};

// The link's device side gives its UDP socket this receive buffer; the arq
// and raw servers get the same.
constexpr uint32_t kServerRcvbufKib = 10240;

// Over TCP two baselines: a plain socket as the kernel makes it, and one
// with TCP_NODELAY as arq's. UDP has one.
enum Who {
    kLink,
    kArq,
    kRaw,
    kRawNodelay
};
const char *const kWhoName[] = {"link", "arq", "raw", "raw"};
const char *const kPeer[] = {BENCH_PEER_LINK, BENCH_PEER_ARQ, BENCH_PEER_RAW, BENCH_PEER_RAW};

Result measure(Who who, bool tcp, uint32_t size, bool rtt, const Opts &o) {
    Result res;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string port = std::to_string(free_port());
        std::string kind = std::string(kWhoName[who]) + (tcp ? "-tcp" : "-udp") + (who == kRawNodelay ? "-nd" : "");
        std::vector<std::string> tail{kind,
                                      o.addr,
                                      port,
                                      std::to_string(size),
                                      std::to_string(o.secs),
                                      rtt ? "rtt" : "tput",
                                      std::to_string(o.window_kib),
                                      std::to_string(kServerRcvbufKib)};
        std::vector<std::string> sargs = words(o.server_prefix), cargs = words(o.client_prefix);
        sargs.push_back(kPeer[who]);
        sargs.push_back("serve");
        cargs.push_back(kPeer[who]);
        cargs.push_back("run");
        sargs.insert(sargs.end(), tail.begin(), tail.end());
        cargs.insert(cargs.end(), tail.begin(), tail.end());
        Child srv, cli;
        if (!srv.start(sargs)) return res.err = "fork", res;
        if (srv.line({"READY", "FAIL"}, 20000) != "READY") continue; // port taken in between
        if (!cli.start(cargs)) return res.err = "fork", res;
        std::string r = cli.line({"RESULT", "FAIL"}, (int)((o.secs + 2 * kStepLimit + 10) * 1000));
        if (r.rfind("RESULT ", 0) == 0) {
            unsigned long long count = 0, full = 0;
            std::sscanf(r.c_str() + 7, "%lf %llu %llu", &res.value, &count, &full);
            res.count = count;
            res.full = full;
            res.ok = true;
            return res;
        }
        res.err = r.empty() ? "no result" : r;
        return res;
    }
    return res.err = "server did not start", res;
}

bool row(bool tcp, uint32_t size, bool rtt, const Opts &o) {
    int sides = tcp ? 4 : 3;
    Series s[4], vs_raw[2];
    uint64_t full = 0;
    // Repetition -1 is run and checked but not counted: a process's first
    // runs came out at a third of the later ones.
    for (int i = -1; i < o.reps; ++i) {
        double v[4] = {0, 0, 0, 0};
        for (int k = 0; k < sides; ++k) {
            Who who = (Who)(i % 2 == 0 ? k : sides - 1 - k); // -1 % 2 is -1
            Result res = measure(who, tcp, size, rtt, o);
            if (!res.ok) {
                std::printf("FAIL %s %s%s %u B %s: %s\n", kWhoName[who], tcp ? "tcp" : "udp",
                            who == kRawNodelay ? "-nd" : "", size, rtt ? "round trip" : "throughput", res.err.c_str());
                std::fflush(stdout);
                return false;
            }
            v[who] = res.value;
            if (who == kLink && i >= 0) full += res.full;
        }
        if (i < 0) continue;
        for (int k = 0; k < sides; ++k) s[k].add(v[k]);
        for (int k = 0; k < 2; ++k) vs_raw[k].add(ratio_to_best(v[k], v + kRaw, sides - 2, rtt));
    }
    char what[48];
    if (rtt)
        std::snprintf(what, sizeof what, "%s round trip %u B, us", tcp ? "tcp" : "udp", size);
    else
        std::snprintf(what, sizeof what, "%s %u KiB, MiB/s", tcp ? "tcp" : "udp", size / 1024);
    std::printf("%-24s link %-20s arq %-20s raw %-20s", what, spread(s[kLink]).c_str(), spread(s[kArq]).c_str(),
                spread(s[kRaw]).c_str());
    if (tcp) std::printf(" raw-nd %-20s", spread(s[kRawNodelay]).c_str());
    const char *base = tcp ? "best" : "raw";
    std::printf(" link/%s %-18s arq/%s %s", base, spread(vs_raw[kLink]).c_str(), base, spread(vs_raw[kArq]).c_str());
    if (full) std::printf("  (link sends that found the queue full: %llu)", (unsigned long long)full);
    std::printf("\n");
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    Opts o;
    for (int c; (c = getopt(argc, argv, "r:t:w:p:s:a:S:C:")) != -1;) {
        switch (c) {
        case 'r': o.reps = std::max(1, std::atoi(optarg)); break;
        case 't': o.secs = std::max(0.01, std::atof(optarg)); break;
        case 'w': o.window_kib = std::max<uint64_t>(64, std::strtoull(optarg, nullptr, 10)); break;
        case 'p': o.only = optarg; break;
        case 'a': o.addr = optarg; break;
        case 'S': o.server_prefix = optarg; break;
        case 'C': o.client_prefix = optarg; break;
        case 's': o.size = (uint32_t)std::strtoul(optarg, nullptr, 10); break;
        default:
            std::fprintf(stderr,
                         "usage: %s [-r REPS] [-t SECONDS] [-w WINDOW_KIB] [-p tcp|udp] [-s SIZE] [-a SERVER_ADDR] "
                         "[-S SERVER_PREFIX] [-C CLIENT_PREFIX]\n",
                         argv[0]);
            return 2;
        }
    }
    zep_test::keep_lan_on_machine_or_skip("link_bench");
    signal(SIGPIPE, SIG_IGN);
    std::printf(
        "link, arq and raw transport between two processes; %d repetitions of %.2f s after an uncounted one, "
        "interleaved, "
        "median [min-max]\n",
        o.reps, o.secs);
    std::printf(
        "raw tcp: framed, one send per message, the kernel's defaults (raw) and TCP_NODELAY (raw-nd), "
        "best: the faster of the two in each repetition; raw udp: ENet with arq's settings; window %llu KiB; "
        "round trip ratios: lower is better\n",
        (unsigned long long)o.window_kib);
    bool ok = true;
    for (bool tcp : {true, false}) {
        if (!o.only.empty() && o.only != (tcp ? "tcp" : "udp")) continue;
        for (uint32_t kib : {1u, 16u, 64u})
            if (!o.size || o.size == kib * 1024) ok = row(tcp, kib * 1024, false, o) && ok;
        if (!o.size || o.size == 64) ok = row(tcp, 64, true, o) && ok;
    }
    return ok ? 0 : 1;
}
