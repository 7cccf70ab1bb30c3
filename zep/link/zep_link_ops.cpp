// Link operations on the application's thread.
#include "zep/link/zep_link_ops.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_bwstat.h"
#include "zep/link/zep_link_guard.h"
#include "zep/link/zep_link_hdr.h"
#include "zep/link/zep_link_pingpong.h"
#include "zep/link/zep_link_status.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"
#include "zep/util/zep_timer.h"

namespace {

constexpr size_t k_host_max = 31; // the host part of a server text fits 32 bytes

} // namespace

zep_link_t *zep_link_create(zep_link_core_t *core, void *user) {
    if (!core) return nullptr;
    zep_link_t *link = link_create(core);
    if (!link) return nullptr;
    link->user = user;
    zep_st(link->chan_state, int32_t{ZEP_CHAN_NONE});
    zep_st(link->chan_conn, static_cast<zep_larq_conn_t *>(nullptr));
    link->src_key = 0;
    link->dst_key = 0;
    link->udx = 0;
    return link;
}

int32_t zep_link_parse_svraddr(const char *svraddr, zep_addr_t *out) {
    if (!svraddr || !out) return -1;
    const char *colon = strchr(svraddr, ':');
    if (!colon) return -1;
    size_t host_len = static_cast<size_t>(colon - svraddr);
    if (host_len > k_host_max) {
        ZLOG_ERROR("invalid svraddr, host longer than %zu:%s", k_host_max, svraddr);
        return -1;
    }
    char ip[32] = {0};
    memcpy(ip, svraddr, host_len);
    unsigned port = 0;
    if (sscanf(colon + 1, "%u", &port) != 1) port = 0;
    if (ip[0] == 0 && port == 0) return -1;

    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(ip, nullptr, nullptr, &res);
    if (rc != 0) {
        int e = errno;
        ZLOG_ERROR("getaddrinfo:%s, error:%d:%s", gai_strerror(rc), e, strerror(e));
        return -1;
    }
    // A name with IPv6 addresses too: take its first IPv4 entry, since only
    // IPv4 is ever connected to.
    const struct addrinfo *v4 = nullptr;
    for (const struct addrinfo *ai = res; ai; ai = ai->ai_next)
        if (ai->ai_family == AF_INET && ai->ai_addr) {
            v4 = ai;
            break;
        }
    if (!v4) {
        ZLOG_ERROR("getaddrinfo:%s, error:%d:%s", "no IPv4 address", 0, ip);
        freeaddrinfo(res);
        return -1;
    }
    struct sockaddr_in sin;
    memcpy(&sin, v4->ai_addr, sizeof sin);
    freeaddrinfo(res);
    memset(out, 0, sizeof *out);
    out->family = ZEP_AF_INET;
    uint32_t host_order = ntohl(sin.sin_addr.s_addr);
    memcpy(out->addr, &host_order, sizeof host_order);
    out->udp_port = port;
    out->tcp_port = port;
    return 0;
}

int32_t zep_link_close(zep_link_t **plink) {
    if (!plink || !*plink) return -1;
    zep_link_t *link = *plink;
    // The closing side gets no callback; the peer hears CLOSE_REQ. A close
    // that another thread began frees the link instead.
    (void)link_end(link->core, link, zep_ld(link->sid), &k_link_end_close);
    *plink = nullptr;
    return 0;
}

bool link_is_valid(zep_link_core_t *core, zep_link_t *link) {
    if (!core || !link) return false;
    return zep_map_get_key(core->links, link) != 0;
}

namespace {

// The send of a link the caller found bound in core's table.
int32_t send_bound(zep_link_core_t *core, zep_link_t *link, uint32_t cmd, uint32_t key, const void *data, int32_t len,
                   uint32_t prio) {
    // The caller keeps the header's bytes writable in front of data.
    void *payload = const_cast<void *>(data);
    int32_t rt;
    if (cmd == ZEP_LINK_CMD_DATA_PRIOR && zep_ld(link->chan_conn) && zep_ld(link->chan_state) == ZEP_CHAN_UP)
        rt = link_send_prior(link, cmd, key, payload, len, prio);
    else
        rt = link_send(link, cmd, key, payload, len, prio);
    // Only what the transport took counts as sent: a refused send (a full
    // queue the caller retries, a lost connection) moved no byte.
    if (rt >= 0) link_bandwidth_stat_count(core->bwstat, zep_ld(link->sid), 0, len);
    return rt;
}

} // namespace

int32_t zep_link_send(zep_link_t *link, uint32_t cmd, uint32_t key, const void *data, int32_t len, uint32_t prio) {
    if (!link || !link->core) return -1;
    if (!link_is_valid(link->core, link)) return -1;
    return send_bound(link->core, link, cmd, key, data, len, prio);
}

int32_t zep_link_send_pinned(zep_link_core_t *core, zep_link_t *link, uint32_t cmd, uint32_t key, const void *data,
                             int32_t len, uint32_t prio) {
    // Nothing of the record is read before the pin: a close may be freeing
    // it, and the pointer may be one the application holds past its close.
    if (!link_pin_record(core, link)) return -1;
    // The pin found the record in the table; a bound sid is all that
    // link_is_valid would add, without taking the map's mutex again.
    int32_t rt = zep_ld(link->sid) != 0 ? send_bound(core, link, cmd, key, data, len, prio) : -1;
    link_unpin(core, link);
    return rt;
}

int32_t zep_link_send_v2(zep_link_t *link, const char *id, uint32_t cmd, uint32_t key, void *data, int32_t len) {
    if (!link || !link_is_valid(link->core, link) || cmd != ZEP_LINK_CMD_DATA_P2PCHANNEL_V2 || !zep_ld(link->chan_conn))
        return -1;
    return link_send_v2(link, id, cmd, key, data, len);
}

int32_t zep_link_get_hdr_size(void) { return ZEP_LINK_HDR_SIZE; }
