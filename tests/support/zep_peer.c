/*
 * One end of a link, driven line by line on standard input, reporting on
 * standard output; it uses nothing but the public header and the shared
 * library. Tests start two of these as separate processes.
 *
 * Usage: zep_peer ROLE PORT ALIVE_S LOGDIR [ngw=HOST:PORT] [sn=SERIAL]
 *   ngw= is set with ZEP_SetNgw_domain before the start; a device (role 0)
 *   then gets its peer information through ZEP_UpdatePeerInfo.
 * Commands (one per line):
 *   linktype N            ZEP_SetLinkType
 *   connect ADDR MS       create a link and connect it by address
 *   connectid UID MS      create a link and connect it by device id
 *   p2p UID MS            create a link, ZEP_LINK_Connect_p2p
 *   turninfo UID MS       create a link, ZEP_LINK_Connect_p2p_get_turn_info
 *   expect N SEED         the next N frames received must be stream SEED, in order
 *   send N SEED PRIO      send frames 0..N-1 of stream SEED
 *   info                  the link's connection information
 *   close                 ZEP_LINK_Close on the link
 *   closeall              ZEP_CloseAll
 *   burst ADDR MS N SEED  N times: a new link connected by address, frames 0
 *                         and 1 of stream SEED sent, closed at once
 *   tally                 from now on ON_CLOSED also names how many frames
 *                         the link received
 *   tablefree             how many links the table has room for: created one
 *                         by one until none is, then closed again
 *   echo                  from now on every frame tallied goes back on its
 *                         link, as a device answering a viewer does
 *   stall MS              from now on the first frame tallied of each link
 *                         holds the receive thread MS ms, as a busy device
 *                         would (the sender's messages back up meanwhile)
 *   quit                  ZEP_Deinit and exit 0
 * Lines written: READY, CONNECT rt, P2P rt, TURNINFO rt sid ip port,
 * ON_DEV_LOGIN id nat code text, ON_CONNECTED code text sid type port,
 * ON_CLOSED code text, ON_EVENT code text, ON_REPORT json, EXPECTING n,
 * RECV_DONE n crc, RECV_FAIL ..., SENT n crc, SEND_FAIL ..., INFO ...,
 * CLOSED_LOCAL rt, BURST connected sent, TALLY, TABLE_FREE n, ECHO, STALL ms,
 * BYE.
 */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tests/support/line_out.h"
#include "zep_link.h"
#include "zep_stream.h"

static pthread_mutex_t g_rx = PTHREAD_MUTEX_INITIALIZER;
static zep_link_t *g_link; /* read and written with __atomic: set from callbacks */

/* The receive expectation, under g_rx. */
static zep_stream_rx_t g_stream;

/* Links in the library's table. */
#define TABLE_MAX 1024

/* Frames received per link while tallying, under g_rx. */
#define TALLY_MAX 256
static int g_tally, g_echo, g_stall_ms;
static struct {
    zep_link_t *link;
    int frames;
} g_counts[TALLY_MAX];

/* The count of link, taken out of the table (0 when it has none). */
static int tally_take(zep_link_t *link) {
    for (int i = 0; i < TALLY_MAX; ++i)
        if (g_counts[i].link == link) {
            int n = g_counts[i].frames;
            g_counts[i].link = NULL;
            return n;
        }
    return 0;
}

/* Adds a frame of link; its count so far. */
static int tally_add(zep_link_t *link) {
    int free_at = -1;
    for (int i = 0; i < TALLY_MAX; ++i) {
        if (g_counts[i].link == link) return ++g_counts[i].frames;
        if (!g_counts[i].link && free_at < 0) free_at = i;
    }
    if (free_at >= 0) g_counts[free_at].link = link, g_counts[free_at].frames = 1;
    return 1;
}

static uint32_t ipv4_of(const zep_addr_t *a) {
    uint32_t v;
    memcpy(&v, a->addr, 4);
    return v;
}

static void on_connected(void *user, zep_link_t *link, const zep_link_conninfo_t *info, int32_t code,
                         const char *text) {
    (void)user;
    __atomic_store_n(&g_link, link, __ATOMIC_RELEASE);
    out("ON_CONNECTED %d %s sid=%u type=%u port=%u ip=%08x", code, text, info->sid, info->type, info->peer.tcp_port,
        ipv4_of(&info->peer));
}

static void on_closed(void *user, zep_link_t *link, int32_t code, const char *text) {
    (void)user;
    pthread_mutex_lock(&g_rx);
    int tally = g_tally, frames = tally ? tally_take(link) : 0;
    pthread_mutex_unlock(&g_rx);
    if (tally)
        out("ON_CLOSED %d %s frames=%d", code, text, frames);
    else
        out("ON_CLOSED %d %s", code, text);
}

static void on_event(void *user, zep_link_t *link, int32_t code, const char *text) {
    (void)user, (void)link;
    out("ON_EVENT %d %s", code, text);
}

