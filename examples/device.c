/*
 * A device (role 0) that registers with a rendezvous gateway, logs in to
 * the peer-to-peer server the gateway names and then answers one viewer's
 * link as lan_device does: it checks every frame the viewer streams and
 * streams its own frames back, whether the viewer came by address or by
 * device id (over a relay). It ends when the viewer closes the link (or at
 * its deadline) and exits 0 only when every frame arrived intact.
 *
 * Usage: device PORT FRAMES GATEWAY SN [DEADLINE_S]
 *   PORT        local TCP and UDP port to listen on (127.0.0.1)
 *   FRAMES      frames to send, and to expect from the viewer
 *   GATEWAY     the rendezvous gateway, HOST:PORT
 *   SN          the serial number to register (at least 3 characters)
 *   DEADLINE_S  how long to wait for the viewer and its close (default 120)
 * Prints "logged in as device id ID, ..." once online: the id a viewer
 * connects by. Uses only the public header and the shared library.
 */
#define _GNU_SOURCE /* fopencookie, for zep_label.h */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zep_label.h"
#include "zep_link.h"
#include "zep_serve.h"

static const char *nat_name(int32_t nat) {
    switch (nat) {
    case 0: return "full cone";
    case 1: return "restricted";
    case 2: return "port restricted";
    case 3: return "symmetric";
    default: return "blocked or no STUN server";
    }
}

/* On the registration thread, once the peer-to-peer server took the login. */
static void on_dev_login(void *user, zep_link_t *link, const zep_addr_t *p2p, const char *id, uint32_t key, int32_t nat,
                         int32_t sock, int32_t code, const char *text) {
    uint32_t ip = 0;
    (void)user, (void)link, (void)key, (void)sock;
    if (p2p) memcpy(&ip, p2p->addr, 4);
    printf("logged in as device id %s, peer-to-peer server %u.%u.%u.%u port %u, NAT class %d (%s): %d %s\n",
           id ? id : "", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, p2p ? p2p->tcp_port : 0u, nat,
           nat_name(nat), code, text);
}

/* 200 "DevOnline" and -200 "DevOffline" carry the device id as their text;
 * the registration's failures carry their status text. */
static void on_event(void *user, zep_link_t *link, int32_t code, const char *text) {
    (void)user, (void)link;
    printf("event %d %s (%s)\n", code, text ? text : "", ZEP_Strerror(code));
}

int main(int argc, char **argv) {
    zep_peer_info_t info;
    zep_link_cbs_t cbs;
    zep_link_core_t *h;
    char host[128];
    int gw_port = 0;
    zep_label_stdout();
    if (argc < 5 || sscanf(argv[3], "%127[^:]:%d", host, &gw_port) != 2) {
        fprintf(stderr, "usage: %s PORT FRAMES GATEWAY_HOST:PORT SN [DEADLINE_S]\n", argv[0]);
        return 2;
    }
    memset(&info, 0, sizeof info);
    info.role = ZEP_ROLE_DEVICE;
    info.max_ch = 1;
    snprintf(info.sn, sizeof info.sn, "%s", argv[4]);
    memset(&cbs, 0, sizeof cbs);
    if (zep_serve_init(&cbs, (uint32_t)strtoul(argv[2], NULL, 10)) != 0) return 3;
    cbs.on_dev_login = on_dev_login;
    cbs.on_event = on_event;
    ZEP_SetLog(3, NULL); /* warnings and errors, on standard output */
    ZEP_SetNgw_domain(host, gw_port);
    h = ZEP_Init("127.0.0.1", (uint16_t)atoi(argv[1]), &info, &cbs);
    if (!h) {
        printf("cannot start on port %s\n", argv[1]);
        return 3;
    }
    printf("listening on 127.0.0.1:%s\n", argv[1]);
    printf("registering serial number %s at the gateway %s\n", info.sn, argv[3]);
    /* Registers at once (without it, 120 s after the start). */
    ZEP_UpdatePeerInfo(h, &info);
    return zep_serve_run(&h, argc > 5 ? atoi(argv[5]) : 120);
}
