// The link core's handlers of received commands, named by the rows of the
// command table (zep_link_cmds.cpp). Each runs on a transport thread for an
// admitted message (its length checked, its sender allowed, its link
// pinned) and reads only what its row's length admits.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"
#include "zep/link/zep_link_hdr.h"
#include "zep/link/zep_link_recv.h"

// The sender's address becomes the link's peer address (hole and echo
// messages, address updates).
void link_cmd_peer_addr(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn, const zep_addr_t *from);
// The relay steps' effect on the link's channel state.
void link_cmd_relay_state(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn,
                          const zep_addr_t *from);
void link_cmd_keepalive(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn, const zep_addr_t *from);
void link_cmd_data(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn, const zep_addr_t *from);
void link_cmd_open(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn, const zep_addr_t *from);
void link_cmd_close(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn, const zep_addr_t *from);
void link_cmd_chan_up(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn, const zep_addr_t *from);
void link_cmd_dormancy(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn, const zep_addr_t *from);
void link_cmd_v2(zep_link_core_t *core, const zep_link_rmsg_t *m, zep_larq_conn_t *conn, const zep_addr_t *from);

// Hands data to the shell hook or on_data (a link with no connection bound
// drops it with an ERROR line).
void link_deliver_data(zep_link_core_t *core, zep_link_t *link, const void *data, int32_t len);