/* A copy of the frame back on its link; a full queue drops it. */
static void echo_back(zep_link_t *link, const void *data, int32_t len) {
    int32_t hdr = ZEP_GetLinkHdrSize();
    uint8_t *buf = (uint8_t *)malloc((size_t)hdr + (size_t)len);
    if (!buf) return;
    memcpy(buf + hdr, data, (size_t)len);
    (void)ZEP_LINK_Send(link, buf + hdr, len, 0);
    free(buf);
}

static void on_data(void *user, zep_link_t *link, const void *data, int32_t len) {
    (void)user, (void)link;
    pthread_mutex_lock(&g_rx);
    if (g_tally) {
        int echo = g_echo, stall_ms = tally_add(link) == 1 ? g_stall_ms : 0;
        pthread_mutex_unlock(&g_rx);
        if (stall_ms) {
            struct timespec t = {stall_ms / 1000, (long)(stall_ms % 1000) * 1000000L};
            nanosleep(&t, NULL);
        }
        if (echo) echo_back(link, data, len);
        return;
    }
    int was_bad = g_stream.bad != 0;
    if (zep_stream_rx_take(&g_stream, data, len)) {
        if (g_stream.got == g_stream.expected && !was_bad) out("RECV_DONE %u crc=%08x", g_stream.got, g_stream.crc);
    } else if (!was_bad) {
        out("RECV_FAIL frame=%d len=%d", g_stream.first_bad, len);
    }
    pthread_mutex_unlock(&g_rx);
}

static void on_bandwidth(void *user, zep_link_t *link, const zep_bwstat_report_t *r, int32_t code, const char *text) {
    (void)user, (void)link, (void)code, (void)text;
    out("ON_BANDWIDTH rx_total=%d tx_total=%d", r->rx_total, r->tx_total);
}

static void on_report(void *user, zep_link_t *link, const char *json) {
    (void)user, (void)link;
    out("ON_REPORT %s", json);
}

static void on_dev_login(void *user, zep_link_t *link, const zep_addr_t *p2p, const char *id, uint32_t key, int32_t nat,
                         int32_t sock, int32_t code, const char *text) {
    (void)user, (void)link, (void)key, (void)sock;
    out("ON_DEV_LOGIN id=%s nat=%d server_port=%u %d %s", id ? id : "", nat, p2p ? p2p->tcp_port : 0u, code, text);
}

static void send_stream(zep_link_t *link, int n, uint32_t seed, int prio) {
    uint32_t crc = 0, failed = 0;
    int32_t rt = zep_stream_send(link, seed, (uint32_t)n, prio, &crc, &failed);
    if (rt != 0)
        out("SEND_FAIL frame=%u rt=%d", failed, rt);
    else
        out("SENT %d crc=%08x", n, crc);
}

