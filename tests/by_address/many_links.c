/*
 * One client with many links, through the public header and the shared
 * library only.
 *
 * Usage: many_links PORT N LINKTYPE
 *   Connects N links to 127.0.0.1:PORT one after another (LINKTYPE 1: UDP,
 *   2: TCP) and writes "FAILED rt ms" for each connect that fails, then
 *   "OPENED ok N". Then, one command a line on standard input:
 *     count   "OPEN n": the links connected and not reported ended since
 *     quit    closes every link, ends the library, "BYE"
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/support/line_out.h"
#include "zep_link.h"

#define MAX_LINKS 1024

static int g_ended; /* links reported ended; __atomic: set from callbacks */

static void on_closed(void *user, zep_link_t *link, int32_t code, const char *text) {
    (void)user, (void)link, (void)code, (void)text;
    __atomic_add_fetch(&g_ended, 1, __ATOMIC_ACQ_REL);
}

int main(int argc, char **argv) {
    static zep_link_t *links[MAX_LINKS];
    zep_peer_info_t info;
    zep_link_cbs_t cbs;
    char addr[64], line[64];
    if (argc < 4) {
        fprintf(stderr, "usage: %s PORT N LINKTYPE\n", argv[0]);
        return 2;
    }
    int n = atoi(argv[2]);
    if (n < 1 || n > MAX_LINKS) return 2;
    memset(&info, 0, sizeof info);
    info.role = ZEP_ROLE_CLIENT;
    memset(&cbs, 0, sizeof cbs);
    cbs.on_closed = on_closed;
    ZEP_SetLog(6, "");
    zep_link_core_t *h = ZEP_Init(NULL, 0, &info, &cbs);
    if (!h) return 1;
    ZEP_SetLinkType(h, (uint32_t)atoi(argv[3]));
    snprintf(addr, sizeof addr, "127.0.0.1:%s", argv[1]);
    int ok = 0;
    for (int i = 0; i < n; ++i) {
        uint64_t t0 = zep_mtimer_now();
        links[i] = ZEP_LINK_Create(h, NULL);
        int32_t rt = links[i] ? ZEP_LINK_Connect(links[i], NULL, addr, 5000) : -1;
        if (rt == 0) {
            ++ok;
            continue;
        }
        out("FAILED %d %llu", rt, (unsigned long long)(zep_mtimer_now() - t0));
        if (links[i]) ZEP_LINK_Close(&links[i]);
    }
    out("OPENED %d %d", ok, n);
    while (fgets(line, sizeof line, stdin)) {
        if (strncmp(line, "count", 5) == 0) {
            out("OPEN %d", ok - __atomic_load_n(&g_ended, __ATOMIC_ACQUIRE));
        } else if (strncmp(line, "quit", 4) == 0) {
            break;
        }
    }
    for (int i = 0; i < n; ++i)
        if (links[i]) ZEP_LINK_Close(&links[i]);
    ZEP_Deinit(&h);
    out("BYE");
    return 0;
}
