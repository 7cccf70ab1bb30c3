// The process tests' peer: one library instance driven line by line on
// standard input, reporting on standard output, on the public header and
// the shared library only; and, for the LAN tests, a few hosts that speak
// the LAN search's datagrams themselves. Tests run it as separate
// processes (tests/support/peer_process.h), on 127.0.0.1 or inside network
// namespaces.
//
//   zep_peer ROLE PORT ALIVE_S LOGDIR [OPTION...]
//       a library instance listening on 127.0.0.1:PORT (0: any port), with
//       the dead-peer time ALIVE_S (0: the default). Options:
//         ngw=HOST:PORT      the gateway (ZEP_SetNgw_domain), before the start
//         update             a device hands its peer information over once
//                            started (ZEP_UpdatePeerInfo): its registration
//         sn=TEXT            serial number (default peer-PORT)
//         max_ch=N           channels (default 4)
//         fw=, module=, odm=, area=  the other fields of the peer information
//         level=N            log level (default 0)
//         any                listen on every address, not only 127.0.0.1
//         wakeup=PORT:KEY:ID a wake-up start: log in to the peer-to-peer
//                            server on 127.0.0.1:PORT under KEY as device ID
//         text               messages are text: each is printed as DATA, and
//                            a device answers it with "echo:" and the text
//         lan                (zep_lan_peer only) the protocol's LAN addresses:
//                            listen on the any-address, search by limited
//                            broadcast, probe via the default route
//   zep_peer xml ID              answers only the XML discover message on UDP
//                                9014, with yumoid ID, until input ends
//   zep_peer count PORT MS       counts the datagrams that reach PORT within MS
//   zep_peer listen PORT MS      the same, printing each with its time
//   zep_peer ask TEXT MS         broadcasts TEXT once to UDP 9015 and prints
//                                the answers of MS milliseconds
//   zep_peer forge SN IP PORT MS answers every search request of MS
//                                milliseconds as device SN at IP:PORT
//
// Commands of a library instance (one per line):
//   linktype N            ZEP_SetLinkType
//   connect ADDR MS       a new link, connected by address
//   connectid UID MS      a new link, connected by device id
//   p2p UID MS            a new link, ZEP_LINK_Connect_p2p
//   turninfo UID MS       a new link, ZEP_LINK_Connect_p2p_get_turn_info
//   expect N SEED         the next N frames received must be stream SEED, in order
//   send N SEED PRIO      sends frames 0..N-1 of stream SEED
//   sendtext TEXT         sends TEXT as one message
//   echotest N            sends N numbered messages of 1 to 20000 bytes, the
//                         priorities alternating, and waits up to 20 s for
//                         each to come back intact
//   info                  the link's connection information
//   close                 ZEP_LINK_Close on the link
//   closeall              ZEP_CloseAll
//   burst ADDR MS N SEED  N times: a new link connected by address, frames 0
//                         and 1 of stream SEED sent, closed at once
//   tally                 from now on frames are only counted, and ON_CLOSED
//                         names how many the link received
//   tablefree             how many links the table has room for: created one
//                         by one until none is, then closed again
//   echo                  from now on every frame tallied goes back on its
//                         link, as a device answering a viewer does
//   stall MS              from now on the first frame tallied of each link
//                         holds the receive thread MS ms, as a busy device
//                         would (the sender's messages back up meanwhile)
//   search, searchstop, reset, bcaststart, bcaststop
//                         ZEP_SearchDeviceStart (a FOUND line per device
//                         reported), ZEP_SearchDeviceStop, ZEP_Reset,
//                         ZEP_DeviceBroadcastStart, ZEP_DeviceBroadcastStop
//   ngw ADDR              ZEP_SetNgw
//   gw, gwany, gwcount    a TCP listener standing in for the gateway, on
//                         loopback (gwany: every address), that counts the
//                         connections it accepts and closes them
//   bench UID ADDR N      N connects by id and N by address, interleaved,
//                         each link carrying one text and its echo: their times
//   quit                  ZEP_Deinit and exit 0
// The line that answers each command begins with the command's name in
// capitals (CONNECT, SENT, INFO, ...); the callbacks write ON_CONNECTED,
// ON_CLOSED, ON_EVENT, ON_REPORT, ON_DEV_LOGIN, ON_BANDWIDTH, DATA and FOUND;
// the received streams RECV_DONE and RECV_FAIL. READY after the start,
// INIT_FAIL when it failed, BYE at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/line_out.h"
#include "zep_link.h"
#include "zep_stream.h"
#ifdef ZEP_PEER_LAN_ADDRS
#include "zep/discovery/zep_search.h"
#endif

