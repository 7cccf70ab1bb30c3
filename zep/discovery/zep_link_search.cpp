#include "zep/discovery/zep_link_search.h"

#include "zep/discovery/zep_search.h"

int32_t zep_link_search_uid(zep_link_core_t *core, const char *uid, zep_addr_t *out, uint64_t timeout_ms) {
    if (!core || !core->search || !uid || !out) return ZEP_ERR_ABSENT;
    return link_search_uid(core->search, uid, out, timeout_ms);
}
