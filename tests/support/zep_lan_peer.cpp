// One host of the LAN tests, run inside a network namespace of its own
// (through `ip netns exec`), driven line by line on standard input and
// reporting on standard output.
//
//   zep_lan_peer lib ROLE PORT SN LOGDIR [LEVEL]
//                                          a library instance (the protocol's
//                                          addresses: any-address, limited
//                                          broadcast, probe via the default route)
//   zep_lan_peer xml ID                    answers only the XML discover message
//                                          on UDP 9014, with yumoid ID
//   zep_lan_peer count PORT MS             counts the datagrams that reach PORT
//                                          within MS milliseconds
//   zep_lan_peer listen PORT MS            prints every datagram that reaches PORT
//                                          within MS milliseconds, with its time
//   zep_lan_peer ask TEXT MS               broadcasts TEXT once to UDP 9015 and
//                                          prints the answers of MS milliseconds
//   zep_lan_peer forge SN IP PORT MS       answers every search request of MS
//                                          milliseconds as device SN at IP:PORT
//
// Library commands: search, searchstop, reset, bcaststart, bcaststop,
// ngw ADDR, gw (a TCP listener on loopback that counts accepted connections;
// gwany: on every address),
// gwcount, connect UID MS, send TEXT, close, bench UID ADDR N, quit.
// A device echoes every data message back as "echo:TEXT".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/line_out.h"
#include "zep/discovery/zep_search.h"
#include "zep_link.h"

namespace {

std::atomic<zep_link_t *> g_link{nullptr};
uint32_t g_role = 0;

std::string dotted(uint32_t host_order) {
    in_addr a{htonl(host_order)};
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

uint32_t ipv4_of(const zep_addr_t *a) {
    uint32_t v;
    memcpy(&v, a->addr, 4);
    return v;
}

int32_t send_text(zep_link_t *link, const std::string &text) {
    int32_t hdr = ZEP_GetLinkHdrSize();
    std::vector<char> buf(static_cast<size_t>(hdr) + text.size());
    memcpy(buf.data() + hdr, text.data(), text.size());
    return ZEP_LINK_Send(link, buf.data() + hdr, static_cast<int32_t>(text.size()), 0);
}

void on_connected(void *, zep_link_t *link, const zep_link_conninfo_t *info, int32_t code, const char *text) {
    g_link = link;
    out("ON_CONNECTED %d %s type=%u ip=%s port=%u", code, text, info->type, dotted(ipv4_of(&info->peer)).c_str(),
        info->peer.tcp_port);
}
void on_closed(void *, zep_link_t *, int32_t code, const char *text) { out("ON_CLOSED %d %s", code, text); }
void on_event(void *, zep_link_t *, int32_t code, const char *text) { out("ON_EVENT %d %s", code, text); }
void on_data(void *, zep_link_t *link, const void *data, int32_t len) {
    std::string text(static_cast<const char *>(data), static_cast<size_t>(len));
    out("DATA %s", text.c_str());
    if (g_role != ZEP_ROLE_CLIENT) send_text(link, "echo:" + text);
}
void on_report(void *, zep_link_t *, const char *json) { out("REPORT %s", json); }

void on_found(const zep_search_item_t *item, void *) {
    out("FOUND %s ip=%s udp=%u tcp=%u t=%llu", item->name, dotted(ipv4_of(&item->addr)).c_str(), item->addr.udp_port,
        item->addr.tcp_port, static_cast<unsigned long long>(zep_mtimer_now()));
}

sockaddr_in ipv4(uint32_t host_order, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host_order);
    return a;
}

// A TCP listener on loopback standing in for the gateway: it counts the
// connections made to it and closes them.
struct Gateway {
    int fd = -1;
    uint16_t port = 0;
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread th;
    bool start(uint32_t host_order) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = ipv4(host_order, 0);
        socklen_t l = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0) return false;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
        th = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) == 1) {
                    int c = accept(fd, nullptr, nullptr);
                    if (c >= 0) {
                        accepted++;
                        close(c);
                    }
                }
            }
        });
        return true;
    }
    ~Gateway() {
        stop = true;
        if (th.joinable()) th.join();
        if (fd >= 0) close(fd);
    }
};

uint64_t ms_now() { return zep_mtimer_now(); }

int udp_socket(int opt) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, opt, &one, sizeof one);
    return fd;
}

int udp_bound(uint16_t port) {
    int fd = udp_socket(SO_REUSEADDR);
    sockaddr_in a = ipv4(INADDR_ANY, port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Answers each XML discover with one XML answer, to its sender only, until
// standard input ends.
int run_xml(const char *id) {
    int fd = udp_bound(ZEP_DISCOVER_PORT);
    if (fd < 0) {
        out("INIT_FAIL");
        return 1;
    }
    out("READY");
    int asked = 0;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(p, 2, 1000) < 0) break;
        if (p[1].revents) {
            char line[64];
            if (!fgets(line, sizeof line, stdin) || strncmp(line, "quit", 4) == 0) break;
        }
        if (!(p[0].revents & POLLIN)) continue;
        char buf[2049] = {0};
        sockaddr_in from{};
        socklen_t l = sizeof from;
        ssize_t n = recvfrom(fd, buf, 2048, 0, reinterpret_cast<sockaddr *>(&from), &l);
        if (n <= 0 || !strstr(buf, "<Discover yumoid=")) continue;
        char ans[256];
        int m = snprintf(ans, sizeof ans, "<VORT version=\"1.1\"><Device yumoid=\"%s\" />\n</VORT>", id);
        sendto(fd, ans, static_cast<size_t>(m), 0, reinterpret_cast<sockaddr *>(&from), l);
        out("XMLASK %d %s", ++asked, buf);
    }
    close(fd);
    out("BYE");
    return 0;
}

