// Transport adapter over the ARQ library. No thread of its own: the two
// callbacks run on the ARQ library's threads, everything else on the
// caller's. The map's mutex guards the key-to-item table; item fields are
// plain bytes, and `connected`, the one field written across threads, goes
// through the atomic helpers.
#include "zep/link/zep_link_arq.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "arq.h"
#include "zep/util/zep_resolve.h"
#include "zep/util/zep_inet.h"
#include "zep/util/zep_jitter.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"
#include "zep_link.h"

namespace {

constexpr uint32_t kServerRecvbuf = 10240;
static_assert(ZEP_LARQ_ERR_REFUSED == ARQ_ERR_REFUSED, "the adapter passes the transport's refusal on");
// The transport refuses the peers past its bound, so that an accepted one
// always finds an item.
static_assert(ZEP_LARQ_CONN_MAX >= ARQ_MAX_CONNS, "an item for every connection the transport holds");
constexpr int kMaxRetries = 3;

inline uint32_t ipv4_of(const zep_addr_t *a) {
    uint32_t v;
    memcpy(&v, a->addr, sizeof v);
    return v;
}

// Servers on these ports are known to need a second try now and then.
bool retry_port_v3(const zep_addr_t *dst) {
    return dst->tcp_port == 9000 || dst->tcp_port == 19999 || dst->ssl_port == 19001;
}

bool retry_port_plain(const zep_addr_t *dst) { return dst->tcp_port == 9000 || dst->tcp_port == 19999; }

// The two connect forms differ only in the ARQ call, the text after the TCP
// attempt, the ports that earn a retry and whether tries are spaced out.
struct connect_form {
    bool v3;
    bool (*retry)(const zep_addr_t *);
};

int32_t add_conn(const connect_form &f, zep_larq_t *larq, uint32_t key, const zep_arq_addr_t &addr, uint16_t port,
                 uint32_t proto) {
    if (f.v3) return arq_add_conn_v3(larq->arq, key, addr, port, proto, larq->alive_interval * 3u, nullptr);
    return arq_add_conn(larq->arq, key, addr, port, proto);
}

zep_larq_conn_t *connect_with(const connect_form &f, zep_larq_t *larq, uint32_t key, const zep_addr_t *dst,
                              uint8_t tcp_only, int32_t *err) {
    uint64_t start = zep_mtimer_now();
    if (!larq || !dst) return nullptr;
    if (dst->family == ZEP_AF_INET6) {
        ZLOG_ERROR("don't support server's ipv6 yet!");
        return nullptr;
    }
    if (dst->udp_port == 0 || ipv4_of(dst) == 0) {
        ZLOG_ERROR("invalid addr");
        return nullptr;
    }
    if (zep_larq_conn_t *held = static_cast<zep_larq_conn_t *>(zep_map_get(larq->conns_map, key))) {
        // An item still owned by another caller's connect may be freed by it
        // at any moment: it is not this caller's to have.
        if (__atomic_load_n(&held->pending, __ATOMIC_ACQUIRE) != 0) {
            ZLOG_ERROR("key:%u connect in progress", key);
            return nullptr;
        }
        return held;
    }

    zep_larq_conn_t *conn = nullptr;
    bool ok = false;
    for (int retries = 0;;) {
        conn = static_cast<zep_larq_conn_t *>(zep_map_put(larq->conns_map, key, nullptr));
        if (!conn) {
            ZLOG_ERROR("conns_map is full");
            return nullptr;
        }
        conn->arq = larq->arq;
        conn->larq = larq;
        conn->key = key;

        char ip[32] = {0};
        uint32_t net = htonl(ipv4_of(dst));
        zep_inet_ntop(static_cast<int32_t>(ZEP_AF_INET), &net, ip, static_cast<int32_t>(sizeof ip));
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        if (zep_getaddrinfo_4ipv4(ip, nullptr, static_cast<uint16_t>(dst->tcp_port), &sin) != 0) break;
        zep_arq_addr_t addr;
        memset(&addr, 0, sizeof addr);
        addr.version = 4;
        addr.address.ipv4 = ntohl(sin.sin_addr.s_addr);

        ZLOG_INFO("AF_INET ah:%p key:%u addr[%s:%u/%u] %d/%d", static_cast<void *>(larq->arq), key, ip, dst->udp_port,
                  dst->tcp_port, zep_map_count(larq->conns_map), zep_map_capacity(larq->conns_map));
        conn->in_use = 1;
        zep_st(conn->connected, uint8_t{0});
        __atomic_store_n(&conn->pending, uint8_t{ZEP_LARQ_CONNECTING}, __ATOMIC_RELEASE);

        if (!tcp_only) {
            int32_t rt = add_conn(f, larq, key, addr, static_cast<uint16_t>(dst->udp_port), ARQ_PROTO_UDP);
            if (rt == 0) {
                conn->tcp = 0;
                ok = true;
                break;
            }
            ZLOG_ERROR("add_udp failed:%d key:%u", rt, key);
            arq_del_conn(larq->arq, key);
        }

        int32_t rt = add_conn(f, larq, key, addr, static_cast<uint16_t>(dst->tcp_port), ARQ_PROTO_TCP);
        if (f.v3)
            ZLOG_INFO("arq_add_conn_v3 rt:%d", rt);
        else
            ZLOG_INFO("arq_add_conn by addr rt:%d", rt);
        if (rt == 0) {
            conn->tcp = 1;
            ok = true;
            break;
        }
        if (err) *err = rt;
        ZLOG_ERROR("add_tcp failed:%d  key:%u", rt, key);
        arq_del_conn(larq->arq, key);

        if (!f.retry(dst) || retries >= kMaxRetries) break;
        ++retries;
        if (f.v3) zep_msleep(100u * static_cast<uint32_t>(retries));
    }

    ZLOG_DEBUG("link_arq_connect key:%u time:%llu", key, static_cast<unsigned long long>(zep_mtimer_now() - start));
    if (ok) {
        conn->local = larq->local;
        zep_st(conn->connected, uint8_t{1});
        // From here on a loss goes up to the link core; if one came first,
        // the connection is gone and so is the connect.
        uint8_t expect = ZEP_LARQ_CONNECTING;
        if (!__atomic_compare_exchange_n(&conn->pending, &expect, uint8_t{0}, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE)) {
            ZLOG_ERROR("key:%u lost while connecting", key);
            if (err) *err = ARQ_ERR_NOCONN;
            ok = false;
        }
    }
    if (!ok) {
        zep_map_remove(larq->conns_map, key);
        return nullptr;
    }
    return conn;
}

// The instance a connection item belongs to. An item accepted while
// arq_create was still returning (a peer that connected the moment the
// device listened) was made before the handle was stored, so the handle is
// read from the adapter, where it is published once.
struct arq_s *arq_of(const zep_larq_conn_t *conn) {
    if (conn->arq) return conn->arq;
    return conn->larq ? zep_ld(conn->larq->arq) : nullptr;
}

int32_t forget(zep_larq_conn_t **pconn, bool delete_in_arq) {
    if (!pconn || !*pconn) return -1;
    zep_larq_conn_t *conn = *pconn;
    if (!conn->larq || conn->key == 0) return 0;
    uint32_t key = conn->key;
    zep_larq_t *larq = conn->larq;
    *pconn = nullptr;
    // A connection whose loss is being reported is the loss handler's to
    // free: touching the item after this could meet its drop.
    bool owned = !delete_in_arq || arq_del_conn(arq_of(conn), key) != ARQ_ERR_NOCONN;
    ZLOG_DEBUG("link_arq_close key:%u", key);
    if (!owned) return 0;
    conn->in_use = 0;
    zep_map_remove(larq->conns_map, key);
    return 0;
}

} // namespace

