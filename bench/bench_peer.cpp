// One end of a link_bench run, as its own process. Built three times: over
// a link of the library (public header and shared library only), over arq,
// and over the raw transports, so that all are measured the same way
// between two processes.
//
// Usage: PEER serve|run TRANSPORT ADDR PORT SIZE SECONDS tput|rtt WINDOW_KIB RCVBUF_KIB
//   TRANSPORT: link-tcp, link-udp, arq-tcp, arq-udp, raw-tcp (the kernel's
//   defaults), raw-tcp-nd (TCP_NODELAY) or raw-udp
//   serve: listen on PORT (every address), print READY, run until killed.
//   run:   connect to ADDR:PORT, run, print "RESULT <MiB/s or us> <count>"
//          or "FAIL <reason>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "bench_common.h"

#if defined(BENCH_PEER_LINK)
#include "zep_link.h"
#elif defined(BENCH_PEER_ARQ)
#include "bench_arq.h"
#else
#include "bench_raw.h"
#endif

using namespace bench;

namespace {

struct Args {
    bool serve = false, tcp = false, nodelay = false, rtt = false;
    std::string kind;
    uint32_t ip = 0;
    uint16_t port = 0;
    uint32_t size = 0;
    double secs = 0;
    uint64_t window = 0;
    uint32_t rcvbuf_kib = 0;
};

#if defined(BENCH_PEER_LINK)

constexpr const char *kKind = "link";
Server *g_srv;
std::unique_ptr<Client> g_cli;

class LinkClient : public Client {
  public:
    int32_t send(uint8_t *p, uint32_t n) override { return ZEP_LINK_Send(link_, p, (int32_t)n, 0); }
    zep_link_t *link_ = nullptr;
};

void on_data(void *, zep_link_t *link, const void *data, int32_t len) {
    auto *p = static_cast<const uint8_t *>(data);
    if (g_srv) {
        g_srv->on_msg(p, (uint32_t)len,
                      [link](uint8_t *b, uint32_t n) { return ZEP_LINK_Send(link, b, (int32_t)n, 0); });
    } else if (g_cli) {
        g_cli->deliver(p, (uint32_t)len);
    }
}

zep_link_core_t *start(uint32_t role, uint16_t port) {
    zep_peer_info_t info;
    std::memset(&info, 0, sizeof info);
    info.role = role;
    zep_link_cbs_t cbs;
    std::memset(&cbs, 0, sizeof cbs);
    cbs.on_data = on_data;
    ZEP_SetLog(4, nullptr);
    ZEP_GetLinkHdrSize();
    return ZEP_Init("127.0.0.1", port, &info, &cbs);
}

bool serve(const Args &a, Server *srv) {
    g_srv = srv;
    return start(ZEP_ROLE_LAN_DEVICE, a.port) != nullptr;
}

Client *connect(const Args &a, std::string *err) {
    zep_link_core_t *h = start(ZEP_ROLE_CLIENT, 0);
    if (!h) return *err = "ZEP_Init", nullptr;
    if (!a.tcp) ZEP_SetLinkType(h, 1);
    auto c = std::make_unique<LinkClient>();
    char to[48];
    in_addr ia{htonl(a.ip)};
    std::snprintf(to, sizeof to, "%s:%u", inet_ntoa(ia), a.port);
    c->link_ = ZEP_LINK_Create(h, nullptr);
    int32_t r = c->link_ ? ZEP_LINK_Connect(c->link_, nullptr, to, 5000) : -1;
    if (r != 0) return *err = "ZEP_LINK_Connect " + std::to_string(r), nullptr;
    g_cli = std::move(c);
    return g_cli.get();
}

#elif defined(BENCH_PEER_ARQ)

constexpr const char *kKind = "arq";

bool serve(const Args &a, Server *srv) {
    static ArqServer s;
    return s.listen(a.port, a.rcvbuf_kib, srv);
}

Client *connect(const Args &a, std::string *err) {
    static ArqClient c;
    int r = c.connect(a.ip, a.port, a.tcp ? ARQ_PROTO_TCP : ARQ_PROTO_UDP);
    if (r != 0) return *err = "arq_add_conn " + std::to_string(r), nullptr;
    return &c;
}

#else

constexpr const char *kKind = "raw";

bool serve(const Args &a, Server *srv) {
    if (a.tcp) {
        static RawTcpServer s;
        return s.listen(INADDR_ANY, a.port, srv, a.nodelay);
    }
    static RawEnetServer s;
    return s.listen(INADDR_ANY, a.port, a.rcvbuf_kib, srv);
}

Client *connect(const Args &a, std::string *err) {
    if (a.tcp) {
        static RawTcpClient c;
        if (!c.connect(a.ip, a.port, a.nodelay)) return *err = "connect", nullptr;
        return &c;
    }
    static RawEnetClient c;
    if (!c.connect(a.ip, a.port)) return *err = "enet connect", nullptr;
    return &c;
}

#endif

bool parse(int argc, char **argv, Args *a) {
    if (argc != 10) return false;
    a->serve = std::strcmp(argv[1], "serve") == 0;
    std::string t = argv[2];
    size_t dash = t.find('-');
    if (dash == std::string::npos) return false;
    a->kind = t.substr(0, dash);
    std::string proto = t.substr(dash + 1);
    a->tcp = proto == "tcp" || proto == "tcp-nd";
    a->nodelay = proto == "tcp-nd";
    in_addr ia{};
    if (inet_pton(AF_INET, argv[3], &ia) != 1) return false;
    a->ip = ntohl(ia.s_addr);
    a->port = (uint16_t)std::atoi(argv[4]);
    a->size = (uint32_t)std::strtoul(argv[5], nullptr, 10);
    a->secs = std::atof(argv[6]);
    a->rtt = std::strcmp(argv[7], "rtt") == 0;
    a->window = std::strtoull(argv[8], nullptr, 10) * 1024;
    a->rcvbuf_kib = (uint32_t)std::strtoul(argv[9], nullptr, 10);
    return a->kind == kKind && (a->tcp || proto == "udp") && (!a->nodelay || a->kind == "raw") && a->size >= kMinData &&
           a->size != kCtlLen && a->window > 0;
}

} // namespace

int main(int argc, char **argv) {
    Args a;
    if (!parse(argc, argv, &a)) {
        std::fprintf(stderr,
                     "usage: %s serve|run %s-tcp|%s-udp%s ADDR PORT SIZE SECONDS tput|rtt WINDOW_KIB RCVBUF_KIB\n",
                     argv[0], kKind, kKind, std::strcmp(kKind, "raw") == 0 ? "|raw-tcp-nd" : "");
        return 2;
    }
    if (a.serve) {
        static Server srv(a.size, a.rtt, ack_every(a.size, a.window));
        if (!serve(a, &srv)) {
            std::printf("FAIL serve\n");
            return 3;
        }
        std::printf("READY\n");
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1)); // until the driver ends it
    }
    std::string err;
    Client *c = connect(a, &err);
    if (!c) {
        std::printf("FAIL %s\n", err.c_str());
        return 1;
    }
    Result r = a.rtt ? run_rtt(*c, a.size, a.secs) : run_tput(*c, a.size, a.secs, a.window);
    if (r.ok)
        std::printf("RESULT %.3f %llu %llu\n", r.value, (unsigned long long)r.count, (unsigned long long)r.full);
    else
        std::printf("FAIL %s\n", r.err.c_str());
    std::fflush(stdout);
    // The driver ends both processes; nothing to tear down in order.
    _exit(r.ok ? 0 : 1);
}
