// arq on loopback beside its raw baselines, both ends in this process:
// arq over TCP beside framed TCP (a plain socket with the kernel's defaults,
// and one with TCP_NODELAY as arq's), arq over UDP beside ENet configured as
// arq configures it. Every row runs its repetitions interleaved with the
// baseline's, in alternating order, and prints median [min-max] of each and
// of the per-repetition ratio. Every message is checked by its receiver; a
// bad or missing one fails the run (exit status 1).
//
// Usage: arq_bench [-r REPS] [-t SECONDS] [-w WINDOW_KIB] [-p tcp|udp] [-s SIZE] [-k arq|raw|raw-nd] [-P]
// -s runs only the rows of that message size in bytes (64: the round trips),
// -k only one side, arq, raw or raw-nd (for profiling; no ratio then), -P pins the threads by
// what they do, alike for arq and its baseline: the one that writes the data
// to the socket on one CPU, the receiving side's on a second, the others on
// a third (the kernel's placement then no longer varies between repetitions,
// and costs that placement hides show; exit status 77 when the process has
// too few CPUs for that).
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "bench_arq.h"
#include "bench_raw.h"

using namespace bench;

namespace {

struct Opts {
    int reps = 9;
    double secs = 0.5;
    uint64_t window = 6u << 20;
    std::string only, side;
    uint32_t size = 0;
    bool pin = false;
};

// Over TCP two baselines: a plain socket as the kernel makes it, and one
// with TCP_NODELAY as arq's (one send per message both). UDP has one.
enum Who {
    kArq,
    kRaw,
    kRawNodelay
};
const char *const kWhoName[] = {"arq", "raw", "raw-nd"};

Result measure(Who who, uint32_t proto, uint32_t size, bool rtt, const Opts &o) {
    Server srv(size, rtt, ack_every(size, o.window));
    std::unique_ptr<Client> cli;
    Result fail;
    std::unique_ptr<ArqServer> as;
    std::unique_ptr<RawTcpServer> ts;
    std::unique_ptr<RawEnetServer> es;
    // Which threads each side made, read only when they are to be pinned.
    auto snapshot = [&] { return o.pin ? thread_ids() : std::vector<long>{}; };
    std::vector<long> before = snapshot(), served;
    if (who == kArq) {
        as = std::make_unique<ArqServer>();
        if (!as->listen(0, 0, &srv)) return fail.err = "arq_create", fail;
        served = snapshot();
        auto c = std::make_unique<ArqClient>();
        int r = c->connect(INADDR_LOOPBACK, as->port(proto), proto);
        if (r != 0) return fail.err = "connect " + std::to_string(r), fail;
        cli = std::move(c);
    } else if (proto == ARQ_PROTO_TCP) {
        bool nodelay = who == kRawNodelay;
        ts = std::make_unique<RawTcpServer>();
        if (!ts->listen(INADDR_LOOPBACK, 0, &srv, nodelay)) return fail.err = "listen", fail;
        served = snapshot();
        auto c = std::make_unique<RawTcpClient>();
        if (!c->connect(INADDR_LOOPBACK, ts->port(), nodelay)) return fail.err = "connect", fail;
        cli = std::move(c);
    } else {
        es = std::make_unique<RawEnetServer>();
        if (!es->listen(INADDR_LOOPBACK, 0, 0, &srv)) return fail.err = "enet host", fail;
        served = snapshot();
        auto c = std::make_unique<RawEnetClient>();
        if (!c->connect(INADDR_LOOPBACK, es->port())) return fail.err = "connect", fail;
        cli = std::move(c);
    }
    if (o.pin) {
        // The calling thread writes to the socket itself, except with arq over
        // UDP, whose client instance's threads do (its TCP thread idles).
        std::vector<long> receiver = threads_added(before, served);
        std::vector<long> sender{(long)gettid()};
        if (who == kArq && proto == ARQ_PROTO_UDP) sender = threads_added(served, thread_ids());
        if (!pin_roles(sender, receiver)) return fail.err = "threads not pinned", fail;
    }
    Result r = rtt ? run_rtt(*cli, size, o.secs) : run_tput(*cli, size, o.secs, o.window);
    cli.reset(); // the client goes first: the servers' callbacks then see no more
    return r;
}

bool row(uint32_t proto, uint32_t size, bool rtt, const Opts &o) {
    int sides = proto == ARQ_PROTO_TCP ? 3 : 2;
    Series s[3], ratio;
    // Repetition -1 is run and checked but not counted: a process's first
    // runs here came out at a third of the later ones, and always on the side
    // that goes first.
    for (int i = -1; i < o.reps; ++i) {
        double v[3] = {0, 0, 0};
        for (int k = 0; k < sides; ++k) {
            Who who = (Who)(i % 2 == 0 ? k : sides - 1 - k); // -1 % 2 is -1: the baselines first
            if (!o.side.empty() && o.side != kWhoName[who]) continue;
            Result res = measure(who, proto, size, rtt, o);
            if (!res.ok) {
                std::printf("FAIL %s %s %u B %s: %s\n", kWhoName[who], proto ? "tcp" : "udp", size,
                            rtt ? "round trip" : "throughput", res.err.c_str());
                std::fflush(stdout);
                return false;
            }
            v[who] = res.value;
        }
        if (i < 0) continue;
        for (int k = 0; k < sides; ++k) s[k].add(v[k]);
        ratio.add(ratio_to_best(v[kArq], v + 1, sides - 1, rtt));
    }
    char what[48];
    if (rtt)
        std::snprintf(what, sizeof what, "%s round trip %u B, us", proto ? "tcp" : "udp", size);
    else
        std::snprintf(what, sizeof what, "%s %u KiB, MiB/s", proto ? "tcp" : "udp", size / 1024);
    if (!o.side.empty()) {
        for (int k = 0; k < sides; ++k)
            if (o.side == kWhoName[k]) std::printf("%-24s %s %s\n", what, kWhoName[k], spread(s[k]).c_str());
        std::fflush(stdout);
        return true;
    }
    std::printf("%-24s arq %-20s raw %-20s", what, spread(s[kArq]).c_str(), spread(s[kRaw]).c_str());
    if (sides == 3) std::printf(" raw-nd %-20s", spread(s[kRawNodelay]).c_str());
    std::printf(" arq/%s %s\n", sides == 3 ? "best" : "raw", spread(ratio).c_str());
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    Opts o;
    for (int c; (c = getopt(argc, argv, "r:t:w:p:s:k:P")) != -1;) {
        switch (c) {
        case 'r': o.reps = std::max(1, std::atoi(optarg)); break;
        case 't': o.secs = std::max(0.01, std::atof(optarg)); break;
        case 'w': o.window = std::max<uint64_t>(64, std::strtoull(optarg, nullptr, 10)) * 1024; break;
        case 'p': o.only = optarg; break;
        case 's': o.size = (uint32_t)std::strtoul(optarg, nullptr, 10); break;
        case 'k': o.side = optarg; break;
        case 'P': o.pin = true; break;
        default:
            std::fprintf(
                stderr,
                "usage: %s [-r REPS] [-t SECONDS] [-w WINDOW_KIB] [-p tcp|udp] [-s SIZE] [-k arq|raw|raw-nd] [-P]\n",
                argv[0]);
            return 2;
        }
    }
    // The sending thread, the receiving side's and the rest.
    constexpr int kPinCpus = 3;
    cpu_set_t allowed;
    if (o.pin && (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < kPinCpus)) {
        std::fprintf(stderr, "-P needs %d CPUs; skipped\n", kPinCpus);
        return 77;
    }
    std::printf("%s; %d repetitions of %.2f s after an uncounted one, interleaved, median [min-max]\n", arq_version(),
                o.reps, o.secs);
    if (o.pin)
        std::printf("pinned: the thread writing to the socket, the receiving side's and the others on three CPUs\n");
    std::printf(
        "raw tcp: framed, one send per message, the kernel's defaults (raw) and TCP_NODELAY (raw-nd), "
        "best: the faster of the two in each repetition; raw udp: ENet with arq's settings; window %llu KiB\n",
        (unsigned long long)(o.window / 1024));
    bool ok = true;
    for (uint32_t proto : {ARQ_PROTO_TCP, ARQ_PROTO_UDP}) {
        if (!o.only.empty() && o.only != (proto ? "tcp" : "udp")) continue;
        for (uint32_t kib : {1u, 16u, 64u, 256u})
            if (!o.size || o.size == kib * 1024) ok = row(proto, kib * 1024, false, o) && ok;
        if (!o.size || o.size == 64) ok = row(proto, 64, true, o) && ok;
    }
    return ok ? 0 : 1;
}
