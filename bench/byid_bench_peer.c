/*
 * One end of the relay throughput runs, on the public header and the shared
 * library only.
 *
 * Usage: byid_bench_peer device PORT LOGDIR NGWHOST NGWPORT SN
 *          registers and logs in through the gateway, prints "ONLINE <id>",
 *          then checks every stream a viewer sends it (each message in order
 *          and byte for byte) and answers its last message with "OK" or
 *          "BAD". Runs until killed.
 *        byid_bench_peer viewer id|addr TARGET NGWHOST NGWPORT SIZE COUNT LOGDIR
 *          connects to the device by id with the relay type forced, or by
 *          address (TARGET 127.0.0.1:PORT), sends COUNT messages of SIZE
 *          bytes and waits for the device's verdict. Prints
 *          "RESULT <MiB/s>" or "FAIL <what>".
 * A message: its index (u32), the stream's count (u32), then a fixed pattern.
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zep_link.h"

#define HDR_ROOM 64 /* room in front of every payload (the link header is 32) */
#define MAX_SIZE (1u << 20)

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static uint8_t *g_pattern; /* MAX_SIZE bytes */
static uint8_t g_reply[HDR_ROOM + 8];
/* Device: the stream being checked (receive thread only). */
static uint32_t g_next, g_bad;
/* Viewer: the verdict (under g_mu); 0 none, 1 OK, 2 BAD. */
static int g_verdict;
static char g_id[64]; /* under g_mu */

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void pause_us(long us) {
    struct timespec ts = {0, us * 1000L};
    nanosleep(&ts, NULL);
}

static uint32_t get_u32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void put_u32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
}

static void on_device_data(void *user, zep_link_t *link, const void *data, int32_t len) {
    const uint8_t *m = (const uint8_t *)data;
    (void)user;
    if (len < 8 || (uint32_t)len > MAX_SIZE) {
        g_bad = 1;
        return;
    }
    uint32_t index = get_u32(m), count = get_u32(m + 4);
    if (index == 0) g_next = 0, g_bad = 0; /* a new stream */
    if (index != g_next || memcmp(m + 8, g_pattern + 8, (size_t)len - 8) != 0) g_bad = 1;
    g_next = index + 1;
    if (g_next == count) {
        memcpy(g_reply + HDR_ROOM, g_bad ? "BAD" : "OK", g_bad ? 4 : 3);
        int tries = 0;
        while (ZEP_LINK_Send(link, g_reply + HDR_ROOM, 4, 0) == -10 && tries++ < 100000) pause_us(10);
    }
}

static void on_viewer_data(void *user, zep_link_t *link, const void *data, int32_t len) {
    (void)user, (void)link;
    pthread_mutex_lock(&g_mu);
    g_verdict = len >= 2 && memcmp(data, "OK", 2) == 0 ? 1 : 2;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
}

static void on_event(void *user, zep_link_t *link, int32_t code, const char *text) {
    (void)user, (void)link;
    if (code != 200 || !text) return;
    pthread_mutex_lock(&g_mu);
    snprintf(g_id, sizeof g_id, "%s", text);
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
}

static int device(int argc, char **argv) {
    zep_peer_info_t info;
    zep_link_cbs_t cbs;
    if (argc < 7) {
        printf("FAIL usage\n");
        return 2;
    }
    memset(&info, 0, sizeof info);
    info.role = 0;
    info.max_ch = 4;
    snprintf(info.sn, sizeof info.sn, "%s", argv[6]);
    memset(&cbs, 0, sizeof cbs);
    cbs.on_data = on_device_data;
    cbs.on_event = on_event;
    ZEP_SetLog(4, argv[3]);
    ZEP_GetLinkHdrSize();
    ZEP_SetNgw_domain(argv[4], atoi(argv[5]));
    zep_link_core_t *h = ZEP_Init_ByWakeup("127.0.0.1", (uint16_t)atoi(argv[2]), &info, &cbs, 0, 0, NULL, 0, 0, NULL);
    if (!h || ZEP_UpdatePeerInfo(h, &info) != 0) {
        printf("FAIL init\n");
        return 1;
    }
    pthread_mutex_lock(&g_mu);
    while (!g_id[0]) pthread_cond_wait(&g_cv, &g_mu);
    printf("ONLINE %s\n", g_id);
    pthread_mutex_unlock(&g_mu);
    fflush(stdout);
    for (;;) pause_us(100000); /* until the driver ends it */
}

