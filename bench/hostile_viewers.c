/*
 * Good clients for the figures script, through the public header only.
 *
 *   hostile_viewers PORT N SECS LINKTYPE
 *
 * Opens N links to 127.0.0.1:PORT one after another (LINKTYPE 1: UDP,
 * 2: TCP), prints "OPENED ok/N ms_median ms_max", keeps them idle for SECS
 * and closes them.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zep_link.h"

#define MAX_LINKS 1024
#define MAX_SECS 600

static void on_connected(void *user, zep_link_t *link, const zep_link_conninfo_t *info, int32_t code,
                         const char *text) {
    (void)user, (void)link, (void)info, (void)code, (void)text;
}
static void on_closed(void *user, zep_link_t *link, int32_t code, const char *text) {
    (void)user, (void)link, (void)code, (void)text;
}

static int cmp_u64(const void *a, const void *b) {
    uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    static zep_link_t *links[MAX_LINKS];
    static uint64_t took[MAX_LINKS];
    zep_peer_info_t info;
    zep_link_cbs_t cbs;
    char addr[64];
    if (argc < 5) {
        fprintf(stderr, "usage: %s PORT N SECS LINKTYPE\n", argv[0]);
        return 2;
    }
    int n = atoi(argv[2]), secs = atoi(argv[3]);
    if (n < 1 || n > MAX_LINKS || secs < 0 || secs > MAX_SECS) return 2;
    memset(&info, 0, sizeof info);
    info.role = ZEP_ROLE_CLIENT;
    snprintf(info.sn, sizeof info.sn, "viewers");
    memset(&cbs, 0, sizeof cbs);
    cbs.on_connected = on_connected;
    cbs.on_closed = on_closed;
    ZEP_SetLog(6, "");
    zep_link_core_t *h = ZEP_Init_ByWakeup("127.0.0.1", 0, &info, &cbs, 0, 20, NULL, 0, 0, NULL);
    if (!h) return 1;
    ZEP_SetLinkType(h, (uint32_t)atoi(argv[4]));
    snprintf(addr, sizeof addr, "127.0.0.1:%s", argv[1]);
    int ok = 0;
    for (int i = 0; i < n; ++i) {
        uint64_t t0 = zep_mtimer_now();
        links[i] = ZEP_LINK_Create(h, &links[i]);
        if (links[i] && ZEP_LINK_Connect(links[i], NULL, addr, 5000) == 0) took[ok++] = zep_mtimer_now() - t0;
    }
    qsort(took, (size_t)ok, sizeof took[0], cmp_u64);
    printf("OPENED %d/%d %llu %llu\n", ok, n, ok ? (unsigned long long)took[ok / 2] : 0ULL,
           ok ? (unsigned long long)took[ok - 1] : 0ULL);
    fflush(stdout);
    zep_sleep((uint32_t)secs);
    for (int i = 0; i < n; ++i)
        if (links[i]) ZEP_LINK_Close(&links[i]);
    ZEP_Deinit(&h);
    return 0;
}