// Reads fd for ms milliseconds and hands every datagram to on_datagram; the
// number read.
template <class F> int read_for(int fd, int ms, F on_datagram) {
    uint64_t end = ms_now() + static_cast<uint64_t>(ms);
    int n = 0;
    for (uint64_t now; (now = ms_now()) < end;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(end - now)) != 1) continue;
        char buf[2049] = {0};
        sockaddr_in from{};
        socklen_t l = sizeof from;
        if (recvfrom(fd, buf, 2048, 0, reinterpret_cast<sockaddr *>(&from), &l) < 0) continue;
        n++;
        on_datagram(fd, buf, from);
    }
    return n;
}

// read_for on port; -1 when the port could not be bound.
template <class F> int serve(uint16_t port, int ms, F on_datagram) {
    int fd = udp_bound(port);
    if (fd < 0) {
        out("INIT_FAIL");
        return -1;
    }
    out("READY");
    int n = read_for(fd, ms, on_datagram);
    close(fd);
    return n;
}

// Counts the datagrams that reach port; prints each when `print`.
int run_count(uint16_t port, int ms, bool print) {
    int n = serve(port, ms, [print](int, const char *buf, const sockaddr_in &from) {
        if (print)
            out("GOT t=%llu from=%s %s", static_cast<unsigned long long>(ms_now()),
                dotted(ntohl(from.sin_addr.s_addr)).c_str(), buf);
    });
    if (n < 0) return 1;
    out("COUNT %d", n);
    return 0;
}