zep_larq_t *link_arq_create(uint32_t role, const zep_addr_t *local, const zep_larq_cbs_t *cbs, void *user,
                            int32_t alive_interval) {
    ZLOG_INFO("arq_version:%s", arq_version());
    if (!cbs || !user) return nullptr;

    auto *larq = static_cast<zep_larq_t *>(calloc(1, sizeof(zep_larq_t)));
    if (!larq) {
        ZLOG_ERROR("malloc");
        return nullptr;
    }
    larq->cbs = *cbs;
    larq->user = user;
    larq->conns_map = zep_map_create("Arq", "key", larq->conns, ZEP_LARQ_CONN_MAX, sizeof(zep_larq_conn_t));
    if (!larq->conns_map) {
        free(larq);
        return nullptr;
    }
    larq->alive_interval = alive_interval > 0 ? static_cast<uint32_t>(alive_interval) : ZEP_LARQ_ALIVE_DEFAULT;
    larq->server = (role == ZEP_ROLE_DEVICE || role == ZEP_ROLE_LAN_DEVICE) ? 1 : 0;
    uint8_t mode = larq->server ? ARQ_MODE_SERVER : ARQ_MODE_CLIENT;
    if (larq->server) arq_set_recvbuf_size(kServerRecvbuf);

    // A missing start address is taken as "any port" rather than read through.
    uint16_t port = local ? static_cast<uint16_t>(local->tcp_port) : 0;
    // The transport's threads run, and may accept, before arq_create returns.
    zep_st(larq->arq, arq_create(mode, port, link_arq_on_recv, link_arq_on_event, larq));
    if (!larq->arq) {
        ZLOG_ERROR("arq_create");
        zep_map_destroy(&larq->conns_map);
        free(larq);
        return nullptr;
    }
    ZLOG_INFO("arq:%p", static_cast<void *>(larq->arq));
    return larq;
}

