// The link operations of the link core behind the ZEP_LINK_ exports: create,
// close, send, connection information and the header size. They run on the
// application's thread.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"

zep_link_t *zep_link_create(zep_link_core_t *core, void *user);
int32_t zep_link_close(zep_link_t **link);
int32_t zep_link_send(zep_link_t *link, uint32_t cmd, uint32_t key, const void *data, int32_t len, uint32_t prio);
// The application's send (ZEP_LINK_Send), on a link of core: as
// zep_link_send with the record pinned for the call, so that a close on
// another thread waits for it, and a send that comes once the close has
// begun touches nothing of the record and gives -1.
int32_t zep_link_send_pinned(zep_link_core_t *core, zep_link_t *link, uint32_t cmd, uint32_t key, const void *data,
                             int32_t len, uint32_t prio);
int32_t zep_link_send_v2(zep_link_t *link, const char *id, uint32_t cmd, uint32_t key, void *data, int32_t len);
int32_t zep_link_get_hdr_size(void);
bool link_is_valid(zep_link_core_t *core, zep_link_t *link);

// Reads a server text "host:port" into a direct address (family 2, both
// ports = port). 0 with *out filled; -1 when the text has no ":", its host
// part is longer than 31 characters, or the host does not resolve (logged).
int32_t zep_link_parse_svraddr(const char *svraddr, zep_addr_t *out);
