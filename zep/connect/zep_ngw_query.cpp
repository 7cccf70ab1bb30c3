#include "zep/connect/zep_ngw.h"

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

constexpr int32_t k_path_size = 256;
constexpr int32_t k_form_size = 2280;
constexpr int32_t k_query_size = 256;
constexpr int32_t k_stream_des_size = 2048;
constexpr int32_t k_res_size = 1024;
constexpr int32_t k_contt_size = 1024;
constexpr int32_t k_domain_size = 32;

// Appends to a fixed buffer, cutting at its end; false once it is full.
struct Appender {
    char *buf;
    int32_t size;
    int32_t len = 0;
    bool add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (len >= size - 1) return false;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, static_cast<size_t>(size - len), fmt, ap);
        va_end(ap);
        if (n < 0) return false;
        len = (n >= size - len) ? size - 1 : len + n;
        return len < size - 1;
    }
};

void stream_des_text(int32_t max_ch, char *out, int32_t size) {
    Appender a{out, size};
    out[0] = 0;
    a.add("{\"ch_count\":%d,\"channels\":[", max_ch);
    for (int32_t i = 0; i < max_ch; ++i)
        if (!a.add(i == 0 ? "{\"ch_id\":%d,\"stream\":[0,1]}" : ",{\"ch_id\":%d,\"stream\":[0,1]}", i)) break;
    a.add("]}");
}

// The override's host text and port, when it is usable.
bool override_host(const zep_addr_t *ngw, char *domain, uint16_t *port) {
    if (!ngw) return false;
    uint32_t v = 0;
    memcpy(&v, ngw->addr, sizeof v);
    if (v == 0 || ngw->tcp_port == 0) return false;
    uint32_t net = htonl(v);
    zep_inet_ntop(ZEP_AF_INET, &net, domain, k_domain_size);
    *port = static_cast<uint16_t>(ngw->tcp_port);
    return true;
}

// Connection keys and sids are u32 values; the integer view of a JSON number
// saturates at INT32_MAX and would turn every key above it into one wrong key.
int32_t key_of(const cJSON *obj, const char *key) {
    const cJSON *item = cJSON_GetObjectItem(obj, key);
    if (cJSON_IsNumber(item) && item->valuedouble > INT32_MAX && item->valuedouble <= UINT32_MAX)
        return static_cast<int32_t>(static_cast<uint32_t>(item->valuedouble));
    return zep_json_get_int(obj, key);
}

uint16_t port_of(const cJSON *obj, const char *key) { return static_cast<uint16_t>(zep_json_get_int(obj, key)); }

void read_error(const cJSON *json, zep_ngw_info_t *info, int32_t error) {
    info->error = error;
    zep_json_get_string(json, "message", info->message, sizeof info->message);
    zep_json_get_string(json, "detail", info->detail, sizeof info->detail);
}

} // namespace


void link_ngw_device_texts(const zep_ngw_devinfo_t *d, const char *path, uint64_t r, char *target,
                           int32_t target_size, char *form, int32_t form_size) {
    char stream_des[k_stream_des_size];
    stream_des_text(d->max_ch, stream_des, sizeof stream_des);
    Appender t{target, target_size};
    target[0] = 0;
    t.add("%s?sn=%s&max_ch=%d", path, d->sn, d->max_ch);
    if (d->wifi_rx_signal_strength != 0) t.add("&wifi_rx_signal_strength=%d", d->wifi_rx_signal_strength);
    Appender f{form, form_size};
    form[0] = 0;
    f.add("sn=%s&module=%s&odm=%s&hwcode=%s&fwversion=%s&version=%s&area=%s&install_type=%d&cloudrecord=%d"
          "&stream_des=%s",
          d->sn, d->module, d->odm, d->hwcode, d->fwversion, d->version, d->area, d->install_type, d->cloudrecord,
          stream_des);
    if (d->capabilities) f.add("&capabilities=%s", d->capabilities);
    f.add("&r=%llu", static_cast<unsigned long long>(r));
}

