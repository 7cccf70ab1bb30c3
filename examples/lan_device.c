/*
 * A LAN device that answers links: it listens on a loopback port, and for
 * the viewer that opens a link it checks every frame the viewer streams and
 * streams its own frames back. It ends when the viewer closes the link (or
 * at its deadline) and exits 0 only when every frame arrived intact.
 *
 * Usage: lan_device PORT FRAMES [DEADLINE_S]
 *   PORT        local TCP and UDP port to listen on (127.0.0.1)
 *   FRAMES      frames to send, and to expect from the viewer
 *   DEADLINE_S  how long to wait for the viewer and its close (default 120)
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

#define SEED_FROM_VIEWER 1u
#define SEED_TO_VIEWER 2u

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static zep_link_t *g_link; /* the viewer's link, once opened */
static int g_closed;       /* the viewer closed (or lost) the link */
static uint32_t g_frames;
static zep_stream_rx_t g_rx; /* under g_mu */
static zep_window_t g_window;

/* On the receive thread, when the viewer's open request arrived. */
static void on_connected(void *user, zep_link_t *link, const zep_link_conninfo_t *info, int32_t code,
                         const char *text) {
    uint32_t ip;
    (void)user;
    memcpy(&ip, info->peer.addr, 4);
    /* The peer's port is in tcp_port whichever transport carries the link. */
    printf("link %u open (%s, code %d) from %u.%u.%u.%u %s port %u\n", info->sid, text, code, ip >> 24,
           (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, info->type == ZEP_LINK_TYPE_IP_UDP ? "udp" : "tcp",
           info->peer.tcp_port);
    pthread_mutex_lock(&g_mu);
    g_link = link;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
}

static void on_closed(void *user, zep_link_t *link, int32_t code, const char *text) {
    (void)user, (void)link;
    printf("link closed: %d %s\n", code, text);
    zep_window_close(&g_window);
    pthread_mutex_lock(&g_mu);
    g_closed = 1;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
}

static void on_data(void *user, zep_link_t *link, const void *data, int32_t len) {
    (void)user;
    if (zep_window_take_ack(&g_window, data, len)) return;
    pthread_mutex_lock(&g_mu);
    zep_stream_rx_take(&g_rx, data, len);
    zep_window_took(&g_window, link, len, g_rx.got == g_rx.expected);
    pthread_mutex_unlock(&g_mu);
}

int main(int argc, char **argv) {
    zep_peer_info_t info;
    zep_link_cbs_t cbs;
    zep_link_core_t *h;
    zep_link_t *link;
    struct timespec deadline;
    uint32_t sent_crc = 0, failed = 0;
    int32_t send_rt;
    int ok, deadline_s;
    zep_label_stdout();
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT FRAMES [DEADLINE_S]\n", argv[0]);
        return 2;
    }
    g_frames = (uint32_t)strtoul(argv[2], NULL, 10);
    deadline_s = argc > 3 ? atoi(argv[3]) : 120;
    if (zep_stream_rx_init(&g_rx, SEED_FROM_VIEWER, g_frames) != 0) return 3;

    memset(&info, 0, sizeof info);
    info.role = ZEP_ROLE_LAN_DEVICE;
    snprintf(info.sn, sizeof info.sn, "demo-device");
    memset(&cbs, 0, sizeof cbs);
    cbs.on_connected = on_connected;
    cbs.on_closed = on_closed;
    cbs.on_data = on_data;
    ZEP_SetLog(3, NULL); /* warnings and errors, on standard output */
    zep_window_init(&g_window, ZEP_GetLinkHdrSize()); /* once, before any send */
    h = ZEP_Init("127.0.0.1", (uint16_t)atoi(argv[1]), &info, &cbs);
    if (!h) {
        printf("cannot start on port %s\n", argv[1]);
        zep_stream_rx_free(&g_rx);
        return 3;
    }
    printf("listening on 127.0.0.1:%s\n", argv[1]);

    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += deadline_s;
    pthread_mutex_lock(&g_mu);
    while (!g_link && pthread_cond_timedwait(&g_cv, &g_mu, &deadline) == 0) {
    }
    link = g_link;
    pthread_mutex_unlock(&g_mu);
    if (!link) {
        printf("no viewer came\n");
        ZEP_Deinit(&h);
        zep_stream_rx_free(&g_rx);
        return 1;
    }
    send_rt = zep_stream_send_paced(link, SEED_TO_VIEWER, g_frames, 0, &g_window, &sent_crc, &failed);
    if (send_rt != 0)
        printf("send of frame %u failed: %d\n", failed, send_rt);
    else
        printf("sent %u frames (crc %08x), the viewer confirmed them\n", g_frames, sent_crc);

    pthread_mutex_lock(&g_mu);
    while (!g_closed && pthread_cond_timedwait(&g_cv, &g_mu, &deadline) == 0) {
    }
    ok = send_rt == 0 && g_closed && zep_stream_rx_complete(&g_rx);
    printf("received %u/%u frames, %u bad (crc %08x)\n", g_rx.got, g_frames, g_rx.bad, g_rx.crc);
    pthread_mutex_unlock(&g_mu);

    /* The link the viewer opened goes with its connection; the stop ends
     * whatever is left. */
    ZEP_Deinit(&h);
    zep_stream_rx_free(&g_rx);
    zep_window_free(&g_window);
    printf("verdict %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}
