// What the client connector asks of the LAN search module.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"

// LAN search for the device uid: 0 with out filled, -1 when not found in
// time, -2 for NULL arguments or without a search module.
int32_t zep_link_search_uid(zep_link_core_t *core, const char *uid, zep_addr_t *out, uint64_t timeout_ms);