static int viewer(int argc, char **argv) {
    zep_peer_info_t info;
    zep_link_cbs_t cbs;
    if (argc < 9) {
        printf("FAIL usage\n");
        return 2;
    }
    int by_id = strcmp(argv[2], "id") == 0;
    uint32_t size = (uint32_t)strtoul(argv[6], NULL, 10), count = (uint32_t)strtoul(argv[7], NULL, 10);
    if (size < 8 || size > MAX_SIZE || count == 0) {
        printf("FAIL size or count\n");
        return 2;
    }
    memset(&info, 0, sizeof info);
    info.role = 1;
    memset(&cbs, 0, sizeof cbs);
    cbs.on_data = on_viewer_data;
    ZEP_SetLog(4, argv[8]);
    ZEP_GetLinkHdrSize();
    ZEP_SetNgw_domain(argv[4], atoi(argv[5]));
    zep_link_core_t *h = ZEP_Init("127.0.0.1", 0, &info, &cbs);
    if (!h) {
        printf("FAIL init\n");
        return 1;
    }
    if (by_id) ZEP_SetLinkType(h, 16);
    zep_link_t *link = ZEP_LINK_Create(h, NULL);
    int32_t rt = by_id ? ZEP_LINK_Connect(link, argv[3], NULL, 10000) : ZEP_LINK_Connect(link, NULL, argv[3], 10000);
    if (rt != 0) {
        printf("FAIL connect %d\n", rt);
        return 1;
    }
    uint8_t *buf = (uint8_t *)malloc(HDR_ROOM + size);
    if (!buf) return 1;
    double t0 = now_s();
    for (uint32_t i = 0; i < count && rt >= 0; ++i) {
        memcpy(buf + HDR_ROOM + 8, g_pattern + 8, size - 8); /* the send writes its header in front, in place */
        put_u32(buf + HDR_ROOM, i);
        put_u32(buf + HDR_ROOM + 4, count);
        while ((rt = ZEP_LINK_Send(link, buf + HDR_ROOM, (int32_t)size, 0)) == -10) pause_us(20);
    }
    if (rt < 0) {
        printf("FAIL send %d\n", rt);
        return 1;
    }
    struct timespec dl;
    clock_gettime(CLOCK_REALTIME, &dl);
    dl.tv_sec += 120;
    pthread_mutex_lock(&g_mu);
    while (!g_verdict && pthread_cond_timedwait(&g_cv, &g_mu, &dl) == 0) {}
    int verdict = g_verdict;
    pthread_mutex_unlock(&g_mu);
    double s = now_s() - t0;
    if (verdict == 1)
        printf("RESULT %.1f\n", (double)size * count / (1024.0 * 1024.0) / s);
    else
        printf("FAIL %s\n", verdict ? "the device found the stream damaged" : "no verdict");
    fflush(stdout);
    ZEP_LINK_Close(&link);
    ZEP_Deinit(&h);
    free(buf);
    return verdict == 1 ? 0 : 1;
}

int main(int argc, char **argv) {
    g_pattern = (uint8_t *)malloc(MAX_SIZE);
    if (!g_pattern || argc < 2) return 2;
    for (uint32_t i = 0; i < MAX_SIZE; ++i) g_pattern[i] = (uint8_t)(i * 131u + 7u + (i >> 11));
    if (strcmp(argv[1], "device") == 0) return device(argc, argv);
    if (strcmp(argv[1], "viewer") == 0) return viewer(argc, argv);
    fprintf(stderr, "usage: %s device|viewer ...\n", argv[0]);
    return 2;
}
