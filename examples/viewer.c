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

#include "zep_frames.h"
#include "zep_link.h"

#define SEED_TO_DEVICE 1u
#define SEED_FROM_DEVICE 2u

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static uint32_t g_frames, g_got, g_bad, g_crc;
static uint8_t *g_expect;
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
    if (g_got < g_frames) {
        uint32_t want = zep_frame_size(SEED_FROM_DEVICE, g_got);
        zep_frame_fill(SEED_FROM_DEVICE, g_got, g_expect, want);
        if ((uint32_t)len != want || memcmp(data, g_expect, want) != 0) ++g_bad;
        g_crc = zep_crc32(g_crc, (const uint8_t *)data, (size_t)len);
    } else {
        ++g_bad;
    }
    ++g_got;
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

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static int send_frames(zep_link_t *link, uint32_t n, uint32_t *crc) {
    uint8_t *buf = (uint8_t *)malloc(ZEP_GetLinkHdrSize() + ZEP_FRAME_MAX);
    uint32_t i;
    if (!buf) return -1;
    for (i = 0; i < n; ++i) {
        uint32_t len = zep_frame_size(SEED_TO_DEVICE, i);
        uint8_t *payload = buf + ZEP_GetLinkHdrSize();
        int32_t rt;
        int waited = 0;
        zep_frame_fill(SEED_TO_DEVICE, i, payload, len);
        *crc = zep_crc32(*crc, payload, len);
        while ((rt = ZEP_LINK_Send(link, payload, (int32_t)len, 0)) == -10 && waited++ < 60000) sleep_ms(1);
        if (rt != (int32_t)len) {
            printf("viewer: send of frame %u failed: %d\n", i, rt);
            free(buf);
            return -1;
        }
    }
    free(buf);
    return 0;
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
    uint32_t sent_crc = 0;
    int rt, send_rt, ok;
    if (argc < 3) {
        fprintf(stderr, "usage: %s HOST:PORT FRAMES [udp]\n", argv[0]);
        return 2;
    }
    g_frames = (uint32_t)strtoul(argv[2], NULL, 10);
    g_expect = (uint8_t *)malloc(ZEP_FRAME_MAX);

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
        free(g_expect);
        return 3;
    }
    if (argc > 3 && strcmp(argv[3], "udp") == 0) ZEP_SetLinkType(h, 1);
    link = ZEP_LINK_Create(h, NULL);
    rt = ZEP_LINK_Connect(link, NULL, argv[1], 5000);
    if (rt != 0) {
        printf("viewer: connect to %s failed: %d %s\n", argv[1], rt, ZEP_Strerror(rt));
        ZEP_LINK_Close(&link);
        ZEP_Deinit(&h);
        free(g_expect);
        return 1;
    }

    send_rt = send_frames(link, g_frames, &sent_crc);
    printf("viewer: sent %u frames (crc %08x)\n", g_frames, sent_crc);

    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 120;
    pthread_mutex_lock(&g_mu);
    while ((g_got < g_frames || !g_have_report) && !g_lost &&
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
    ok = send_rt == 0 && !g_lost && g_got == g_frames && g_bad == 0;
    printf("viewer: received %u/%u frames, %u bad (crc %08x)\n", g_got, g_frames, g_bad, g_crc);
    pthread_mutex_unlock(&g_mu);

    ZEP_LINK_Close(&link);
    ZEP_Deinit(&h);
    free(g_expect);
    printf("viewer: verdict %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}
