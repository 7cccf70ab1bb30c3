/*
 * One end of a link through zep-peerd, on the shared library and its public
 * header only, for the tests that put zep-peerd between two real peers.
 *
 *   peerd_libpeer device GW_PORT SN LOGDIR [WK_PORT WK_PCONV WK_ID]
 *       registers at the gateway on 127.0.0.1:GW_PORT, logs in and echoes
 *       every message it gets back on the same link, until its standard
 *       input ends. With the three last arguments it starts in wake-up mode
 *       instead: no registration, a wake-up login to the peer-to-peer server
 *       on 127.0.0.1:WK_PORT under the key WK_PCONV as device WK_ID.
 *   peerd_libpeer viewer GW_PORT DEVICE_ID LINKTYPE COUNT LOGDIR
 *       connects to the device by id with that forced link type, sends COUNT
 *       patterned messages and checks their echoes, then closes.
 *
 * Lines on standard output: LOGIN, EVENT, CONNECTED, CLOSED, CONNECT,
 * REPORT, ECHOED, BYE.
 */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zep_link.h"

#define HDR 32

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static unsigned g_echoed, g_bad;
static zep_link_t *g_link;

static void out(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    pthread_mutex_lock(&g_mu);
    vprintf(fmt, ap);
    putchar('\n');
    fflush(stdout);
    pthread_mutex_unlock(&g_mu);
    va_end(ap);
}

static size_t size_of(unsigned i) { return 1 + (i * 7919u) % 20000u; }

static void fill(unsigned char *p, size_t n, unsigned i) {
    for (size_t k = 0; k < n; ++k) p[k] = (unsigned char)(i * 31u + k * 7u);
}

static void on_connected(void *user, zep_link_t *link, const zep_link_conninfo_t *info, int32_t code,
                         const char *text) {
    (void)user, (void)info;
    out("CONNECTED %d %s", code, text);
    pthread_mutex_lock(&g_mu);
    if (!g_link) g_link = link;
    pthread_mutex_unlock(&g_mu);
}

static void on_closed(void *user, zep_link_t *link, int32_t code, const char *text) {
    (void)user, (void)link;
    out("CLOSED %d %s", code, text);
}

static void on_event(void *user, zep_link_t *link, int32_t code, const char *text) {
    (void)user, (void)link;
    out("EVENT %d %s", code, text ? text : "");
}

static void on_report(void *user, zep_link_t *link, const char *json) {
    (void)user, (void)link;
    out("REPORT %s", json);
}

static void on_dev_login(void *user, zep_link_t *link, const zep_addr_t *svr, const char *id, uint32_t key, int32_t nat,
                         int32_t sock, int32_t code, const char *text) {
    (void)user, (void)link, (void)svr, (void)sock;
    out("LOGIN id=%s key=%u nat=%d code=%d %s", id, key, nat, code, text);
}

static int g_device;

static void on_data(void *user, zep_link_t *link, const void *data, int32_t len) {
    (void)user;
    if (g_device) {
        unsigned char *buf = malloc((size_t)len + HDR);
        if (!buf) return;
        memcpy(buf + HDR, data, (size_t)len);
        if (ZEP_LINK_Send(link, buf + HDR, len, 0) != len) out("ECHO_FAIL %d", len);
        free(buf);
        return;
    }
    /* The viewer: the first four bytes name the message. */
    unsigned i = 0;
    int ok = len >= 4;
    if (ok) {
        memcpy(&i, data, 4);
        unsigned char *want = malloc(size_of(i));
        ok = want && (size_t)len == size_of(i) + 4;
        if (ok) {
            fill(want, size_of(i), i);
            ok = memcmp((const unsigned char *)data + 4, want, size_of(i)) == 0;
        }
        free(want);
    }
    pthread_mutex_lock(&g_mu);
    if (ok)
        ++g_echoed;
    else
        ++g_bad;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
}