void link_arq_release(zep_larq_t **plarq) {
    if (!plarq || !*plarq) return;
    zep_larq_t *larq = *plarq;
    // The instance ends its own connections; no callback runs after this.
    // Those a link close ended just before still deliver what was sent on
    // them and the close message, the release waiting for them up to the
    // close's own 2 s: a program that closes its links and stops at once
    // keeps what it sent.
    arq_release(larq->arq);
    zep_map_destroy(&larq->conns_map);
    free(larq);
    *plarq = nullptr;
}

zep_larq_conn_t *link_arq_connect_v3(zep_larq_t *larq, uint32_t key, const zep_addr_t *dst, uint32_t timeout_s,
                                     uint8_t tcp_only, int32_t *err) {
    (void)timeout_s;
    static const connect_form form = {true, retry_port_v3};
    return connect_with(form, larq, key, dst, tcp_only, err);
}

zep_larq_conn_t *link_arq_connect(zep_larq_t *larq, uint32_t key, const zep_addr_t *dst, uint32_t timeout_s,
                                  uint8_t tcp_only, int32_t *err) {
    (void)timeout_s;
    static const connect_form form = {false, retry_port_plain};
    return connect_with(form, larq, key, dst, tcp_only, err);
}

int32_t link_arq_close(zep_larq_conn_t **pconn) { return forget(pconn, true); }

int32_t link_arq_drop(zep_larq_conn_t **pconn) { return forget(pconn, false); }

int32_t link_arq_send(zep_larq_conn_t *conn, const void *data, uint32_t len, uint32_t prior) {
    if (!conn || !data) return -1;
    uint64_t start = zep_mtimer_now();
    int32_t rt = -1;
    if (zep_ld(conn->connected)) {
        if (prior == 1)
            rt = arq_send_priority(arq_of(conn), conn->key, data, len);
        else
            rt = arq_send(arq_of(conn), conn->key, data, len, 1);
    }
    if (rt < 0)
        ZLOG_ERROR("arq_send key:%u ttl:%llu datalen:%d rt:%d", conn->key,
                   static_cast<unsigned long long>(zep_mtimer_now() - start), static_cast<int32_t>(len), rt);
    return rt;
}

zep_larq_conn_t *link_arq_find(zep_larq_t *larq, uint32_t key) {
    if (!larq) return nullptr;
    return static_cast<zep_larq_conn_t *>(zep_map_get(larq->conns_map, key));
}

uint32_t link_arq_get_key(const zep_larq_conn_t *conn) { return conn ? conn->key : 0; }

void link_arq_mark_used(zep_larq_conn_t *conn) {
    if (conn) zep_st(conn->used, uint8_t{1});
}