int32_t link_ngw_read_device_answer(const char *body, const zep_ngw_devinfo_t *dinfo, const char *form,
                                    zep_ngw_info_t *info) {
    if (!body || !dinfo || !info) return -1;
    cJSON *json = cJSON_Parse(body);
    if (!json) {
        ZLOG_ERROR("invalid json:%s", body);
        return -214;
    }
    int32_t rt = 0;
    int32_t error = zep_json_get_int(json, "error");
    const cJSON *stun = cJSON_GetObjectItem(json, "stun");
    if (error != -1) {
        read_error(json, info, error);
        ZLOG_ERROR("error[%d/%s/%s] query:%s", info->error, info->message, info->detail, form ? form : "");
    } else if (!cJSON_IsObject(stun)) {
        info->error = -1;
        ZLOG_ERROR("invalid json:%s", body);
        rt = -1;
    } else {
        info->error = 0;
        zep_json_get_string(json, "ipv4", info->p2p_ipv4, sizeof info->p2p_ipv4);
        zep_json_get_string(json, "ipv6", info->p2p_ipv6, sizeof info->p2p_ipv6);
        zep_json_get_string(json, "id", info->id, sizeof info->id);
        zep_json_get_string(stun, "ipv4", info->stun_ipv4, sizeof info->stun_ipv4);
        zep_json_get_string(stun, "ipv6", info->stun_ipv6, sizeof info->stun_ipv6);
        info->stun_port = port_of(stun, "port");
        info->p2p_udpport = port_of(json, "udpport");
        info->p2p_sslport = port_of(json, "sslport");
        printf("info->p2p_sslport %d\n", info->p2p_sslport);
        fflush(stdout);
        info->p2p_tcpport = port_of(json, "tcpport");
        info->pconv = key_of(json, "pconv");
        info->forcetcp = zep_json_get_int(json, "forcetcp") == 1 ? 1 : 0;
        ZLOG_INFO("sn:%s id:%s dp:%u forcetcp:%d", dinfo->sn, info->id, static_cast<uint32_t>(info->pconv),
                  info->forcetcp);
        ZLOG_DEBUG("p2p[%s/%s:%hu/%hu]", info->p2p_ipv4, info->p2p_ipv6, info->p2p_udpport, info->p2p_tcpport);
        ZLOG_DEBUG("stun[%s/%s:%hu]", info->stun_ipv4, info->stun_ipv6, info->stun_port);
    }
    cJSON_Delete(json);
    return rt;
}

int32_t link_ngw_read_client_answer(const char *body, const char *uid, int32_t status_code, zep_ngw_info_t *info) {
    if (!body || !info) return -1;
    cJSON *json = cJSON_Parse(body);
    if (!json) {
        ZLOG_ERROR("invalid json:%s", body);
        info->error = status_code;
        return -310;
    }
    int32_t rt = 0;
    int32_t error = zep_json_get_int(json, "error");
    const cJSON *echo = cJSON_GetObjectItem(json, "echo");
    const cJSON *stun = cJSON_GetObjectItem(json, "stun");
    if (error != -1) {
        read_error(json, info, error);
        ZLOG_ERROR("uid:%s error[%d/%s:%s]", uid ? uid : "", info->error, info->message, info->detail);
    } else if (!cJSON_IsObject(echo) || !cJSON_IsObject(stun)) {
        info->error = -1;
        ZLOG_ERROR("no echo/stun json:%s", body);
        rt = -1;
    } else {
        info->error = 0;
        zep_json_get_string(json, "ipv4", info->p2p_ipv4, sizeof info->p2p_ipv4);
        zep_json_get_string(json, "ipv6", info->p2p_ipv6, sizeof info->p2p_ipv6);
        info->p2p_udpport = port_of(json, "udpport");
        info->p2p_tcpport = port_of(json, "tcpport");
        zep_json_get_string(echo, "ipv4", info->echo_ipv4, sizeof info->echo_ipv4);
        zep_json_get_string(echo, "ipv6", info->echo_ipv6, sizeof info->echo_ipv6);
        info->echo_port = port_of(echo, "port");
        zep_json_get_string(stun, "ipv4", info->stun_ipv4, sizeof info->stun_ipv4);
        zep_json_get_string(stun, "ipv6", info->stun_ipv6, sizeof info->stun_ipv6);
        info->stun_port = port_of(stun, "port");
        info->pconv = key_of(json, "apconv");
        info->adconv = key_of(json, "adconv");
        info->amconv = key_of(json, "amconv");
        info->extconv0 = zep_json_get_array_int(json, "extconv", 0);
        info->extconv1 = zep_json_get_array_int(json, "extconv", 1);
        info->extconv2 = zep_json_get_array_int(json, "extconv", 2);
        info->sid = key_of(json, "sid");
        info->transferlog = zep_json_get_bool(json, "transferlog") ? 1 : 0;
        info->forcetcp = zep_json_get_int(json, "forcetcp") == 1 ? 1 : 0;
    }
    cJSON_Delete(json);
    return rt;
}

