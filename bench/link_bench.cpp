// ZEP_LINK_Send -> on_data between two processes on loopback, over a TCP
// link and a UDP link, for 1, 16 and 64 KiB messages, and a small-message
// round trip; each beside the bare transport measured the same way in the
// same run, and the ratio link / transport.
// Usage: link_bench [MiB per throughput run (default 64)] [round trips (default 2000)]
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
#include <string>
#include <vector>

namespace {

// One child process whose standard output is read line by line.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string buf;

    bool start(const std::string &prog, const std::vector<std::string> &args) {
        int p[2];
        if (pipe(p) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            std::vector<char *> argv{const_cast<char *>(prog.c_str())};
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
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
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return "";
            pollfd pf{out, POLLIN, 0};
            if (poll(&pf, 1, left) <= 0) continue;
            char tmp[4096];
            ssize_t n = read(out, tmp, sizeof tmp);
            if (n <= 0) return "";
            buf.append(tmp, static_cast<size_t>(n));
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
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bool ok = t >= 0 && bind(t, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  getsockname(t, reinterpret_cast<sockaddr *>(&a), &len) == 0;
        int u = ok ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
        ok = ok && u >= 0 && bind(u, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (u >= 0) close(u);
        if (t >= 0) close(t);
        if (ok) return ntohs(a.sin_port);
    }
    return 0;
}

// One measurement with the given peer program: its RESULT, or -1.
double measure(const std::string &peer, const char *proto, uint32_t size, uint32_t count, const char *mode) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string port = std::to_string(free_port());
        Child srv, cli;
        std::vector<std::string> common{proto, port, std::to_string(size), std::to_string(count), mode};
        std::vector<std::string> sargs{"serve"}, cargs{"run"};
        sargs.insert(sargs.end(), common.begin(), common.end());
        cargs.insert(cargs.end(), common.begin(), common.end());
        if (!srv.start(peer, sargs)) return -1;
        if (srv.line({"READY", "FAIL"}, 20000) != "READY") continue; // port taken in between
        if (!cli.start(peer, cargs)) return -1;
        std::string r = cli.line({"RESULT", "FAIL"}, 300000);
        if (r.rfind("RESULT ", 0) == 0) return std::atof(r.c_str() + 7);
        std::fprintf(stderr, "%s %s %u %s: %s\n", peer.c_str(), proto, size, mode, r.empty() ? "no result" : r.c_str());
        return -1;
    }
    return -1;
}

void row(const char *what, double link, double raw, const char *unit, bool higher_is_better) {
    double ratio = link > 0 && raw > 0 ? (higher_is_better ? link / raw : raw / link) : 0;
    std::printf("%-28s link %10.1f %-5s transport %10.1f %-5s ratio %.2f\n", what, link, unit, raw, unit, ratio);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    unsigned mib = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 64;
    unsigned rounds = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2000;
    if (mib == 0) mib = 1;
    if (rounds == 0) rounds = 1;
    signal(SIGPIPE, SIG_IGN);
    const std::string link_peer = LINK_BENCH_PEER, raw_peer = LINK_BENCH_RAW_PEER;
    std::printf("link vs transport between two processes, %u MiB per throughput run, %u round trips\n", mib, rounds);
    std::printf("(throughput: payload MiB/s, higher is better; round trip: microseconds, ratio transport/link)\n");
    int failures = 0;
    for (const char *proto : {"tcp", "udp"}) {
        for (uint32_t kib : {1u, 16u, 64u}) {
            uint32_t size = kib * 1024;
            uint32_t count = static_cast<uint32_t>((static_cast<uint64_t>(mib) << 20) / size);
            if (count == 0) count = 1;
            double l = measure(link_peer, proto, size, count, "tput");
            double r = measure(raw_peer, proto, size, count, "tput");
            char what[64];
            std::snprintf(what, sizeof what, "%s throughput %u KiB", proto, kib);
            row(what, l, r, "MiB/s", true);
            failures += l < 0 || r < 0;
        }
        double l = measure(link_peer, proto, 64, rounds, "rtt");
        double r = measure(raw_peer, proto, 64, rounds, "rtt");
        char what[64];
        std::snprintf(what, sizeof what, "%s round trip 64 B", proto);
        row(what, l, r, "us", false);
        failures += l < 0 || r < 0;
    }
    return failures ? 1 : 0;
}