namespace {

// Peers' connections that no link uses: those past ZEP_LARQ_UNUSED_S end,
// and with the table full the one that waited longest makes way (turning
// the newcomer away would fail it for certain; the oldest has had the most
// time to open a link). Each ends as if lost, so the link core lets go of it.
// Looked at once a second, or when the table is full.
void make_room(zep_larq_t *larq) {
    uint64_t now = zep_mtimer_now();
    bool full = zep_map_count(larq->conns_map) >= zep_map_capacity(larq->conns_map);
    // The UDP and TCP threads both accept: the time of the next look is atomic.
    if (!full && now < zep_ld(larq->unused_check_ms)) return;
    zep_st(larq->unused_check_ms, now + 1000);
    constexpr size_t k_batch = 64;
    uint32_t ended[k_batch];
    size_t n = 0;
    uint32_t oldest = 0;
    uint64_t oldest_ms = 0;
    // The walk takes the map's lock a step at a time; an item's fields that
    // the other transport thread may be writing are read atomically.
    int32_t cursor = 0;
    while (auto *c = static_cast<zep_larq_conn_t *>(zep_map_next(larq->conns_map, &cursor))) {
        if (!zep_ld(c->accepted) || zep_ld(c->used) || !zep_ld(c->connected)) continue;
        uint64_t at = zep_ld(c->accepted_ms);
        uint32_t key = c->key; // written before `accepted` was published
        if (now - at >= ZEP_LARQ_UNUSED_S * 1000ull && n < k_batch) {
            ended[n++] = key;
        } else if (oldest == 0 || at < oldest_ms) {
            oldest = key;
            oldest_ms = at;
        }
    }
    if (full && n == 0 && oldest != 0) ended[n++] = oldest;
    auto *core = static_cast<zep_link_core_t *>(larq->user);
    for (size_t i = 0; i < n; ++i) {
        auto *c = static_cast<zep_larq_conn_t *>(zep_map_get(larq->conns_map, ended[i]));
        // 0: no event follows, so its end is told here; else it was lost
        // meanwhile and the transport reports that.
        if (!c || arq_del_conn(arq_of(c), ended[i]) != 0) continue;
        ZLOG_INFO("key:%u carried no link: closed", ended[i]);
        zep_st(c->connected, uint8_t{0});
        if (larq->cbs.on_event) larq->cbs.on_event(core, c, 12);
    }
}

// A TCP peer was turned away for want of a descriptor.
void log_refusing(zep_larq_t *larq, int err) {
    if (__atomic_exchange_n(&larq->refusing, uint8_t{1}, __ATOMIC_ACQ_REL)) return;
    uint64_t now = zep_mtimer_now();
    uint64_t last = zep_ld(larq->refusing_logged_ms);
    if (last != 0 && now - last < 60000) return;
    zep_st(larq->refusing_logged_ms, now);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    ZLOG_ERROR("accept:%s (descriptor limit %llu): TCP peers are refused until descriptors are free", strerror(err),
               static_cast<unsigned long long>(lim.rlim_cur));
}

} // namespace

uint32_t link_arq_key_of(zep_larq_t *larq, const zep_larq_conn_t *conn) {
    if (!larq || !conn) return 0;
    zep_map_lock(larq->conns_map);
    zep_map_entry_t *e = zep_map_find_by_data(larq->conns_map, const_cast<zep_larq_conn_t *>(conn));
    uint32_t key = e ? e->key : 0;
    zep_map_unlock(larq->conns_map);
    return key;
}

uint8_t link_arq_is_tcp(const zep_larq_conn_t *conn) { return conn ? conn->tcp : 0; }

int32_t link_arq_get_sockfd(const zep_larq_conn_t *conn) {
    if (!conn) return -1;
    return arq_get_sockfd(arq_of(conn), conn->key);
}

void link_arq_set_alive_interval(zep_larq_t *larq, uint32_t seconds) {
    if (!larq) return;
    larq->alive_interval = seconds;
    arq_set_conn_timeout(larq->arq, seconds * 3u * 1000u);
    printf("larq->alive_interval %d\n", static_cast<int32_t>(seconds)); // the system's own diagnostic line
    fflush(stdout);
}

uint32_t link_arq_jitter_dead_peer(zep_larq_conn_t *conn) {
    if (!conn || !conn->larq) return 0;
    uint32_t ms = static_cast<uint32_t>(zep_jitter_ms(static_cast<uint64_t>(conn->larq->alive_interval) * 3000u));
    return arq_set_conn_timeout_of(arq_of(conn), conn->key, ms) == 0 ? ms : 0;
}

int32_t link_arq_sendto(zep_larq_t *larq, const void *buf, uint32_t len, const zep_addr_t *dst) {
    (void)buf, (void)len;
    if (!larq) return -1;
    if (dst && dst->udp_port == 0) ZLOG_ERROR("invalid port");
    return -1;
}