namespace {

// The LAN search's ports.
constexpr uint16_t k_search_port = 9015;
constexpr uint16_t k_discover_port = 9014;

// Links in the library's table.
constexpr int k_table_max = 1024;

std::atomic<zep_link_t *> g_link{nullptr};
uint32_t g_role = 0;
bool g_text = false;

uint64_t ms_now() { return zep_mtimer_now(); }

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

// ---- what the receive thread does with a message ---------------------------

pthread_mutex_t g_rx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_rx_cv = PTHREAD_COND_INITIALIZER;

// The stream expectation, under g_rx.
zep_stream_rx_t g_stream;

// Frames received per link while tallying, under g_rx.
constexpr int k_tally_max = 256;
bool g_tally, g_echo;
int g_stall_ms;
struct {
    zep_link_t *link;
    int frames;
} g_counts[k_tally_max];

// The echo test's counts, under g_rx.
bool g_echotest;
unsigned g_echoed, g_echo_bad;

// The count of link, taken out of the table (0 when it has none).
int tally_take(zep_link_t *link) {
    for (auto &c : g_counts)
        if (c.link == link) {
            int n = c.frames;
            c.link = nullptr;
            return n;
        }
    return 0;
}

// Adds a frame of link; its count so far.
int tally_add(zep_link_t *link) {
    int free_at = -1;
    for (int i = 0; i < k_tally_max; ++i) {
        if (g_counts[i].link == link) return ++g_counts[i].frames;
        if (!g_counts[i].link && free_at < 0) free_at = i;
    }
    if (free_at >= 0) g_counts[free_at].link = link, g_counts[free_at].frames = 1;
    return 1;
}

// A copy of data sent on link (the header's free bytes in front).
int32_t send_copy(zep_link_t *link, const void *data, int32_t len, int32_t prio) {
    int32_t hdr = ZEP_GetLinkHdrSize();
    std::vector<uint8_t> buf(static_cast<size_t>(hdr) + static_cast<size_t>(len));
    if (len > 0) memcpy(buf.data() + hdr, data, static_cast<size_t>(len));
    return ZEP_LINK_Send(link, buf.data() + hdr, len, prio);
}

int32_t send_text(zep_link_t *link, const std::string &text) {
    return send_copy(link, text.data(), static_cast<int32_t>(text.size()), 0);
}

// The echo test's message i: its number, then 1 to 20000 bytes of pattern.
size_t echo_size(unsigned i) { return 1 + (i * 7919u) % 20000u; }

void echo_fill(uint8_t *p, size_t n, unsigned i) {
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(i * 31u + k * 7u);
}

bool echo_intact(const void *data, int32_t len) {
    unsigned i = 0;
    if (len < 4) return false;
    memcpy(&i, data, 4);
    if (static_cast<size_t>(len) != echo_size(i) + 4) return false;
    std::vector<uint8_t> want(echo_size(i));
    echo_fill(want.data(), want.size(), i);
    return memcmp(static_cast<const uint8_t *>(data) + 4, want.data(), want.size()) == 0;
}

void on_data(void *, zep_link_t *link, const void *data, int32_t len) {
    if (g_text) {
        std::string text(static_cast<const char *>(data), static_cast<size_t>(len));
        out("DATA %s", text.c_str());
        if (g_role != ZEP_ROLE_CLIENT) send_text(link, "echo:" + text);
        return;
    }
    pthread_mutex_lock(&g_rx);
    if (g_tally) {
        bool echo = g_echo;
        int stall_ms = tally_add(link) == 1 ? g_stall_ms : 0;
        pthread_mutex_unlock(&g_rx);
        if (stall_ms) {
            struct timespec t = {stall_ms / 1000, static_cast<long>(stall_ms % 1000) * 1000000L};
            nanosleep(&t, nullptr);
        }
        if (echo) send_copy(link, data, len, 0); // a full queue drops it
        return;
    }
    if (g_echotest) {
        ++(echo_intact(data, len) ? g_echoed : g_echo_bad);
        pthread_cond_broadcast(&g_rx_cv);
        pthread_mutex_unlock(&g_rx);
        return;
    }
    bool was_bad = g_stream.bad != 0;
    if (zep_stream_rx_take(&g_stream, data, len)) {
        if (g_stream.got == g_stream.expected && !was_bad) out("RECV_DONE %u crc=%08x", g_stream.got, g_stream.crc);
    } else if (!was_bad) {
        out("RECV_FAIL frame=%d len=%d", g_stream.first_bad, len);
    }
    pthread_mutex_unlock(&g_rx);
}

// ---- the other callbacks ----------------------------------------------------

void on_connected(void *, zep_link_t *link, const zep_link_conninfo_t *info, int32_t code, const char *text) {
    g_link = link;
    out("ON_CONNECTED %d %s sid=%u type=%u port=%u ip=%s", code, text, info->sid, info->type, info->peer.tcp_port,
        dotted(ipv4_of(&info->peer)).c_str());
}

void on_closed(void *, zep_link_t *link, int32_t code, const char *text) {
    pthread_mutex_lock(&g_rx);
    bool tally = g_tally;
    int frames = tally ? tally_take(link) : 0;
    pthread_mutex_unlock(&g_rx);
    if (tally)
        out("ON_CLOSED %d %s frames=%d", code, text, frames);
    else
        out("ON_CLOSED %d %s", code, text);
}

void on_event(void *, zep_link_t *, int32_t code, const char *text) { out("ON_EVENT %d %s", code, text ? text : ""); }

void on_bandwidth(void *, zep_link_t *, const zep_bwstat_report_t *r, int32_t, const char *) {
    out("ON_BANDWIDTH rx_total=%d tx_total=%d", r->rx_total, r->tx_total);
}

void on_report(void *, zep_link_t *, const char *json) { out("ON_REPORT %s", json); }

void on_dev_login(void *, zep_link_t *, const zep_addr_t *p2p, const char *id, uint32_t key, int32_t nat, int32_t,
                  int32_t code, const char *text) {
    out("ON_DEV_LOGIN id=%s key=%u nat=%d server_port=%u %d %s", id ? id : "", key, nat, p2p ? p2p->tcp_port : 0u, code,
        text);
}

void on_found(const zep_search_item_t *item, void *) {
    out("FOUND %s ip=%s udp=%u tcp=%u t=%llu", item->name, dotted(ipv4_of(&item->addr)).c_str(), item->addr.udp_port,
        item->addr.tcp_port, static_cast<unsigned long long>(ms_now()));
}

// ---- commands ---------------------------------------------------------------

void send_stream(zep_link_t *link, int n, uint32_t seed, int prio) {
    uint32_t crc = 0, failed = 0;
    int32_t rt = zep_stream_send(link, seed, static_cast<uint32_t>(n), prio, &crc, &failed);
    if (rt != 0)
        out("SEND_FAIL frame=%u rt=%d", failed, rt);
    else
        out("SENT %d crc=%08x", n, crc);
}

void echo_test(zep_link_t *link, unsigned count) {
    pthread_mutex_lock(&g_rx);
    g_echotest = true;
    g_echoed = g_echo_bad = 0;
    pthread_mutex_unlock(&g_rx);
    std::vector<uint8_t> msg(4 + 20000);
    for (unsigned i = 0; i < count; ++i) {
        memcpy(msg.data(), &i, 4);
        echo_fill(msg.data() + 4, echo_size(i), i);
        if (send_copy(link, msg.data(), static_cast<int32_t>(4 + echo_size(i)), static_cast<int32_t>(i % 2)) < 0)
            out("SEND_FAIL %u", i);
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 20;
    pthread_mutex_lock(&g_rx);
    while (g_echoed + g_echo_bad < count && pthread_cond_timedwait(&g_rx_cv, &g_rx, &until) == 0) {}
    unsigned echoed = g_echoed, bad = g_echo_bad;
    g_echotest = false;
    pthread_mutex_unlock(&g_rx);
    out("ECHOED %u bad=%u", echoed, bad);
}

sockaddr_in ipv4(uint32_t host_order, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host_order);
    return a;
}

// A TCP listener standing in for the gateway: it counts the connections
// made to it and closes them.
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

// A new link connected by id (uid) or by address; CONNECT with the result
// and the time the call took.
void connect_new(zep_link_core_t *h, zep_link_t **mine, const char *uid, const char *addr, int ms) {
    if (*mine) ZEP_LINK_Close(mine);
    *mine = ZEP_LINK_Create(h, mine);
    uint64_t t0 = ms_now();
    int32_t rt = ZEP_LINK_Connect(*mine, uid, addr, ms);
    out("CONNECT %d ms=%llu", rt, static_cast<unsigned long long>(ms_now() - t0));
}

void set_flag(bool *flag) {
    pthread_mutex_lock(&g_rx);
    *flag = true;
    pthread_mutex_unlock(&g_rx);
}

// One command line of a library instance; false for quit.
bool command(zep_link_core_t *h, zep_link_t *&mine, Gateway &gw, const char *line) {
    char a[256], b[256];
    int n = 0, p = 0;
    unsigned seed = 0;
    zep_link_t *link = mine ? mine : g_link.load();
    if (sscanf(line, "linktype %d", &n) == 1) {
        out("LINKTYPE %d", ZEP_SetLinkType(h, static_cast<uint32_t>(n)));
    } else if (sscanf(line, "connectid %255s %d", a, &n) == 2) {
        connect_new(h, &mine, a, nullptr, n);
    } else if (sscanf(line, "connect %255s %d", a, &n) == 2) {
        connect_new(h, &mine, nullptr, a, n);
    } else if (sscanf(line, "p2p %255s %d", a, &n) == 2) {
        if (mine) ZEP_LINK_Close(&mine);
        mine = ZEP_LINK_Create(h, &mine);
        out("P2P %d", ZEP_LINK_Connect_p2p(mine, a, n));
    } else if (sscanf(line, "turninfo %255s %d", a, &n) == 2) {
        uint32_t sid = 0, ip = 0, port = 0;
        if (mine) ZEP_LINK_Close(&mine);
        mine = ZEP_LINK_Create(h, &mine);
        int32_t rt = ZEP_LINK_Connect_p2p_get_turn_info(mine, a, n, &sid, &ip, &port);
        out("TURNINFO %d sid=%u ip=%s port=%u", rt, sid, dotted(ip).c_str(), port);
    } else if (sscanf(line, "expect %d %u", &n, &seed) == 2) {
        pthread_mutex_lock(&g_rx);
        zep_stream_rx_init(&g_stream, seed, static_cast<uint32_t>(n));
        pthread_mutex_unlock(&g_rx);
        out("EXPECTING %d", n);
    } else if (sscanf(line, "send %d %u %d", &n, &seed, &p) == 3) {
        if (link)
            send_stream(link, n, seed, p);
        else
            out("SEND_FAIL nolink");
    } else if (strncmp(line, "sendtext ", 9) == 0) {
        out("SENT %d", link ? send_text(link, line + 9) : -1);
    } else if (sscanf(line, "echotest %d", &n) == 1) {
        if (link)
            echo_test(link, static_cast<unsigned>(n));
        else
            out("ECHOED 0 bad=0 nolink");
    } else if (sscanf(line, "burst %255s %d %d %u", a, &n, &p, &seed) == 4) {
        int connected = 0, sent = 0;
        for (int i = 0; i < p; ++i) {
            zep_link_t *l = ZEP_LINK_Create(h, nullptr);
            uint32_t crc = 0, failed = 0;
            if (ZEP_LINK_Connect(l, nullptr, a, n) == 0) {
                ++connected;
                sent += zep_stream_send(l, seed, 2, 0, &crc, &failed) == 0;
            }
            ZEP_LINK_Close(&l);
        }
        out("BURST %d %d", connected, sent);
    } else if (strcmp(line, "tablefree") == 0) {
        static zep_link_t *taken[k_table_max];
        int room = 0;
        while (room < k_table_max && (taken[room] = ZEP_LINK_Create(h, nullptr)) != nullptr) ++room;
        for (int i = 0; i < room; ++i) ZEP_LINK_Close(&taken[i]);
        out("TABLE_FREE %d", room);
    } else if (strcmp(line, "tally") == 0) {
        set_flag(&g_tally);
        out("TALLY");
    } else if (strcmp(line, "echo") == 0) {
        set_flag(&g_echo);
        out("ECHO");
    } else if (sscanf(line, "stall %d", &n) == 1) {
        pthread_mutex_lock(&g_rx);
        g_stall_ms = n;
        pthread_mutex_unlock(&g_rx);
        out("STALL %d", n);
    } else if (strcmp(line, "info") == 0) {
        zep_link_conninfo_t ci;
        memset(&ci, 0, sizeof ci);
        int32_t rt = link ? ZEP_LINK_GetConnInfo(link, &ci) : -1;
        out("INFO %d sid=%u type=%u port=%u ip=%s total=%u direct=%u open=%u resolve=%u p2p=%u relay=%u "
            "relay_req=%u relay_conn=%u relay_login=%u",
            rt, ci.sid, ci.type, ci.peer.tcp_port, dotted(ipv4_of(&ci.peer)).c_str(), ci.t_total, ci.t_direct,
            ci.t_open, ci.t_resolve, ci.t_p2p, ci.t_relay, ci.t_relay_req, ci.t_relay_conn, ci.t_relay_login);
    } else if (strcmp(line, "closeall") == 0) {
        out("CLOSEALL %d", ZEP_CloseAll(h));
        mine = nullptr;
        g_link = nullptr;
    } else if (strcmp(line, "close") == 0) {
        int32_t rt = ZEP_LINK_Close(&link);
        mine = nullptr;
        g_link = nullptr;
        out("CLOSED_LOCAL %d", rt);
    } else if (strcmp(line, "search") == 0) {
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
    } else if (sscanf(line, "bench %255s %255s %d", a, b, &n) == 3) {
        bench(h, a, b, n);
    } else if (strcmp(line, "quit") == 0) {
        return false;
    }
    return true;
}

struct Options {
    zep_peer_info_t info{};
    const char *ip = "127.0.0.1";
    int32_t level = 0;
    bool update = false, lan = false;
    bool wakeup = false;
    uint32_t wk_port = 0, wk_key = 0;
    char wk_id[64] = "";
};

// ROLE PORT ALIVE_S LOGDIR [OPTION...]; false on an unknown option.
bool parse(int argc, char **argv, Options *o) {
    o->info.role = static_cast<uint32_t>(atoi(argv[1]));
    o->info.max_ch = 4;
    snprintf(o->info.sn, sizeof o->info.sn, "peer-%s", argv[2]);
    for (int i = 5; i < argc; i++) {
        const char *v = argv[i];
        char host[128];
        int port = 0;
        if (sscanf(v, "ngw=%127[^:]:%d", host, &port) == 2) {
            ZEP_SetNgw_domain(host, port);
        } else if (strcmp(v, "update") == 0) {
            o->update = true;
        } else if (strncmp(v, "sn=", 3) == 0) {
            snprintf(o->info.sn, sizeof o->info.sn, "%s", v + 3);
        } else if (strncmp(v, "max_ch=", 7) == 0) {
            o->info.max_ch = static_cast<uint32_t>(atoi(v + 7));
        } else if (strncmp(v, "fw=", 3) == 0) {
            snprintf(o->info.fwversion, sizeof o->info.fwversion, "%s", v + 3);
        } else if (strncmp(v, "module=", 7) == 0) {
            snprintf(o->info.module, sizeof o->info.module, "%s", v + 7);
        } else if (strncmp(v, "odm=", 4) == 0) {
            snprintf(o->info.odm, sizeof o->info.odm, "%s", v + 4);
        } else if (strncmp(v, "area=", 5) == 0) {
            snprintf(o->info.area, sizeof o->info.area, "%s", v + 5);
        } else if (strncmp(v, "level=", 6) == 0) {
            o->level = atoi(v + 6);
        } else if (strcmp(v, "any") == 0) {
            o->ip = nullptr;
        } else if (sscanf(v, "wakeup=%u:%u:%63s", &o->wk_port, &o->wk_key, o->wk_id) == 3) {
            o->wakeup = true;
        } else if (strcmp(v, "text") == 0) {
            g_text = true;
        } else if (strcmp(v, "lan") == 0) {
            o->lan = true;
        } else {
            fprintf(stderr, "unknown option %s\n", v);
            return false;
        }
    }
#ifndef ZEP_PEER_LAN_ADDRS
    if (o->lan) {
        fprintf(stderr, "lan: only zep_lan_peer selects the LAN addresses\n");
        return false;
    }
#endif
    return true;
}

int run_lib(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 2;
#ifdef ZEP_PEER_LAN_ADDRS
    // The protocol's own addresses, which the build's defaults keep on
    // loopback; the probe only picks the route, nothing is sent to it.
    if (o.lan) link_search_set_net("0.0.0.0", "255.255.255.255", "192.0.2.1");
#endif
    if (zep_stream_rx_init(&g_stream, 0, 0) != 0) return 1;
    g_role = o.info.role;
    zep_link_cbs_t cbs{};
    cbs.on_connected = on_connected;
    cbs.on_closed = on_closed;
    cbs.on_event = on_event;
    cbs.on_data = on_data;
    cbs.on_bandwidth = on_bandwidth;
    cbs.on_conn_report = on_report;
    cbs.on_dev_login = on_dev_login;
    ZEP_SetLog(o.level, argv[4]);
    ZEP_GetLinkHdrSize(); // the send path wants it asked once, before the start
    zep_link_core_t *h = ZEP_Init_ByWakeup(o.ip, static_cast<uint16_t>(atoi(argv[2])), &o.info, &cbs, o.wakeup,
                                           static_cast<uint32_t>(atoi(argv[3])), o.wakeup ? "127.0.0.1" : nullptr,
                                           o.wk_port, o.wk_key, o.wakeup ? o.wk_id : nullptr);
    if (!h) {
        out("INIT_FAIL");
        return 1;
    }
    if (o.update) out("UPDATE %d", ZEP_UpdatePeerInfo(h, &o.info));
    out("READY");
    Gateway gw;
    zep_link_t *mine = nullptr;
    char line[512];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        if (!command(h, mine, gw, line)) break;
    }
    uint64_t t0 = ms_now();
    ZEP_Deinit(&h);
    zep_stream_rx_free(&g_stream);
    out("BYE ms=%llu", static_cast<unsigned long long>(ms_now() - t0));
    return 0;
}

