/*
 * A viewer: connects to a device by address, streams checksummed frames of
 * mixed sizes (1 byte to 1 MiB) to it while checking the device's frames,
 * then prints the link's connection information, one bandwidth report and
 * the verdict, and closes the link. Exits 0 only when every frame arrived
 * intact.
 *
 * Usage: viewer HOST:PORT FRAMES [udp]
 * Uses only the public header and the shared library.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zep_link.h"
#include "zep_stream.h"

#define SEED_TO_DEVICE 1u
#define SEED_FROM_DEVICE 2u

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static uint32_t g_frames;
static zep_stream_rx_t g_rx; /* under g_mu */
static int g_lost;
static int g_have_report;
static zep_bwstat_report_t g_report;

static void on_closed(void *user, zep_link_t *link, int32_t code, const char *text) {
    (void)user, (void)link;
    printf("viewer: link closed: %d %s\n", code, text);
    pthread_mutex_lock(&g_mu);
    g_lost = 1;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
}

static void on_data(void *user, zep_link_t *link, const void *data, int32_t len) {
    (void)user, (void)link;
    pthread_mutex_lock(&g_mu);
    zep_stream_rx_take(&g_rx, data, len);
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
}

static void on_bandwidth(void *user, zep_link_t *link, const zep_bwstat_report_t *r, int32_t code, const char *text) {
    (void)user, (void)link, (void)code, (void)text;
    pthread_mutex_lock(&g_mu);
    if (!g_have_report && (r->rx_total > 0 || r->tx_total > 0)) {
        g_report = *r;
        g_have_report = 1;
        pthread_cond_broadcast(&g_cv);
    }
    pthread_mutex_unlock(&g_mu);
}

static void on_conn_report(void *user, zep_link_t *link, const char *json) {
    (void)user, (void)link;
    printf("viewer: connect report %s\n", json);
}

static void print_addr(const char *what, const zep_addr_t *a) {
    uint32_t ip;
    memcpy(&ip, a->addr, 4);
    printf("  %-10s %u.%u.%u.%u tcp %u udp %u\n", what, ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255,
           a->tcp_port, a->udp_port);
}

int main(int argc, char **argv) {
    zep_peer_info_t info;
    zep_link_cbs_t cbs;
    zep_link_conninfo_t ci;
    zep_link_core_t *h;
    zep_link_t *link;
    struct timespec deadline;
    uint32_t sent_crc = 0, failed = 0;
    int32_t rt, send_rt;
    int ok;
    if (argc < 3) {
        fprintf(stderr, "usage: %s HOST:PORT FRAMES [udp]\n", argv[0]);
        return 2;
    }
    g_frames = (uint32_t)strtoul(argv[2], NULL, 10);
    if (zep_stream_rx_init(&g_rx, SEED_FROM_DEVICE, g_frames) != 0) return 3;

    memset(&info, 0, sizeof info);
    info.role = ZEP_ROLE_CLIENT;
    memset(&cbs, 0, sizeof cbs);
    cbs.on_closed = on_closed;
    cbs.on_data = on_data;
    cbs.on_bandwidth = on_bandwidth;
    cbs.on_conn_report = on_conn_report;
    ZEP_SetLog(3, NULL);
    ZEP_GetLinkHdrSize();
    h = ZEP_Init(NULL, 0, &info, &cbs);
    if (!h) {
        printf("viewer: cannot start\n");
        zep_stream_rx_free(&g_rx);
        return 3;
    }
    if (argc > 3 && strcmp(argv[3], "udp") == 0) ZEP_SetLinkType(h, 1);
    link = ZEP_LINK_Create(h, NULL);
    rt = ZEP_LINK_Connect(link, NULL, argv[1], 5000);
    if (rt != 0) {
        printf("viewer: connect to %s failed: %d %s\n", argv[1], rt, ZEP_Strerror(rt));
        ZEP_LINK_Close(&link);
        ZEP_Deinit(&h);
        zep_stream_rx_free(&g_rx);
        return 1;
    }

    send_rt = zep_stream_send(link, SEED_TO_DEVICE, g_frames, 0, &sent_crc, &failed);
    if (send_rt != 0)
        printf("viewer: send of frame %u failed: %d\n", failed, send_rt);
    else
        printf("viewer: sent %u frames (crc %08x)\n", g_frames, sent_crc);

    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 120;
    pthread_mutex_lock(&g_mu);
    while ((g_rx.got < g_frames || !g_have_report) && !g_lost &&
           pthread_cond_timedwait(&g_cv, &g_mu, &deadline) == 0) {
    }
    pthread_mutex_unlock(&g_mu);

    memset(&ci, 0, sizeof ci);
    ZEP_LINK_GetConnInfo(link, &ci);
    printf("viewer: connection information\n");
    print_addr("peer", &ci.peer);
    printf("  sid        %u\n  type       %u (%s)\n", ci.sid, ci.type, ci.type == 1 ? "IpUdp" : "IpTcp");
    printf("  times (ms) total %u, direct %u, open %u\n", ci.t_total, ci.t_direct, ci.t_open);

    pthread_mutex_lock(&g_mu);
    if (g_have_report)
        printf("viewer: bandwidth rx %d B/s tx %d B/s (max rx %d tx %d), totals rx %d tx %d\n", g_report.rx_rate[0],
               g_report.tx_rate[0], g_report.rx_max, g_report.tx_max, g_report.rx_total, g_report.tx_total);
    else
        printf("viewer: no bandwidth report arrived\n");
    ok = send_rt == 0 && !g_lost && zep_stream_rx_complete(&g_rx);
    printf("viewer: received %u/%u frames, %u bad (crc %08x)\n", g_rx.got, g_frames, g_rx.bad, g_rx.crc);
    pthread_mutex_unlock(&g_mu);

    ZEP_LINK_Close(&link);
    ZEP_Deinit(&h);
    zep_stream_rx_free(&g_rx);
    printf("viewer: verdict %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}