int32_t link_arq_get_local_addr(zep_larq_t *larq, zep_addr_t *out) {
    if (!larq || !out) return -1;
    memset(&larq->local, 0, sizeof larq->local);
    larq->local.family = ZEP_AF_INET;
    *out = larq->local;
    return 0;
}

int32_t link_arq_on_recv(const uint8_t *data, int32_t len, zep_arq_cb_info_t *info, void *user) {
    auto *larq = static_cast<zep_larq_t *>(user);
    if (len < 1 || !info || !larq) return -1;
    auto *conn = static_cast<zep_larq_conn_t *>(zep_map_get(larq->conns_map, info->key));

    zep_addr_t from;
    memset(&from, 0, sizeof from);
    if (info->addr.version == 4) {
        from.family = ZEP_AF_INET;
        memcpy(from.addr, &info->addr.address.ipv4, sizeof info->addr.address.ipv4);
    } else if (info->addr.version == 6) {
        from.family = ZEP_AF_INET6;
        memcpy(from.addr, info->addr.address.ipv6, sizeof from.addr);
    }
    from.tcp_port = info->port;

    if (larq->cbs.on_recv) larq->cbs.on_recv(static_cast<zep_link_core_t *>(larq->user), conn, data, len, &from);
    return 0;
}

int32_t link_arq_on_event(uint16_t type, zep_arq_cb_info_t *info, void *user) {
    auto *larq = static_cast<zep_larq_t *>(user);
    if (!info || !larq) return -1;
    uint32_t key = info->key;
    ZLOG_INFO("ArqEvent key:%u type:%d", key, static_cast<int32_t>(type));
    auto *conn = static_cast<zep_larq_conn_t *>(zep_map_get(larq->conns_map, key));
    auto *core = static_cast<zep_link_core_t *>(larq->user);

    switch (type) {
    case ARQ_EVT_ACCEPTED:
        if (info->proto == ARQ_PROTO_TCP) zep_st(larq->refusing, uint8_t{0});
        if (key == 0) {
            ZLOG_ERROR("key:0");
            return -1;
        }
        if (conn) {
            zep_st(conn->connected, uint8_t{1});
            return 0;
        }
        make_room(larq);
        conn = static_cast<zep_larq_conn_t *>(zep_map_put(larq->conns_map, key, nullptr));
        if (!conn) {
            // The map has logged that it is full. The peer must not keep a
            // connection the link core cannot see.
            arq_del_conn(zep_ld(larq->arq), key);
            return -1;
        }
        conn->larq = larq;
        conn->arq = zep_ld(larq->arq); // NULL while arq_create is still returning
        conn->key = key;
        conn->tcp = info->proto == ARQ_PROTO_TCP ? 1 : 0;
        zep_st(conn->used, uint8_t{0});
        zep_st(conn->accepted_ms, zep_mtimer_now());
        zep_st(conn->accepted, uint8_t{1});
        zep_st(conn->connected, uint8_t{1});
        if (larq->cbs.on_accept) larq->cbs.on_accept(core, conn);
        return 0;
    case ARQ_EVT_CLOSED:
    case ARQ_EVT_TIMEOUT:
    case ARQ_EVT_RESET:
    case ARQ_EVT_PROTOCOL:
    case ARQ_EVT_LOCAL_FAILURE:
    case ARQ_EVT_ABORTED:
        if (conn) {
            zep_st(conn->connected, uint8_t{0});
            // A connect still owns the item: it frees it and fails. Nothing
            // after this may touch the item.
            uint8_t expect = ZEP_LARQ_CONNECTING;
            if (__atomic_compare_exchange_n(&conn->pending, &expect, uint8_t{ZEP_LARQ_LOST_IN_CONNECT}, false,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                return 0;
        }
        if (larq->cbs.on_event) larq->cbs.on_event(core, conn, static_cast<int32_t>(type));
        return 0;
    // No event of the transport has this number; it is still logged as
    // ignored, unlike the rest.
    case 7: ZLOG_WARN("ignore this evt"); return 0;
    case ARQ_EVT_REFUSED: log_refusing(larq, info->reserved); return 0;
    default: return 0;
    }
}