int main(int argc, char **argv) {
    zep_peer_info_t info;
    zep_link_cbs_t cbs;
    zep_link_core_t *h;
    if (argc < 2 || (strcmp(argv[1], "device") == 0 ? argc != 5 && argc != 8 : argc != 7)) {
        fprintf(stderr,
                "usage: %s device GW_PORT SN LOGDIR [WK_PORT WK_PCONV WK_ID]"
                " | viewer GW_PORT ID LINKTYPE COUNT LOGDIR\n",
                argv[0]);
        return 2;
    }
    g_device = strcmp(argv[1], "device") == 0;
    memset(&info, 0, sizeof info);
    memset(&cbs, 0, sizeof cbs);
    cbs.on_connected = on_connected;
    cbs.on_closed = on_closed;
    cbs.on_event = on_event;
    cbs.on_data = on_data;
    cbs.on_conn_report = on_report;
    cbs.on_dev_login = on_dev_login;
    info.role = g_device ? ZEP_ROLE_DEVICE : ZEP_ROLE_CLIENT;
    info.max_ch = 2;
    snprintf(info.module, sizeof info.module, "M1");
    snprintf(info.fwversion, sizeof info.fwversion, "10.2.3");
    snprintf(info.odm, sizeof info.odm, "ODM7");
    snprintf(info.area, sizeof info.area, "EU");
    if (g_device) snprintf(info.sn, sizeof info.sn, "%s", argv[3]);
    ZEP_SetLog(0, argv[g_device ? 4 : 6]);
    ZEP_GetLinkHdrSize(); /* the send path wants it asked once */
    ZEP_SetNgw_domain("127.0.0.1", atoi(argv[2]));
    if (argc == 8)
        h = ZEP_Init_ByWakeup("127.0.0.1", 0, &info, &cbs, 1, 0, "127.0.0.1", (uint32_t)strtoul(argv[5], NULL, 10),
                              (uint32_t)strtoul(argv[6], NULL, 10), argv[7]);
    else
        h = ZEP_Init("127.0.0.1", 0, &info, &cbs);
    if (!h) {
        out("INIT_FAIL");
        return 1;
    }
    if (g_device) {
        char line[64];
        ZEP_UpdatePeerInfo(h, &info);
        while (fgets(line, sizeof line, stdin)) {
            if (strncmp(line, "quit", 4) == 0) break;
        }
        ZEP_Deinit(&h);
        out("BYE");
        return 0;
    }

    unsigned count = (unsigned)strtoul(argv[5], NULL, 10);
    ZEP_SetLinkType(h, (uint32_t)atoi(argv[4]));
    zep_link_t *link = ZEP_LINK_Create(h, NULL);
    int32_t rt = ZEP_LINK_Connect(link, argv[3], NULL, 10000);
    zep_link_conninfo_t ci;
    memset(&ci, 0, sizeof ci);
    ZEP_LINK_GetConnInfo(link, &ci);
    out("CONNECT %d type=%u", rt, ci.type);
    int status = rt == 0 ? 0 : 1;
    if (rt == 0) {
        unsigned char *buf = malloc(HDR + 4 + 20000);
        for (unsigned i = 0; i < count && buf; ++i) {
            memcpy(buf + HDR, &i, 4);
            fill(buf + HDR + 4, size_of(i), i);
            if (ZEP_LINK_Send(link, buf + HDR, (int32_t)(4 + size_of(i)), (int32_t)(i % 2)) < 0) out("SEND_FAIL %u", i);
        }
        free(buf);
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 20;
        pthread_mutex_lock(&g_mu);
        while (g_echoed + g_bad < count && pthread_cond_timedwait(&g_cv, &g_mu, &until) == 0) {}
        unsigned echoed = g_echoed, bad = g_bad;
        pthread_mutex_unlock(&g_mu);
        out("ECHOED %u bad=%u", echoed, bad);
        if (echoed != count || bad) status = 1;
    }
    ZEP_LINK_Close(&link);
    ZEP_Deinit(&h);
    out("BYE");
    return status;
}
