#include "zep/connect/zep_ngw.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "zep/connect/zep_ngw_internal.h"
#include "zep/util/zep_inet.h"
#include "zep/util/zep_json.h"
#include "zep_build_config.h"

char g_zep_ngw_domain[128] = ZEP_DEFAULT_NGW_HOST;
int32_t g_zep_ngw_port = ZEP_DEFAULT_NGW_PORT;

void link_ngw_set_domain(const char *host, int32_t port) {
    memset(g_zep_ngw_domain, 0, sizeof g_zep_ngw_domain);
    snprintf(g_zep_ngw_domain, sizeof g_zep_ngw_domain, "%s", (host && *host) ? host : ZEP_DEFAULT_NGW_HOST);
    // The queries use the low 16 bits; the value itself is kept as given.
    g_zep_ngw_port = port == 0 ? 80 : port;
}

bool link_ngw_override_host(const zep_addr_t *ngw, char *domain, uint16_t *port) {
    if (!ngw) return false;
    uint32_t v = 0;
    memcpy(&v, ngw->addr, sizeof v);
    if (v == 0 || ngw->tcp_port == 0) return false;
    uint32_t net = htonl(v);
    zep_inet_ntop(ZEP_AF_INET, &net, domain, ZEP_NGW_DOMAIN_SIZE);
    *port = static_cast<uint16_t>(ngw->tcp_port);
    return true;
}

// The integer view of a JSON number saturates at INT32_MAX and would turn
// every key above it into one wrong key.
int32_t link_ngw_key_of(const cJSON *obj, const char *key) {
    const cJSON *item = cJSON_GetObjectItem(obj, key);
    if (cJSON_IsNumber(item) && item->valuedouble > INT32_MAX && item->valuedouble <= UINT32_MAX)
        return static_cast<int32_t>(static_cast<uint32_t>(item->valuedouble));
    return zep_json_get_int(obj, key);
}

uint16_t link_ngw_port_of(const cJSON *obj, const char *key) {
    return static_cast<uint16_t>(zep_json_get_int(obj, key));
}

void link_ngw_read_error(const cJSON *json, zep_ngw_info_t *info, int32_t error) {
    info->error = error;
    zep_json_get_string(json, "message", info->message, sizeof info->message);
    zep_json_get_string(json, "detail", info->detail, sizeof info->detail);
}
