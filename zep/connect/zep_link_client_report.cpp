// The client description and the connect report handed to on_conn_report
// after every connect attempt.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "zep/connect/zep_link_client.h"
#include "zep/link/zep_link_status.h"
#include "zep/util/zep_inet.h"
#include "zep/util/zep_log.h"
#include "zep_build_config.h"

namespace {

// The dotted text of a record's IPv4 value (host order in its first bytes).
void ipv4_text(const zep_addr_t *a, char out[32]) {
    uint32_t host = 0;
    memcpy(&host, a->addr, sizeof host);
    uint32_t ip = htonl(host);
    char addr[32] = {0};
    zep_inet_ntop(2, &ip, addr, sizeof addr);
    snprintf(out, 32, "%s", addr);
}

// A text field of the description, read as at most 31 characters.
struct Text31 {
    char s[32];
    explicit Text31(const char *field) { snprintf(s, sizeof s, "%.31s", field); }
};

} // namespace

int32_t link_client_set_info(zep_link_client_t *cc, const zep_client_info_t *info) {
    if (!cc || !info) return -1;
    ZLOG_INFO("       user_name:%s", Text31(info->user_name).s);
    ZLOG_INFO("     phone_model:%s", Text31(info->phone_model).s);
    ZLOG_INFO("     system_name:%s", Text31(info->system_name).s);
    ZLOG_INFO("  system_version:%s", Text31(info->system_version).s);
    ZLOG_INFO("        app_name:%s", Text31(info->app_name).s);
    ZLOG_INFO("     app_version:%s", Text31(info->app_version).s);
    ZLOG_INFO("    network_type:%s", Text31(info->network_type).s);
    ZLOG_INFO("network_provider:%s", Text31(info->network_provider).s);
    cc->info = *info;
    return 0;
}

int32_t link_client_conn_report(zep_link_client_t *cc, const zep_link_t *link, char *buf, int32_t size) {
    if (!cc || !link || !buf) return -1;
    if (size <= 0) return -1;
    char psvr[32] = {0}, tsvr[32] = {0}, daddr[32] = {0};
    const char *cr = link_strerror(link_type_to_code(link->type), nullptr);
    ipv4_text(&link->p2p_addr, psvr);
    ipv4_text(&link->relay_addr, tsvr);
    ipv4_text(&link->pr_addr, daddr);
    const zep_client_info_t &ci = cc->info;
    const zep_link_client_steps_t *st = link_client_steps_of(cc, link);
    snprintf(buf, static_cast<size_t>(size),
             "{\"huxav\":\"%s\",\"sid\":%u,\"cr\": \"%s\",\"cer\": %d,\"cir\": %d,\"crr\": %d,\"chr\": %d,\"ctr\": %d,"
             "\"ct\": %d,\"ict\": %d,\"rct\": %d,\"hct\": %d,\"tct\": %d,\"id\": \"%s\",\"ha\": \"%s\",\"hp\": %d,"
             "\"ta\": \"%s\",\"tp\": %d,\"pra\": \"%s\",\"prp\": %d,\"rsp\": %d,\"esp\": %d,\"rsb\": %d,\"esb\": %d,"
             "\"rrp\": %d,\"erp\": %d,\"rrb\": %d,\"erb\": %d,\"ist\": %d,\"user\": \"%s\",\"pmod\": \"%s\","
             "\"sysn\": \"%s\",\"sysv\": \"%s\",\"appn\": \"%s\",\"appv\": \"%s\",\"nett\": \"%s\",\"netp\": \"%s\"}",
             ZEP_VERSION, zep_ld(link->sid), cr, zep_ld(link->ecode), st->res_ip, st->res_resolve, st->res_hole,
             st->res_relay, static_cast<int32_t>(st->times.t_total), static_cast<int32_t>(st->times.t_ip),
             static_cast<int32_t>(st->times.t_resolve), static_cast<int32_t>(st->times.t_hole),
             static_cast<int32_t>(st->times.t_relay), link->uid, psvr, static_cast<int32_t>(link->p2p_addr.tcp_port),
             tsvr, static_cast<int32_t>(link->relay_addr.tcp_port), daddr, static_cast<int32_t>(link->pr_addr.tcp_port),
             0, 0, 0, 0, 0, 0, 0, 0, link->via_relay, Text31(ci.user_name).s, Text31(ci.phone_model).s,
             Text31(ci.system_name).s, Text31(ci.system_version).s, Text31(ci.app_name).s, Text31(ci.app_version).s,
             Text31(ci.network_type).s, Text31(ci.network_provider).s);
    ZLOG_INFO("%s", buf);
    return 0;
}