int32_t link_ngw_device_query(zep_http_socks_t *socks, const zep_addr_t *ngw, const zep_ngw_devinfo_t *dinfo,
                              int32_t timeout, zep_ngw_info_t *info, const char *path) {
    if (!dinfo || !info) return -1;
    char target[k_path_size];
    char form[k_form_size];
    link_ngw_device_texts(dinfo, path ? path : "", zep_mtimer_now(), target, sizeof target, form, sizeof form);
    char res[k_res_size], contt[k_contt_size], domain[k_domain_size];
    memset(res, 0, sizeof res);
    memset(contt, 0, sizeof contt);
    memset(domain, 0, sizeof domain);
    int32_t status_code = 0;
    uint16_t port = 0;
    int32_t rt;
    if (override_host(ngw, domain, &port))
        rt = zep_http_post(socks, domain, port, target, form, res, sizeof res, timeout, info, nullptr);
    else
        rt = zep_http_post(socks, g_zep_ngw_domain, static_cast<uint16_t>(g_zep_ngw_port), target, form, res,
                           sizeof res, timeout, info, &status_code);
    if (rt < 0) return rt;
    if (zep_http_parse_content(res, rt, contt, sizeof contt) <= 0) return -210;
    printf("contt %s\n", contt);
    fflush(stdout);
    return link_ngw_read_device_answer(contt, dinfo, form, info);
}

int32_t link_ngw_client_query(const zep_addr_t *ngw, const char *uid, int32_t ch_count, int32_t timeout,
                              zep_ngw_info_t *info) {
    if (!uid || !info) return -1;
    char query[k_query_size];
    snprintf(query, sizeof query, "id=%s&ch_count=%d&extconv=3&r=%llu", uid, ch_count,
             static_cast<unsigned long long>(zep_mtimer_now()));
    char res[k_res_size], contt[k_contt_size], domain[k_domain_size];
    memset(res, 0, sizeof res);
    memset(contt, 0, sizeof contt);
    memset(domain, 0, sizeof domain);
    int32_t status_code = 0;
    zep_http_socks_t *socks = zep_http_socks_new();
    uint16_t port = 0;
    int32_t rt;
    if (override_host(ngw, domain, &port))
        rt = zep_http_get(socks, domain, port, "/address/client", query, res, sizeof res, timeout, info,
                          &status_code);
    else
        rt = zep_http_get(socks, g_zep_ngw_domain, static_cast<uint16_t>(g_zep_ngw_port), "/address/client", query,
                          res, sizeof res, timeout, info, &status_code);
    zep_http_socks_free(socks);
    if (rt < 0) return rt;
    if (zep_http_parse_content(res, rt, contt, sizeof contt) <= 0) return -310;
    return link_ngw_read_client_answer(contt, uid, status_code, info);
}
