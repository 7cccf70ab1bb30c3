/*
 * A viewer: connects to a device by address or by device id, streams
 * checksummed frames of mixed sizes (1 byte to 1 MiB) to it while checking
 * the device's frames, then prints the connect report, the road the link
 * took, the link's connection information, the bandwidth figures of the
 * whole run and the verdict, and closes the link. Exits 0 only when every
 * frame arrived intact both ways.
 *
 * Usage: viewer HOST:PORT FRAMES [udp]
 *        viewer DEVICE_ID@GATEWAY_HOST:PORT FRAMES [udp]
 *   HOST:PORT  the device's address (a name or dotted IPv4 text): a direct
 *              link, over TCP or with udp over UDP
 *   DEVICE_ID@GATEWAY_HOST:PORT  the device's id and the rendezvous gateway
 *              that knows it: the gateway names the peer-to-peer server,
 *              which has the device meet the viewer at a relay; the link
 *              goes through the relay over TCP, or with udp over UDP
 *   FRAMES     frames to send, and to expect from the device
 * Uses only the public header and the shared library.
 */
#define _GNU_SOURCE /* fopencookie, for zep_label.h */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zep_label.h"
#include "zep_link.h"
#include "zep_stream.h"

#define SEED_TO_DEVICE 1u
#define SEED_FROM_DEVICE 2u

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static uint32_t g_frames;
static zep_stream_rx_t g_rx;         /* under g_mu */
static zep_window_t g_window;        /* its receive side under g_mu */
static uint64_t g_rx_bytes;          /* payload bytes of every message received, under g_mu */
static int g_lost;                   /* under g_mu */
static unsigned g_reports;           /* bandwidth reports so far, under g_mu */
static unsigned g_reports_wanted;    /* under g_mu */
static zep_bwstat_report_t g_report; /* the newest report, under g_mu */
static char g_json[4096];            /* the connect report, as given */

static void on_closed(void *user, zep_link_t *link, int32_t code, const char *text) {
    (void)user, (void)link;
    printf("link closed: %d %s\n", code, text);
    zep_window_close(&g_window);
    pthread_mutex_lock(&g_mu);
    g_lost = 1;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
}

static void on_data(void *user, zep_link_t *link, const void *data, int32_t len) {
    (void)user;
    pthread_mutex_lock(&g_mu);
    g_rx_bytes += (uint64_t)len;
    if (!zep_window_take_ack(&g_window, data, len)) {
        zep_stream_rx_take(&g_rx, data, len);
        zep_window_took(&g_window, link, len, g_rx.got == g_rx.expected);
    }
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
}

/* Once a second on the library's bandwidth thread. The totals count from
 * the connect on, so the newest report holds the whole run. */
static void on_bandwidth(void *user, zep_link_t *link, const zep_bwstat_report_t *r, int32_t code, const char *text) {
    (void)user, (void)link, (void)code, (void)text;
    pthread_mutex_lock(&g_mu);
    g_report = *r;
    ++g_reports;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
}

static const char *json_text(const vzJSON *o, const char *key) {
    const vzJSON *i = vzJSON_GetObjectItem(o, key);
    return i && vzJSON_IsString(i) ? i->valuestring : "?";
}

static int json_int(const vzJSON *o, const char *key) {
    const vzJSON *i = vzJSON_GetObjectItem(o, key);
    return i && vzJSON_IsNumber(i) ? i->valueint : 0;
}

/* The sid is unsigned and may lie past INT_MAX, where valueint stops. */
static uint32_t json_u32(const vzJSON *o, const char *key) {
    const vzJSON *i = vzJSON_GetObjectItem(o, key);
    return i && vzJSON_IsNumber(i) && i->valuedouble >= 0 && i->valuedouble <= 4294967295.0 ? (uint32_t)i->valuedouble
                                                                                            : 0;
}

/* On the connecting thread, after the attempt: the report as the library
 * wrote it, then what its members say (member names in brackets). */
static void on_conn_report(void *user, zep_link_t *link, const char *json) {
    vzJSON *r = vzJSON_Parse(json);
    (void)user, (void)link;
    snprintf(g_json, sizeof g_json, "%s", json);
    printf("connect report (JSON, as the library gives it):\n  %s\n", json);
    if (!r) return;
    printf("which reads:\n");
    printf("  connected by     %s [cr], final status %d %s [cer], through a relay: %s [ist]\n", json_text(r, "cr"),
           json_int(r, "cer"), ZEP_Strerror(json_int(r, "cer")), json_int(r, "ist") ? "yes" : "no");
    printf("  step results     direct or LAN %d [cir], gateway %d [crr], hole %d [chr], relay %d [ctr]\n",
           json_int(r, "cir"), json_int(r, "crr"), json_int(r, "chr"), json_int(r, "ctr"));
    printf("                   (0: done or not needed; -1: skipped or failed, as the hole step is when tried)\n");
    printf(
        "  step times (ms)  whole connect %d [ct], direct or LAN %d [ict], gateway %d [rct], hole %d [hct], "
        "relay %d [tct]\n",
        json_int(r, "ct"), json_int(r, "ict"), json_int(r, "rct"), json_int(r, "hct"), json_int(r, "tct"));
    printf("  servers          peer-to-peer %s:%d [ha:hp], relay %s:%d [ta:tp]\n", json_text(r, "ha"),
           json_int(r, "hp"), json_text(r, "ta"), json_int(r, "tp"));
    printf("  link             %u [sid], device id \"%s\" [id], library %s [huxav]\n", json_u32(r, "sid"),
           json_text(r, "id"), json_text(r, "huxav"));
    printf("  this client      \"%s\" %s [appn, appv]\n", json_text(r, "appn"), json_text(r, "appv"));
    vzJSON_Delete(r);
}

