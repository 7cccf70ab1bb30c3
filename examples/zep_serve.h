/*
 * The answering side of the example devices (lan_device and device): for
 * the viewer that opens a link it checks every frame the viewer streams and
 * streams its own frames back, then waits for the viewer's close. One link
 * per process; the callbacks below go into the program's zep_link_cbs_t.
 */
#ifndef ZEP_EXAMPLES_SERVE_H
#define ZEP_EXAMPLES_SERVE_H

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "zep_link.h"
#include "zep_stream.h"

#define ZEP_SERVE_SEED_FROM_VIEWER 1u
#define ZEP_SERVE_SEED_TO_VIEWER 2u

static pthread_mutex_t g_serve_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_serve_cv = PTHREAD_COND_INITIALIZER;
static zep_link_t *g_serve_link; /* the viewer's link, once opened */
static int g_serve_closed;       /* the viewer closed (or lost) the link */
static uint32_t g_serve_frames;
static zep_stream_rx_t g_serve_rx; /* under g_serve_mu */
static zep_window_t g_serve_window;

/* On the receive thread, when the viewer's open request arrived. */
static void zep_serve_on_connected(void *user, zep_link_t *link, const zep_link_conninfo_t *info, int32_t code,
                                   const char *text) {
    uint32_t ip;
    (void)user;
    memcpy(&ip, info->peer.addr, 4);
    /* The peer's port is in tcp_port whichever transport carries the link;
     * over a relay the peer is the relay. */
    printf(
        "link %u open (%s, code %d) %s %u.%u.%u.%u %s port %u\n", info->sid, text, code,
        info->type == ZEP_LINK_TYPE_TURN_UDP || info->type == ZEP_LINK_TYPE_TURN_TCP ? "through the relay at" : "from",
        ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255,
        info->type == ZEP_LINK_TYPE_IP_UDP || info->type == ZEP_LINK_TYPE_TURN_UDP ? "udp" : "tcp",
        info->peer.tcp_port);
    pthread_mutex_lock(&g_serve_mu);
    g_serve_link = link;
    pthread_cond_broadcast(&g_serve_cv);
    pthread_mutex_unlock(&g_serve_mu);
}

static void zep_serve_on_closed(void *user, zep_link_t *link, int32_t code, const char *text) {
    (void)user, (void)link;
    printf("link closed: %d %s\n", code, text);
    zep_window_close(&g_serve_window);
    pthread_mutex_lock(&g_serve_mu);
    g_serve_closed = 1;
    pthread_cond_broadcast(&g_serve_cv);
    pthread_mutex_unlock(&g_serve_mu);
}

static void zep_serve_on_data(void *user, zep_link_t *link, const void *data, int32_t len) {
    (void)user;
    if (zep_window_take_ack(&g_serve_window, data, len)) return;
    pthread_mutex_lock(&g_serve_mu);
    zep_stream_rx_take(&g_serve_rx, data, len);
    zep_window_took(&g_serve_window, link, len, g_serve_rx.got == g_serve_rx.expected);
    pthread_mutex_unlock(&g_serve_mu);
}

/* Before ZEP_Init: the frame count and the three link callbacks. 0, or -1
 * without memory. */
static inline int zep_serve_init(zep_link_cbs_t *cbs, uint32_t frames) {
    g_serve_frames = frames;
    if (zep_stream_rx_init(&g_serve_rx, ZEP_SERVE_SEED_FROM_VIEWER, frames) != 0) return -1;
    cbs->on_connected = zep_serve_on_connected;
    cbs->on_closed = zep_serve_on_closed;
    cbs->on_data = zep_serve_on_data;
    zep_window_init(&g_serve_window, ZEP_GetLinkHdrSize()); /* once, before any send */
    return 0;
}

/* Waits up to deadline_s for the viewer's link, streams the frames, waits
 * for the viewer's close, stops the instance and prints the verdict. 0 only
 * when every frame arrived intact both ways. */
static inline int zep_serve_run(zep_link_core_t **h, int deadline_s) {
    struct timespec deadline;
    zep_link_t *link;
    uint32_t sent_crc = 0, failed = 0;
    int32_t send_rt = -1;
    int ok;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += deadline_s;
    pthread_mutex_lock(&g_serve_mu);
    while (!g_serve_link && pthread_cond_timedwait(&g_serve_cv, &g_serve_mu, &deadline) == 0) {}
    link = g_serve_link;
    pthread_mutex_unlock(&g_serve_mu);
    if (!link) {
        printf("no viewer came\n");
    } else {
        send_rt = zep_stream_send_paced(link, ZEP_SERVE_SEED_TO_VIEWER, g_serve_frames, 0, &g_serve_window, &sent_crc,
                                        &failed);
        if (send_rt != 0)
            printf("send of frame %u failed: %d\n", failed, send_rt);
        else
            printf("sent %u frames (crc %08x), the viewer confirmed them\n", g_serve_frames, sent_crc);
    }
    pthread_mutex_lock(&g_serve_mu);
    while (link && !g_serve_closed && pthread_cond_timedwait(&g_serve_cv, &g_serve_mu, &deadline) == 0) {}
    ok = send_rt == 0 && g_serve_closed && zep_stream_rx_complete(&g_serve_rx);
    if (link)
        printf("received %u/%u frames, %u bad (crc %08x)\n", g_serve_rx.got, g_serve_frames, g_serve_rx.bad,
               g_serve_rx.crc);
    pthread_mutex_unlock(&g_serve_mu);

    /* The link the viewer opened goes with its connection; the stop ends
     * whatever is left. */
    ZEP_Deinit(h);
    zep_stream_rx_free(&g_serve_rx);
    zep_window_free(&g_serve_window);
    printf("verdict %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}

#endif
