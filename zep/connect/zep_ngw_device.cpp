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

constexpr int32_t k_path_size = 256;
constexpr int32_t k_form_size = 2280;
constexpr int32_t k_stream_des_size = 2048;
constexpr int32_t k_res_size = 1024;
constexpr int32_t k_contt_size = 1024;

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

} // namespace

void link_ngw_device_texts(const zep_ngw_devinfo_t *d, const char *path, uint64_t r, char *target, int32_t target_size,
                           char *form, int32_t form_size) {
    char stream_des[k_stream_des_size];
    stream_des_text(d->max_ch, stream_des, sizeof stream_des);
    Appender t{target, target_size};
    target[0] = 0;
    t.add("%s?sn=%s&max_ch=%d", path, d->sn, d->max_ch);
    if (d->wifi_rx_signal_strength != 0) t.add("&wifi_rx_signal_strength=%d", d->wifi_rx_signal_strength);
    Appender f{form, form_size};
    form[0] = 0;
    f.add(
        "sn=%s&module=%s&odm=%s&hwcode=%s&fwversion=%s&version=%s&area=%s&install_type=%d&cloudrecord=%d"
        "&stream_des=%s",
        d->sn, d->module, d->odm, d->hwcode, d->fwversion, d->version, d->area, d->install_type, d->cloudrecord,
        stream_des);
    if (d->capabilities) f.add("&capabilities=%s", d->capabilities);
    f.add("&r=%llu", static_cast<unsigned long long>(r));
}

int32_t link_ngw_read_device_answer(const char *body, const zep_ngw_devinfo_t *dinfo, const char *form,
                                    zep_ngw_info_t *info) {
    if (!body || !dinfo || !info) return -1;
    cJSON *json = zep_json_parse(body, strlen(body));
    if (!json) {
        ZLOG_ERROR("invalid json:%s", body);
        return ZEP_ERR_RESOLVE_INVALID_JSON;
    }
    int32_t rt = 0;
    int32_t error = zep_json_get_int(json, "error");
    const cJSON *stun = cJSON_GetObjectItem(json, "stun");
    if (error != -1) {
        link_ngw_read_error(json, info, error);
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
        info->stun_port = link_ngw_port_of(stun, "port");
        info->p2p_udpport = link_ngw_port_of(json, "udpport");
        info->p2p_sslport = link_ngw_port_of(json, "sslport");
        printf("info->p2p_sslport %d\n", info->p2p_sslport); // the system's own diagnostic line
        fflush(stdout);
        info->p2p_tcpport = link_ngw_port_of(json, "tcpport");
        info->pconv = link_ngw_key_of(json, "pconv");
        info->forcetcp = zep_json_get_int(json, "forcetcp") == 1 ? 1 : 0;
        ZLOG_INFO("sn:%s id:%s dp:%u forcetcp:%d", dinfo->sn, info->id, static_cast<uint32_t>(info->pconv),
                  info->forcetcp);
        ZLOG_DEBUG("p2p[%s/%s:%hu/%hu]", info->p2p_ipv4, info->p2p_ipv6, info->p2p_udpport, info->p2p_tcpport);
        ZLOG_DEBUG("stun[%s/%s:%hu]", info->stun_ipv4, info->stun_ipv6, info->stun_port);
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
    char res[k_res_size], contt[k_contt_size], domain[ZEP_NGW_DOMAIN_SIZE];
    memset(res, 0, sizeof res);
    memset(contt, 0, sizeof contt);
    memset(domain, 0, sizeof domain);
    int32_t status_code = 0;
    uint16_t port = 0;
    int32_t rt;
    if (link_ngw_override_host(ngw, domain, &port))
        rt = zep_http_post(socks, domain, port, target, form, res, sizeof res, timeout, info, nullptr);
    else
        rt = zep_http_post(socks, g_zep_ngw_domain, static_cast<uint16_t>(g_zep_ngw_port), target, form, res,
                           sizeof res, timeout, info, &status_code);
    if (rt < 0) return rt;
    if (zep_http_parse_content(res, rt, contt, sizeof contt) <= 0) return ZEP_ERR_DEV_RESOLVE;
    printf("contt %s\n", contt); // the system's own diagnostic line
    fflush(stdout);
    return link_ngw_read_device_answer(contt, dinfo, form, info);
}
