#include "zep/connect/zep_ngw.h"
#include "zep/connect/zep_ngw_internal.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "zep/util/zep_inet.h"
#include "zep/util/zep_json.h"
#include "zep/util/zep_log.h"
#include "zep_build_config.h"

namespace {

constexpr int32_t k_query_size = 256;
constexpr int32_t k_res_size = 1024;
constexpr int32_t k_contt_size = 1024;

} // namespace

int32_t link_ngw_read_client_answer(const char *body, const char *uid, int32_t status_code, zep_ngw_info_t *info) {
    if (!body || !info) return -1;
    cJSON *json = zep_json_parse(body, strlen(body));
    if (!json) {
        ZLOG_ERROR("invalid json:%s", body);
        info->error = status_code;
        return ZEP_ERR_CLIENT_RESOLVE;
    }
    int32_t rt = 0;
    int32_t error = zep_json_get_int(json, "error");
    const cJSON *echo = cJSON_GetObjectItem(json, "echo");
    const cJSON *stun = cJSON_GetObjectItem(json, "stun");
    if (error != -1) {
        link_ngw_read_error(json, info, error);
        ZLOG_ERROR("uid:%s error[%d/%s:%s]", uid ? uid : "", info->error, info->message, info->detail);
    } else if (!cJSON_IsObject(echo) || !cJSON_IsObject(stun)) {
        info->error = -1;
        ZLOG_ERROR("no echo/stun json:%s", body);
        rt = -1;
    } else {
        info->error = 0;
        zep_json_get_string(json, "ipv4", info->p2p_ipv4, sizeof info->p2p_ipv4);
        zep_json_get_string(json, "ipv6", info->p2p_ipv6, sizeof info->p2p_ipv6);
        info->p2p_udpport = link_ngw_port_of(json, "udpport");
        info->p2p_tcpport = link_ngw_port_of(json, "tcpport");
        zep_json_get_string(echo, "ipv4", info->echo_ipv4, sizeof info->echo_ipv4);
        zep_json_get_string(echo, "ipv6", info->echo_ipv6, sizeof info->echo_ipv6);
        info->echo_port = link_ngw_port_of(echo, "port");
        zep_json_get_string(stun, "ipv4", info->stun_ipv4, sizeof info->stun_ipv4);
        zep_json_get_string(stun, "ipv6", info->stun_ipv6, sizeof info->stun_ipv6);
        info->stun_port = link_ngw_port_of(stun, "port");
        info->pconv = link_ngw_key_of(json, "apconv");
        info->adconv = link_ngw_key_of(json, "adconv");
        info->amconv = link_ngw_key_of(json, "amconv");
        info->extconv0 = zep_json_get_array_int(json, "extconv", 0);
        info->extconv1 = zep_json_get_array_int(json, "extconv", 1);
        info->extconv2 = zep_json_get_array_int(json, "extconv", 2);
        info->sid = link_ngw_key_of(json, "sid");
        info->transferlog = zep_json_get_bool(json, "transferlog") ? 1 : 0;
        info->forcetcp = zep_json_get_int(json, "forcetcp") == 1 ? 1 : 0;
    }
    cJSON_Delete(json);
    return rt;
}

int32_t link_ngw_client_query(const zep_addr_t *ngw, const char *uid, int32_t ch_count, int32_t timeout,
                              zep_ngw_info_t *info) {
    if (!uid || !info) return -1;
    char query[k_query_size];
    snprintf(query, sizeof query, "id=%s&ch_count=%d&extconv=3&r=%llu", uid, ch_count,
             static_cast<unsigned long long>(zep_mtimer_now()));
    char res[k_res_size], contt[k_contt_size], domain[ZEP_NGW_DOMAIN_SIZE];
    memset(res, 0, sizeof res);
    memset(contt, 0, sizeof contt);
    memset(domain, 0, sizeof domain);
    int32_t status_code = 0;
    zep_http_socks_t *socks = zep_http_socks_new();
    uint16_t port = 0;
    int32_t rt;
    if (link_ngw_override_host(ngw, domain, &port))
        rt = zep_http_get(socks, domain, port, "/address/client", query, res, sizeof res, timeout, info, &status_code);
    else
        rt = zep_http_get(socks, g_zep_ngw_domain, static_cast<uint16_t>(g_zep_ngw_port), "/address/client", query, res,
                          sizeof res, timeout, info, &status_code);
    zep_http_socks_free(socks);
    if (rt < 0) return rt;
    if (zep_http_parse_content(res, rt, contt, sizeof contt) <= 0) return ZEP_ERR_CLIENT_RESOLVE;
    return link_ngw_read_client_answer(contt, uid, status_code, info);
}
