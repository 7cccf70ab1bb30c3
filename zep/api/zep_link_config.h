// Configuration of a running library (link type, forced TCP, hole punching,
// server addresses, gateway host, peer and client information, bandwidth
// interval, keepalive switch, shell hooks) and the search, broadcast, suspend
// and resume operations.
//
// Each setter stores its value in the context where the context keeps one
// and hands it to the modules that are present; with the module absent most
// answer 0 without effect, the three address setters -1 (the address is
// still stored). They run on the application's thread and take no lock.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"

// Relay and gateway ports filled in when the address text named none.
#define ZEP_TURNSVR_DEFAULT_PORT 19999u
#define ZEP_NGW_DEFAULT_PORT 80u

// Reads "a.b.c.d[:port]" into out: family 2, the host-order IPv4 value
// (all ones for a text that is not a dotted address) and, with a port, both
// udp_port and tcp_port (low 16 bits of the number; 0 when no digit follows
// the colon). A text without "." leaves out unchanged; without ":" the ports
// keep their values. 0, or -1 for a NULL argument.
int32_t link_parse_addr(const char *text, zep_addr_t *out);

int32_t zep_set_linktype(zep_link_core_t *core, uint32_t type);
int32_t zep_set_forcetcp(zep_link_core_t *core, uint8_t on);
int32_t zep_set_hole(zep_link_core_t *core, uint8_t on);
int32_t zep_set_client_info(zep_link_core_t *core, const zep_client_info_t *info);
int32_t zep_set_bandwidth_stat_interval(zep_link_core_t *core, uint32_t seconds);
int32_t zep_set_p2psvr(zep_link_core_t *core, const char *text);
int32_t zep_set_turnsvr(zep_link_core_t *core, const char *text);
int32_t zep_set_ngw(zep_link_core_t *core, const char *text);
// Gateway host and port for the rendezvous queries; usable before a start.
int32_t zep_set_ngw_domain(const char *host, int32_t port);
int32_t zep_update_peer_info(zep_link_core_t *core, const zep_peer_info_t *info);
int32_t zep_link_set_shell_hooks(zep_link_core_t *core, const zep_link_shell_hooks_t *hooks);
int32_t zep_set_pingpong(zep_link_core_t *core, uint8_t on);

int32_t zep_search_device_start(zep_link_core_t *core, zep_search_cb_t cb, void *user);
int32_t zep_search_device_stop(zep_link_core_t *core);
int32_t zep_reset(zep_link_core_t *core);
int32_t zep_device_broadcast_start(zep_link_core_t *core);
int32_t zep_device_broadcast_stop(zep_link_core_t *core);
int32_t zep_link_dev_suspend(zep_link_core_t *core);
int32_t zep_link_dev_resume(zep_link_core_t *core, uint32_t normal);
