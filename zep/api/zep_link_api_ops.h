// Link operations behind ZEP_LINK_Connect, ZEP_LINK_Connect_p2p,
// ZEP_LINK_Connect_p2p_get_turn_info, ZEP_LINK_GetConnInfo and ZEP_CloseAll.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"

// How long close-all waits for the dormancy answer.
#define ZEP_DORMANCY_WAIT_MS 1500

int32_t zep_link_connect(zep_link_t *link, const char *uid, const char *svraddr, uint32_t timeout_s);
int32_t zep_link_connect_p2p(zep_link_t *link, const char *uid, uint32_t timeout_s);
int32_t zep_link_connect_p2p_get_turn_info(zep_link_t *link, const char *uid, uint32_t timeout_s, uint32_t *sid,
                                           uint32_t *relay_ip, uint32_t *relay_port);
int32_t zep_link_close_all(zep_link_core_t *core);
// The link's peer, sid and type, with the times of its connects from the
// client connector.
int32_t zep_link_get_conninfo(zep_link_t *link, zep_link_conninfo_t *out);