// ---- hosts that speak the LAN search's datagrams themselves ----------------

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
    int fd = udp_bound(k_discover_port);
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
    int n = serve(k_search_port, ms, [&](int fd, const char *, const sockaddr_in &from) {
        sendto(fd, ans, static_cast<size_t>(m), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
    });
    if (n < 0) return 1;
    out("FORGED %d", n);
    return 0;
}

// One broadcast request, then every answer that comes back within ms.
int run_ask(const char *text, int ms) {
    int fd = udp_socket(SO_BROADCAST);
    sockaddr_in to = ipv4(INADDR_BROADCAST, k_search_port);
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

bool is(const char *a, const char *b) { return strcmp(a, b) == 0; }

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && is(argv[1], "xml")) return run_xml(argv[2]);
    if (argc >= 4 && (is(argv[1], "count") || is(argv[1], "listen")))
        return run_count(static_cast<uint16_t>(atoi(argv[2])), atoi(argv[3]), argv[1][0] == 'l');
    if (argc >= 4 && is(argv[1], "ask")) return run_ask(argv[2], atoi(argv[3]));
    if (argc >= 6 && is(argv[1], "forge")) return run_forge(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]));
    if (argc >= 5 && argv[1][0] >= '0' && argv[1][0] <= '9') return run_lib(argc, argv);
    fprintf(
        stderr,
        "usage: %s ROLE PORT ALIVE_S LOGDIR [ngw=HOST:PORT] [update] [sn=TEXT] [max_ch=N] [fw=|module=|odm=|area=TEXT]"
        " [level=N] [any] [wakeup=PORT:KEY:ID] [text] [lan]\n"
        "     | xml ID | count|listen PORT MS | ask TEXT MS | forge SN IP PORT MS\n",
        argv[0]);
    return 2;
}
