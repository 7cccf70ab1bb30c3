// The link operations behind the ZEP_LINK_ exports and ZEP_CloseAll:
// create, the connect variants, close, close-all with the dormancy request,
// send, connection information and the header size. They run on the
// application's thread.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"

// How long close-all waits for the dormancy answer.
#define ZEP_DORMANCY_WAIT_MS 1500

zep_link_t *zep_link_create(zep_link_core_t *core, void *user);
int32_t zep_link_connect(zep_link_t *link, const char *uid, const char *svraddr, uint32_t timeout_s);
int32_t zep_link_connect_p2p(zep_link_t *link, const char *uid, uint32_t timeout_s);
int32_t zep_link_connect_p2p_get_turn_info(zep_link_t *link, const char *uid, uint32_t timeout_s, uint32_t *sid,
                                           uint32_t *relay_ip, uint32_t *relay_port);
int32_t zep_link_close(zep_link_t **link);
int32_t zep_link_close_all(zep_link_core_t *core);
int32_t zep_link_send(zep_link_t *link, uint32_t cmd, uint32_t key, const void *data, int32_t len, uint32_t prio);
int32_t zep_link_send_v2(zep_link_t *link, const char *id, uint32_t cmd, uint32_t key, void *data, int32_t len);
int32_t zep_link_get_conninfo(zep_link_t *link, zep_link_conninfo_t *out);
int32_t zep_link_get_hdr_size(void);
bool link_is_valid(zep_link_core_t *core, zep_link_t *link);

// Reads a server text "host:port" into a direct address (family 2, both
// ports = port). 0 with *out filled; -1 when the text has no ":", its host
// part is longer than 31 characters, or the host does not resolve (logged).
int32_t zep_link_parse_svraddr(const char *svraddr, zep_addr_t *out);