static const char *type_name(uint32_t type) {
    switch (type) {
    case ZEP_LINK_TYPE_IP_UDP: return "IpUdp, direct over UDP";
    case ZEP_LINK_TYPE_IP_TCP: return "IpTcp, direct over TCP";
    case ZEP_LINK_TYPE_TURN_UDP: return "TurnUdp, relayed over UDP";
    case ZEP_LINK_TYPE_TURN_TCP: return "TurnTcp, relayed over TCP";
    case ZEP_LINK_TYPE_P2P_TURN_UDP: return "P2PTurnUdp";
    default: return "none";
    }
}

static int is_udp(uint32_t type) { return type == ZEP_LINK_TYPE_IP_UDP || type == ZEP_LINK_TYPE_TURN_UDP; }

/* The road the link took: its type, what carries it and, by device id,
 * how the two ends were brought together (from the connect report). */
static void print_road(const char *json, const char *gateway, const zep_link_conninfo_t *ci) {
    vzJSON *r = vzJSON_Parse(json);
    uint32_t ip;
    memcpy(&ip, ci->peer.addr, 4);
    printf("road taken: %s (link type %u)\n", type_name(ci->type), ci->type);
    if (r && json_int(r, "ist")) {
        printf("  found by   the gateway %s, which named the peer-to-peer server %s:%d\n", gateway, json_text(r, "ha"),
               json_int(r, "hp"));
        printf("  carried by the relay %s:%d over %s, where that server had the device and this viewer meet\n",
               json_text(r, "ta"), json_int(r, "tp"), is_udp(ci->type) ? "UDP" : "TCP");
    } else {
        printf("  carried by the device's own port, %u.%u.%u.%u %s port %u: no server between\n", ip >> 24,
               (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, is_udp(ci->type) ? "udp" : "tcp", ci->peer.tcp_port);
    }
    vzJSON_Delete(r);
}

static double mb(double bytes) { return bytes / 1e6; }

/* Waits (at most `seconds`) under g_mu until `done` holds or the link is lost. */
static void wait_until(int (*done)(void), int seconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    while (!done() && !g_lost && pthread_cond_timedwait(&g_cv, &g_mu, &deadline) == 0) {}
}

static int all_received(void) { return g_rx.got >= g_frames; }

static int reports_arrived(void) { return g_reports >= g_reports_wanted; }

int main(int argc, char **argv) {
    zep_peer_info_t info;
    zep_client_info_t client;
    zep_link_cbs_t cbs;
    zep_link_conninfo_t ci;
    zep_link_core_t *h;
    zep_link_t *link;
    uint32_t sent_crc = 0, failed = 0, i, ip;
    uint64_t tx_bytes = 0;
    int32_t rt, send_rt;
    int ok, udp, gw_port = 0;
    char uid[32] = "", gw_host[128] = "";
    const char *at, *target;
    zep_label_stdout();
    if (argc < 3) {
        fprintf(stderr, "usage: %s HOST:PORT | DEVICE_ID@GATEWAY_HOST:PORT FRAMES [udp]\n", argv[0]);
        return 2;
    }
    target = argv[1];
    at = strchr(argv[1], '@');
    if (at) {
        if (at == argv[1] || (size_t)(at - argv[1]) >= sizeof uid ||
            sscanf(at + 1, "%127[^:]:%d", gw_host, &gw_port) != 2) {
            fprintf(stderr, "%s: DEVICE_ID@GATEWAY_HOST:PORT expected, not %s\n", argv[0], argv[1]);
            return 2;
        }
        memcpy(uid, argv[1], (size_t)(at - argv[1]));
        target = at + 1;
    }
    g_frames = (uint32_t)strtoul(argv[2], NULL, 10);
    udp = argc > 3 && strcmp(argv[3], "udp") == 0;
    if (zep_stream_rx_init(&g_rx, SEED_FROM_DEVICE, g_frames) != 0) return 3;

    memset(&info, 0, sizeof info);
    info.role = ZEP_ROLE_CLIENT;
    memset(&cbs, 0, sizeof cbs);
    cbs.on_closed = on_closed;
    cbs.on_data = on_data;
    cbs.on_bandwidth = on_bandwidth;
    cbs.on_conn_report = on_conn_report;
    ZEP_SetLog(3, NULL); /* warnings and errors, on standard output */
    if (uid[0]) ZEP_SetNgw_domain(gw_host, gw_port);
    /* Before any send, once: the library then knows the room is kept. */
    zep_window_init(&g_window, ZEP_GetLinkHdrSize());
    h = ZEP_Init(NULL, 0, &info, &cbs);
    if (!h) {
        printf("cannot start\n");
        zep_stream_rx_free(&g_rx);
        return 3;
    }
    memset(&client, 0, sizeof client);
    snprintf(client.app_name, sizeof client.app_name, "viewer");
    snprintf(client.app_version, sizeof client.app_version, "%s", ZEP_GetVersion());
    ZEP_SetClientInfo(h, &client);
    /* By id, a relay type: the connector then skips its LAN search, which
     * finds a device on this machine and links to it directly. */
    if (uid[0])
        ZEP_SetLinkType(h, udp ? ZEP_LINK_TYPE_TURN_UDP : ZEP_LINK_TYPE_TURN_TCP);
    else if (udp)
        ZEP_SetLinkType(h, ZEP_LINK_TYPE_IP_UDP);
    link = ZEP_LINK_Create(h, NULL);
    if (uid[0]) printf("connecting to device id %s through the gateway %s\n", uid, target);
    rt = uid[0] ? ZEP_LINK_Connect(link, uid, NULL, 10000) : ZEP_LINK_Connect(link, NULL, target, 5000);
    if (rt != 0) {
        printf("connect to %s failed: %d %s\n", argv[1], rt, ZEP_Strerror(rt));
        ZEP_LINK_Close(&link);
        ZEP_Deinit(&h);
        zep_stream_rx_free(&g_rx);
        return 1;
    }

    memset(&ci, 0, sizeof ci);
    ZEP_LINK_GetConnInfo(link, &ci);
    print_road(g_json, target, &ci);

    send_rt = zep_stream_send_paced(link, SEED_TO_DEVICE, g_frames, 0, &g_window, &sent_crc, &failed);
    if (send_rt != 0)
        printf("send of frame %u failed: %d\n", failed, send_rt);
    else
        printf("sent %u frames (crc %08x), the device confirmed them\n", g_frames, sent_crc);

    pthread_mutex_lock(&g_mu);
    wait_until(all_received, 120);
    /* The second report from now on was computed after the last byte. */
    g_reports_wanted = g_reports + 2;
    wait_until(reports_arrived, 5);
    /* What the library counts: every payload, acknowledgements included. */
    for (i = 0; i < g_frames && send_rt == 0; ++i) tx_bytes += zep_frame_size(SEED_TO_DEVICE, i);
    tx_bytes += (uint64_t)g_window.acks * ZEP_ACK_LEN;
    pthread_mutex_unlock(&g_mu);

    memset(&ci, 0, sizeof ci);
    ZEP_LINK_GetConnInfo(link, &ci);
    memcpy(&ip, ci.peer.addr, 4);
    printf("connection information:\n");
    /* The peer's port is in tcp_port whichever transport carries the link;
     * over a relay the peer is the relay. */
    printf("  peer       %u.%u.%u.%u %s port %u\n", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255,
           is_udp(ci.type) ? "udp" : "tcp", ci.peer.tcp_port);
    printf("  link       sid %u, type %u (%s)\n", ci.sid, ci.type, type_name(ci.type));
    if (uid[0])
        printf(
            "  times (ms) total %u, gateway %u, peer-to-peer server %u, relay %u (request %u, connect %u, "
            "login %u), open %u\n",
            ci.t_total, ci.t_resolve, ci.t_p2p, ci.t_relay, ci.t_relay_req, ci.t_relay_conn, ci.t_relay_login,
            ci.t_open);
    else
        printf("  times (ms) total %u, direct %u, open %u\n", ci.t_total, ci.t_direct, ci.t_open);

    pthread_mutex_lock(&g_mu);
    if (g_reports) {
        const zep_bwstat_report_t *r = &g_report;
        printf("bandwidth over the whole run, the library's last report:\n");
        printf("  sent       %.1f MB (%u bytes), peak %.1f MB/s, average %.1f MB/s\n", mb((uint32_t)r->tx_total),
               (uint32_t)r->tx_total, mb(r->tx_max), mb(r->tx_avg));
        printf("  received   %.1f MB (%u bytes), peak %.1f MB/s, average %.1f MB/s\n", mb((uint32_t)r->rx_total),
               (uint32_t)r->rx_total, mb(r->rx_max), mb(r->rx_avg));
        printf("  counted by the viewer: sent %llu, received %llu bytes\n", (unsigned long long)tx_bytes,
               (unsigned long long)g_rx_bytes);
    } else {
        printf("no bandwidth report arrived\n");
    }
    ok = send_rt == 0 && !g_lost && zep_stream_rx_complete(&g_rx);
    printf("received %u/%u frames, %u bad (crc %08x)\n", g_rx.got, g_frames, g_rx.bad, g_rx.crc);
    pthread_mutex_unlock(&g_mu);

    ZEP_LINK_Close(&link);
    ZEP_Deinit(&h);
    zep_stream_rx_free(&g_rx);
    zep_window_free(&g_window);
    printf("verdict %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}
