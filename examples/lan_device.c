/*
 * A LAN device that answers links: it listens on a loopback port, and for
 * the viewer that opens a link it checks every frame the viewer streams and
 * streams its own frames back. It ends when the viewer closes the link (or
 * at its deadline) and exits 0 only when every frame arrived intact.
 *
 * Usage: lan_device PORT FRAMES [DEADLINE_S]
 * Uses only the public header and the shared library.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zep_frames.h"
#include "zep_link.h"

#define SEED_FROM_VIEWER 1u
#define SEED_TO_VIEWER 2u

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static zep_link_t *g_link;      /* the viewer's link, once opened */
static int g_closed;            /* the viewer closed (or lost) the link */
static uint32_t g_frames, g_got, g_bad, g_crc;
static uint8_t *g_expect;

static void on_connected(void *user, zep_link_t *link, const zep_link_conninfo_t *info, int32_t code,
                         const char *text) {
    (void)user;
    printf("device: link %u open (%s, code %d) from port %u\n", info->sid, text, code, info->peer.tcp_port);
    fflush(stdout);
    pthread_mutex_lock(&g_mu);
    g_link = link;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
}

static void on_closed(void *user, zep_link_t *link, int32_t code, const char *text) {
    (void)user, (void)link;
    printf("device: link closed: %d %s\n", code, text);
    fflush(stdout);
    pthread_mutex_lock(&g_mu);
    g_closed = 1;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
}

static void on_data(void *user, zep_link_t *link, const void *data, int32_t len) {
    (void)user, (void)link;
    pthread_mutex_lock(&g_mu);
    if (g_got < g_frames) {
        uint32_t want = zep_frame_size(SEED_FROM_VIEWER, g_got);
        zep_frame_fill(SEED_FROM_VIEWER, g_got, g_expect, want);
        if ((uint32_t)len != want || memcmp(data, g_expect, want) != 0) ++g_bad;
        g_crc = zep_crc32(g_crc, (const uint8_t *)data, (size_t)len);
    } else {
        ++g_bad; /* more frames than announced */
    }
    ++g_got;
    pthread_mutex_unlock(&g_mu);
}

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Sends the device's stream; a full send queue is waited out. */
static int send_frames(zep_link_t *link, uint32_t n, uint32_t *crc) {
    uint8_t *buf = (uint8_t *)malloc(ZEP_GetLinkHdrSize() + ZEP_FRAME_MAX);
    uint32_t i;
    if (!buf) return -1;
    for (i = 0; i < n; ++i) {
        uint32_t len = zep_frame_size(SEED_TO_VIEWER, i);
        uint8_t *payload = buf + ZEP_GetLinkHdrSize(); /* the header goes in front, written in place */
        int32_t rt;
        int waited = 0;
        zep_frame_fill(SEED_TO_VIEWER, i, payload, len);
        *crc = zep_crc32(*crc, payload, len);
        while ((rt = ZEP_LINK_Send(link, payload, (int32_t)len, 0)) == -10 && waited++ < 60000) sleep_ms(1);
        if (rt != (int32_t)len) {
            printf("device: send of frame %u failed: %d\n", i, rt);
            free(buf);
            return -1;
        }
    }
    free(buf);
    return 0;
}

int main(int argc, char **argv) {
    zep_peer_info_t info;
    zep_link_cbs_t cbs;
    zep_link_core_t *h;
    zep_link_t *link;
    struct timespec deadline;
    uint32_t sent_crc = 0;
    int send_rt, ok, deadline_s;
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT FRAMES [DEADLINE_S]\n", argv[0]);
        return 2;
    }
    g_frames = (uint32_t)strtoul(argv[2], NULL, 10);
    deadline_s = argc > 3 ? atoi(argv[3]) : 120;
    g_expect = (uint8_t *)malloc(ZEP_FRAME_MAX);

    memset(&info, 0, sizeof info);
    info.role = ZEP_ROLE_LAN_DEVICE;
    snprintf(info.sn, sizeof info.sn, "demo-device");
    memset(&cbs, 0, sizeof cbs);
    cbs.on_connected = on_connected;
    cbs.on_closed = on_closed;
    cbs.on_data = on_data;
    ZEP_SetLog(3, NULL); /* warnings and errors, on standard output */
    ZEP_GetLinkHdrSize();
    h = ZEP_Init("127.0.0.1", (uint16_t)atoi(argv[1]), &info, &cbs);
    if (!h) {
        printf("device: cannot start on port %s\n", argv[1]);
        free(g_expect);
        return 3;
    }
    printf("device: listening on 127.0.0.1:%s\n", argv[1]);
    fflush(stdout);

    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += deadline_s;
    pthread_mutex_lock(&g_mu);
    while (!g_link && pthread_cond_timedwait(&g_cv, &g_mu, &deadline) == 0) {
    }
    link = g_link;
    pthread_mutex_unlock(&g_mu);
    if (!link) {
        printf("device: no viewer came\n");
        ZEP_Deinit(&h);
        free(g_expect);
        return 1;
    }
    send_rt = send_frames(link, g_frames, &sent_crc);
    printf("device: sent %u frames (crc %08x)\n", g_frames, sent_crc);
    fflush(stdout);

    pthread_mutex_lock(&g_mu);
    while (!g_closed && pthread_cond_timedwait(&g_cv, &g_mu, &deadline) == 0) {
    }
    ok = send_rt == 0 && g_closed && g_got == g_frames && g_bad == 0;
    printf("device: received %u/%u frames, %u bad (crc %08x)\n", g_got, g_frames, g_bad, g_crc);
    pthread_mutex_unlock(&g_mu);

    /* The link the viewer opened goes with its connection; the stop ends
     * whatever is left. */
    ZEP_Deinit(&h);
    free(g_expect);
    printf("device: verdict %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}
