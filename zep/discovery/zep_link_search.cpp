#include "zep/discovery/zep_link_search.h"

int32_t zep_link_search_uid(zep_link_core_t *core, const char *uid, zep_addr_t *out, uint64_t timeout_ms) {
    (void)timeout_ms;
    if (!core || !core->search || !uid || !out) return -2;
    return -2; // the search module cannot be created yet
}
