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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zep_label.h"
#include "zep_link.h"
#include "zep_serve.h"

int main(int argc, char **argv) {
    zep_peer_info_t info;
    zep_link_cbs_t cbs;
    zep_link_core_t *h;
    zep_label_stdout();
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT FRAMES [DEADLINE_S]\n", argv[0]);
        return 2;
    }
    memset(&info, 0, sizeof info);
    info.role = ZEP_ROLE_LAN_DEVICE;
    snprintf(info.sn, sizeof info.sn, "demo-device");
    memset(&cbs, 0, sizeof cbs);
    if (zep_serve_init(&cbs, (uint32_t)strtoul(argv[2], NULL, 10)) != 0) return 3;
    ZEP_SetLog(3, NULL); /* warnings and errors, on standard output */
    h = ZEP_Init("127.0.0.1", (uint16_t)atoi(argv[1]), &info, &cbs);
    if (!h) {
        printf("cannot start on port %s\n", argv[1]);
        return 3;
    }
    printf("listening on 127.0.0.1:%s\n", argv[1]);
    return zep_serve_run(&h, argc > 3 ? atoi(argv[3]) : 120);
}