// A forger on the search port: each request it hears gets one answer, to its
// sender, that names another host.
int run_forge(const char *sn, const char *ip, int port, int ms) {
    char ans[512];
    int m = snprintf(ans, sizeof ans, "{\"sn\": \"%s\",\"ip\" : \"%s\",\"udpport\" : %d,\"tcpport\" : %d}", sn, ip,
                     port, port);
    int n = serve(ZEP_SEARCH_PORT, ms, [&](int fd, const char *, const sockaddr_in &from) {
        sendto(fd, ans, static_cast<size_t>(m), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
    });
    if (n < 0) return 1;
    out("FORGED %d", n);
    return 0;
}

// One broadcast request, then every answer that comes back within ms.
int run_ask(const char *text, int ms) {
    int fd = udp_socket(SO_BROADCAST);
    sockaddr_in to = ipv4(INADDR_BROADCAST, ZEP_SEARCH_PORT);
    if (sendto(fd, text, strlen(text), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        out("ASK_FAIL");
        close(fd);
        return 1;
    }
    int n = read_for(fd, ms, [](int, const char *buf, const sockaddr_in &from) {
        out("ANSWER from=%s:%u %s", dotted(ntohl(from.sin_addr.s_addr)).c_str(), ntohs(from.sin_port), buf);
    });
    close(fd);
    out("ANSWERS %d", n);
    return 0;
}

double median(std::vector<uint64_t> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? static_cast<double>(v[n / 2])
                 : (static_cast<double>(v[n / 2 - 1]) + static_cast<double>(v[n / 2])) / 2;
}

// Connects N times by id and N times by address, interleaved, each link
// carrying one message to the device and its echo back before it closes.
void bench(zep_link_core_t *h, const char *uid, const char *addr, int n) {
    std::vector<uint64_t> by_id, by_addr;
    int failed = 0;
    for (int i = 0; i < 2 * n; i++) {
        bool id = i % 2 == 0;
        zep_link_t *link = ZEP_LINK_Create(h, nullptr);
        uint64_t t0 = ms_now();
        int32_t rt = ZEP_LINK_Connect(link, id ? uid : nullptr, id ? nullptr : addr, 5000);
        uint64_t t = ms_now() - t0;
        if (rt == 0) {
            (id ? by_id : by_addr).push_back(t);
        } else {
            failed++;
        }
        ZEP_LINK_Close(&link);
    }
    auto spread = [](std::vector<uint64_t> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? std::string("-") : std::to_string(v.front()) + ".." + std::to_string(v.back());
    };
    out("BENCH by_id_median=%.1f by_id_range=%s by_addr_median=%.1f by_addr_range=%s failed=%d", median(by_id),
        spread(by_id).c_str(), median(by_addr), spread(by_addr).c_str(), failed);
}

int run_lib(uint32_t role, uint16_t port, const char *sn, const char *logdir, int32_t level) {
    g_role = role;
    link_search_set_net("0.0.0.0", "255.255.255.255", "192.0.2.1");
    ZEP_SetNgw_domain("ngw.lan.invalid", 80);
    ZEP_SetLog(level, logdir);
    ZEP_GetLinkHdrSize();
    zep_peer_info_t info{};
    info.role = role;
    snprintf(info.sn, sizeof info.sn, "%s", sn);
    snprintf(info.fwversion, sizeof info.fwversion, "fw-lan");
    info.max_ch = 4;
    zep_link_cbs_t cbs{};
    cbs.on_connected = on_connected;
    cbs.on_closed = on_closed;
    cbs.on_event = on_event;
    cbs.on_data = on_data;
    cbs.on_conn_report = on_report;
    zep_link_core_t *h = ZEP_Init(nullptr, port, &info, &cbs);
    if (!h) {
        out("INIT_FAIL");
        return 1;
    }
    out("READY");
    Gateway gw;
    zep_link_t *mine = nullptr;
    char line[512];
    while (fgets(line, sizeof line, stdin)) {
        char a[256], b[256];
        int n = 0;
        line[strcspn(line, "\n")] = '\0';
        zep_link_t *link = mine ? mine : g_link.load();
        if (strcmp(line, "search") == 0) {
            out("SEARCH %d", ZEP_SearchDeviceStart(h, on_found, nullptr));
        } else if (strcmp(line, "searchstop") == 0) {
            uint64_t t0 = ms_now();
            int32_t rt = ZEP_SearchDeviceStop(h);
            out("SEARCHSTOP %d ms=%llu", rt, static_cast<unsigned long long>(ms_now() - t0));
        } else if (strcmp(line, "reset") == 0) {
            out("RESET %d t=%llu", ZEP_Reset(h), static_cast<unsigned long long>(ms_now()));
        } else if (strcmp(line, "bcaststart") == 0 || strcmp(line, "bcaststop") == 0) {
            bool start = strcmp(line, "bcaststart") == 0;
            uint64_t t0 = ms_now();
            int32_t rt = start ? ZEP_DeviceBroadcastStart(h) : ZEP_DeviceBroadcastStop(h);
            out("BCAST %s %d ms=%llu", start ? "start" : "stop", rt, static_cast<unsigned long long>(ms_now() - t0));
        } else if (sscanf(line, "ngw %255s", a) == 1) {
            out("NGW %d", ZEP_SetNgw(h, a));
        } else if (strcmp(line, "gw") == 0 || strcmp(line, "gwany") == 0) {
            out("GW %d", gw.start(line[2] ? INADDR_ANY : INADDR_LOOPBACK) ? gw.port : 0);
        } else if (strcmp(line, "gwcount") == 0) {
            out("GWCOUNT %d", gw.accepted.load());
        } else if (sscanf(line, "connect %255s %d", a, &n) == 2) {
            if (mine) ZEP_LINK_Close(&mine);
            mine = ZEP_LINK_Create(h, nullptr);
            uint64_t t0 = ms_now();
            int32_t rt = ZEP_LINK_Connect(mine, a, nullptr, n);
            out("CONNECT %d ms=%llu", rt, static_cast<unsigned long long>(ms_now() - t0));
        } else if (strncmp(line, "send ", 5) == 0) {
            out("SENT %d", link ? send_text(link, line + 5) : -1);
        } else if (strcmp(line, "close") == 0) {
            int32_t rt = link ? ZEP_LINK_Close(&link) : -1;
            mine = nullptr;
            g_link = nullptr;
            out("CLOSED_LOCAL %d", rt);
        } else if (sscanf(line, "bench %255s %255s %d", a, b, &n) == 3) {
            bench(h, a, b, n);
        } else if (strcmp(line, "quit") == 0) {
            break;
        }
    }
    if (mine) ZEP_LINK_Close(&mine);
    uint64_t t0 = ms_now();
    ZEP_Deinit(&h);
    out("BYE ms=%llu", static_cast<unsigned long long>(ms_now() - t0));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 6 && strcmp(argv[1], "lib") == 0)
        return run_lib(static_cast<uint32_t>(atoi(argv[2])), static_cast<uint16_t>(atoi(argv[3])), argv[4], argv[5],
                       argc >= 7 ? atoi(argv[6]) : 1);
    if (argc >= 3 && strcmp(argv[1], "xml") == 0) return run_xml(argv[2]);
    if (argc >= 4 && (strcmp(argv[1], "count") == 0 || strcmp(argv[1], "listen") == 0))
        return run_count(static_cast<uint16_t>(atoi(argv[2])), atoi(argv[3]), argv[1][0] == 'l');
    if (argc >= 4 && strcmp(argv[1], "ask") == 0) return run_ask(argv[2], atoi(argv[3]));
    if (argc >= 6 && strcmp(argv[1], "forge") == 0) return run_forge(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]));
    fprintf(stderr,
            "usage: %s lib ROLE PORT SN LOGDIR [LEVEL] | xml ID | count|listen PORT MS | ask TEXT MS | forge SN IP "
            "PORT MS\n",
            argv[0]);
    return 2;
}
