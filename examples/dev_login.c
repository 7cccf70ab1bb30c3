/*
 * A device (role 0) that registers with a rendezvous gateway, logs in to the
 * peer-to-peer server the gateway names, prints what its on_dev_login
 * callback receives, and stops. Exits 0 when the login succeeded in time.
 *
 * Usage: dev_login GATEWAY [DEADLINE_S [HOLD_S [SN]]]
 *   GATEWAY     the gateway as IPv4:port, e.g. 127.0.0.1:8080
 *   DEADLINE_S  how long to wait for the login (default 30)
 *   HOLD_S      how long to stay online after the login (default 0); the
 *               line "holding" marks its start. Meanwhile the library logs
 *               in again by itself whenever the server link goes.
 *   SN          the serial number to register (default DEMO-SN-0001; at
 *               least 3 characters), so that several can run side by side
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

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static int g_logged_in;

static void on_dev_login(void *user, zep_link_t *link, const zep_addr_t *p2p, const char *id, uint32_t key,
                         int32_t nat_class, int32_t sock, int32_t code, const char *text) {
    uint32_t ip = 0;
    (void)user, (void)link, (void)sock;
    if (p2p) memcpy(&ip, p2p->addr, 4);
    printf("on_dev_login: %d %s, device id %s, server %u.%u.%u.%u:%u, key %u, NAT class %d\n", code, text, id, ip >> 24,
           (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, p2p ? p2p->tcp_port : 0u, key, nat_class);
    pthread_mutex_lock(&g_mu);
    g_logged_in = 1;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
}

static void on_event(void *user, zep_link_t *link, int32_t code, const char *text) {
    (void)user, (void)link;
    printf("event %d %s\n", code, text);
}

int main(int argc, char **argv) {
    zep_peer_info_t info;
    zep_link_cbs_t cbs;
    zep_link_core_t *h;
    struct timespec until;
    int deadline = argc > 2 ? atoi(argv[2]) : 30;
    int hold = argc > 3 ? atoi(argv[3]) : 0;
    int ok;

    if (argc < 2 || (argc > 4 && strlen(argv[4]) < 3)) {
        fprintf(stderr, "usage: %s GATEWAY [DEADLINE_S [HOLD_S [SN]]]\n", argv[0]);
        return 2;
    }
    zep_label_stdout();
    memset(&info, 0, sizeof info);
    info.role = ZEP_ROLE_DEVICE;
    snprintf(info.sn, sizeof info.sn, "%s", argc > 4 ? argv[4] : "DEMO-SN-0001");
    info.max_ch = 1;
    snprintf(info.module, sizeof info.module, "demo");
    snprintf(info.fwversion, sizeof info.fwversion, "1.0.0");
    memset(&cbs, 0, sizeof cbs);
    cbs.on_dev_login = on_dev_login;
    cbs.on_event = on_event;

    ZEP_SetLog(3, NULL); /* warnings and errors, on standard output */
    h = ZEP_Init("127.0.0.1", 0, &info, &cbs);
    if (!h) {
        printf("ZEP_Init failed\n");
        return 1;
    }
    /* The gateway address, then the device information: this starts the
     * registration at once instead of after the first wait. */
    ZEP_SetNgw(h, argv[1]);
    ZEP_UpdatePeerInfo(h, &info);

    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += deadline;
    pthread_mutex_lock(&g_mu);
    while (!g_logged_in && pthread_cond_timedwait(&g_cv, &g_mu, &until) == 0) {}
    ok = g_logged_in;
    pthread_mutex_unlock(&g_mu);
    if (ok && hold > 0) {
        printf("holding %d s\n", hold);
        fflush(stdout);
        zep_sleep((uint32_t)hold);
    }
    printf("verdict %s\n", ok ? "OK" : "FAILED (no login in time)");
    ZEP_Deinit(&h);
    return ok ? 0 : 1;
}