int main(int argc, char **argv) {
    zep_peer_info_t info;
    zep_link_cbs_t cbs;
    zep_link_core_t *h;
    zep_link_t *mine = NULL;
    char line[512];
    int ngw_given = 0;
    if (argc < 5) {
        fprintf(stderr, "usage: %s ROLE PORT ALIVE_S LOGDIR [ngw=HOST:PORT] [sn=SERIAL]\n", argv[0]);
        return 2;
    }
    if (zep_stream_rx_init(&g_stream, 0, 0) != 0) return 1;
    memset(&info, 0, sizeof info);
    info.role = (uint32_t)atoi(argv[1]);
    info.max_ch = 4;
    snprintf(info.sn, sizeof info.sn, "peer-%s", argv[2]);
    for (int i = 5; i < argc; i++) {
        char host[128];
        int port = 0;
        if (sscanf(argv[i], "ngw=%127[^:]:%d", host, &port) == 2) {
            ZEP_SetNgw_domain(host, port);
            ngw_given = 1;
        } else if (strncmp(argv[i], "sn=", 3) == 0) {
            snprintf(info.sn, sizeof info.sn, "%s", argv[i] + 3);
        }
    }
    memset(&cbs, 0, sizeof cbs);
    cbs.on_connected = on_connected;
    cbs.on_closed = on_closed;
    cbs.on_event = on_event;
    cbs.on_data = on_data;
    cbs.on_bandwidth = on_bandwidth;
    cbs.on_conn_report = on_report;
    cbs.on_dev_login = on_dev_login;
    ZEP_SetLog(0, argv[4]);
    ZEP_GetLinkHdrSize();
    h = ZEP_Init_ByWakeup("127.0.0.1", (uint16_t)atoi(argv[2]), &info, &cbs, 0, (uint32_t)atoi(argv[3]), NULL, 0, 0,
                          NULL);
    if (!h) {
        out("INIT_FAIL");
        return 1;
    }
    if (info.role == 0 && ngw_given) out("UPDATE %d", ZEP_UpdatePeerInfo(h, &info));
    out("READY");
    while (fgets(line, sizeof line, stdin)) {
        char a[256];
        int n = 0, p = 0;
        unsigned seed = 0;
        zep_link_t *link = mine ? mine : __atomic_load_n(&g_link, __ATOMIC_ACQUIRE);
        if (sscanf(line, "linktype %d", &n) == 1) {
            out("LINKTYPE %d", ZEP_SetLinkType(h, (uint32_t)n));
        } else if (sscanf(line, "connectid %255s %d", a, &n) == 2) {
            if (mine) ZEP_LINK_Close(&mine);
            mine = ZEP_LINK_Create(h, &mine);
            out("CONNECT %d", ZEP_LINK_Connect(mine, a, NULL, n));
        } else if (sscanf(line, "connect %255s %d", a, &n) == 2) {
            if (mine) ZEP_LINK_Close(&mine);
            mine = ZEP_LINK_Create(h, &mine);
            out("CONNECT %d", ZEP_LINK_Connect(mine, NULL, a, n));
        } else if (sscanf(line, "p2p %255s %d", a, &n) == 2) {
            if (mine) ZEP_LINK_Close(&mine);
            mine = ZEP_LINK_Create(h, &mine);
            out("P2P %d", ZEP_LINK_Connect_p2p(mine, a, n));
        } else if (sscanf(line, "turninfo %255s %d", a, &n) == 2) {
            uint32_t sid = 0, ip = 0, port = 0;
            if (mine) ZEP_LINK_Close(&mine);
            mine = ZEP_LINK_Create(h, &mine);
            int32_t rt = ZEP_LINK_Connect_p2p_get_turn_info(mine, a, n, &sid, &ip, &port);
            out("TURNINFO %d sid=%u ip=%08x port=%u", rt, sid, ip, port);
        } else if (sscanf(line, "expect %d %u", &n, &seed) == 2) {
            pthread_mutex_lock(&g_rx);
            zep_stream_rx_init(&g_stream, seed, (uint32_t)n);
            pthread_mutex_unlock(&g_rx);
            out("EXPECTING %d", n);
        } else if (sscanf(line, "send %d %u %d", &n, &seed, &p) == 3) {
            if (link)
                send_stream(link, n, seed, p);
            else
                out("SEND_FAIL nolink");
        } else if (sscanf(line, "burst %255s %d %d %u", a, &n, &p, &seed) == 4) {
            int connected = 0, sent = 0;
            for (int i = 0; i < p; ++i) {
                zep_link_t *l = ZEP_LINK_Create(h, NULL);
                uint32_t crc = 0, failed = 0;
                if (ZEP_LINK_Connect(l, NULL, a, n) == 0) {
                    ++connected;
                    sent += zep_stream_send(l, seed, 2, 0, &crc, &failed) == 0;
                }
                ZEP_LINK_Close(&l);
            }
            out("BURST %d %d", connected, sent);
        } else if (strncmp(line, "tablefree", 9) == 0) {
            static zep_link_t *taken[TABLE_MAX];
            int room = 0;
            while (room < TABLE_MAX && (taken[room] = ZEP_LINK_Create(h, NULL)) != NULL) ++room;
            for (int i = 0; i < room; ++i) ZEP_LINK_Close(&taken[i]);
            out("TABLE_FREE %d", room);
        } else if (strncmp(line, "tally", 5) == 0) {
            pthread_mutex_lock(&g_rx);
            g_tally = 1;
            pthread_mutex_unlock(&g_rx);
            out("TALLY");
        } else if (strncmp(line, "echo", 4) == 0) {
            pthread_mutex_lock(&g_rx);
            g_echo = 1;
            pthread_mutex_unlock(&g_rx);
            out("ECHO");
        } else if (sscanf(line, "stall %d", &n) == 1) {
            pthread_mutex_lock(&g_rx);
            g_stall_ms = n;
            pthread_mutex_unlock(&g_rx);
            out("STALL %d", n);
        } else if (strncmp(line, "info", 4) == 0) {
            zep_link_conninfo_t ci;
            memset(&ci, 0, sizeof ci);
            int32_t rt = link ? ZEP_LINK_GetConnInfo(link, &ci) : -1;
            out("INFO %d sid=%u type=%u port=%u ip=%08x total=%u direct=%u open=%u resolve=%u p2p=%u relay=%u "
                "relay_req=%u relay_conn=%u relay_login=%u",
                rt, ci.sid, ci.type, ci.peer.tcp_port, ipv4_of(&ci.peer), ci.t_total, ci.t_direct, ci.t_open,
                ci.t_resolve, ci.t_p2p, ci.t_relay, ci.t_relay_req, ci.t_relay_conn, ci.t_relay_login);
        } else if (strncmp(line, "closeall", 8) == 0) {
            out("CLOSEALL %d", ZEP_CloseAll(h));
            mine = NULL;
            __atomic_store_n(&g_link, (zep_link_t *)NULL, __ATOMIC_RELEASE);
        } else if (strncmp(line, "close", 5) == 0) {
            int32_t rt = ZEP_LINK_Close(&link);
            if (mine) mine = NULL;
            __atomic_store_n(&g_link, (zep_link_t *)NULL, __ATOMIC_RELEASE);
            out("CLOSED_LOCAL %d", rt);
        } else if (strncmp(line, "quit", 4) == 0) {
            break;
        }
    }
    ZEP_Deinit(&h);
    zep_stream_rx_free(&g_stream);
    out("BYE");
    return 0;
}
