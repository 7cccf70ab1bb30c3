#include "zep/discovery/zep_search.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "zep/link/zep_link_ops.h"
#include "zep/util/zep_inet.h"
#include "zep/util/zep_json.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"
#include "zep/util/zep_thread.h"
#include "zep/util/zep_timer.h"
#include "zep_build_config.h"

zep_addr_t g_zep_local_addr = {};
uint32_t g_zep_local_addr_deadline = 0;

namespace {

constexpr int k_quick_requests = 10; // sent 30 ms apart after the start
constexpr uint32_t k_quick_gap_ms = 30;
constexpr int32_t k_request_period_s = 2;
constexpr uint32_t k_local_addr_cache_s = 3;
constexpr uint32_t k_uid_pass_ms = 5;
constexpr int k_discover_every = 30; // passes of link_search_uid
constexpr size_t k_text_max = ZEP_BROADCAST_RECV_MAX;

pthread_mutex_t g_local_addr_lock = PTHREAD_MUTEX_INITIALIZER;
char g_probe_addr[16] = ZEP_LOCAL_PROBE_ADDR; // under g_local_addr_lock

uint8_t ld8(const uint8_t &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
void st8(uint8_t &v, uint8_t x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

// A datagram as a terminated text: its bytes up to the first zero or len,
// cut to the receive buffer's size.
struct datagram_text {
    char buf[k_text_max + 1];
    size_t len;
    datagram_text(const char *data, size_t n) {
        if (n > k_text_max) n = k_text_max;
        const void *nul = memchr(data, '\0', n);
        len = nul ? static_cast<size_t>(static_cast<const char *>(nul) - data) : n;
        memcpy(buf, data, len);
        buf[len] = '\0';
    }
};

// The standard unsigned conversion, then folded into the non-zero u32 range.
uint32_t fold_key(const char *text) {
    if (*text == '0') text++;
    unsigned long long v = strtoull(text, nullptr, 10);
    if (v > 0xFFFFFFFFull) v = (v - 1) % 0xFFFFFFFFull + 1;
    return static_cast<uint32_t>(v);
}

uint32_t ipv4_value(const char *text) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return 0xFFFFFFFFu;
    return ntohl(a.s_addr);
}

void set_ipv4(zep_addr_t *a, uint32_t host_order) {
    memset(a, 0, sizeof *a);
    a->family = ZEP_AF_INET;
    memcpy(a->addr, &host_order, sizeof host_order);
}

uint32_t get_ipv4(const zep_addr_t *a) {
    uint32_t v;
    memcpy(&v, a->addr, sizeof v);
    return v;
}

int32_t parse_json_res(const cJSON *root, search_res_t *out) {
    char sn[32] = {0};
    char ip[64] = {0};
    zep_json_get_string(root, "sn", sn, sizeof sn);
    zep_json_get_string(root, "ip", ip, sizeof ip);
    uint32_t uport = static_cast<uint32_t>(zep_json_get_int(root, "udpport")) & 0xFFFFu;
    uint32_t tport = static_cast<uint32_t>(zep_json_get_int(root, "tcpport")) & 0xFFFFu;
    if (!sn[0] || !ip[0] || uport == 0) return SEARCH_RES_DROP;
    uint32_t key = search_sn_key(sn);
    if (key == 0) return SEARCH_RES_DROP;
    out->key = key;
    out->xml = 0;
    memcpy(out->ip, ip, sizeof out->ip);
    set_ipv4(&out->addr, ipv4_value(ip));
    out->addr.udp_port = uport;
    out->addr.tcp_port = tport;
    return SEARCH_RES_OK;
}

int32_t parse_xml_res(const char *text, uint32_t src_ipv4, search_res_t *out) {
    const char *at = strstr(text, "yumoid");
    if (!at || !strstr(text, "</VORT>")) return SEARCH_RES_NOT_XML;
    char uid[32] = {0};
    if (sscanf(at, "yumoid=\"%31[^\"]\"", uid) != 1) uid[0] = '\0';
    unsigned long long v = strtoull(uid, nullptr, 10);
    uint32_t key = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    if (key == 0) return SEARCH_RES_BAD_UID;
    out->key = key;
    out->xml = 1;
    out->ip[0] = '\0';
    set_ipv4(&out->addr, src_ipv4);
    out->addr.udp_port = ZEP_SEARCH_XML_PORT;
    out->addr.tcp_port = ZEP_SEARCH_XML_PORT;
    return SEARCH_RES_OK;
}

// Copies the item of key out of the table, under the module lock so that an
// answer being written is never seen half done.
bool copy_found(zep_search_t *s, uint32_t key, zep_search_item_t *out) {
    pthread_mutex_lock(&s->lock);
    auto *item = static_cast<zep_search_item_t *>(zep_map_get(s->found, key));
    if (item) *out = *item;
    pthread_mutex_unlock(&s->lock);
    return item != nullptr;
}

// A terminated copy of a fixed text field of the peer information.
template <size_t N> void field_text(char (&dst)[N], const char (&src)[N]) {
    memcpy(dst, src, N);
    dst[N - 1] = '\0';
}

void join_report(zep_search_t *s) {
    if (s->report_started && !pthread_equal(s->report_thread, pthread_self())) {
        pthread_join(s->report_thread, nullptr);
        s->report_started = 0;
    }
}

} // namespace

void link_search_set_net(const char *listen_ipv4, const char *dest_ipv4, const char *probe_ipv4) {
    zep_broadcast_set_addrs(listen_ipv4, dest_ipv4);
    if (!probe_ipv4) return;
    pthread_mutex_lock(&g_local_addr_lock);
    snprintf(g_probe_addr, sizeof g_probe_addr, "%s", probe_ipv4);
    g_zep_local_addr_deadline = 0;
    memset(&g_zep_local_addr, 0, sizeof g_zep_local_addr);
    pthread_mutex_unlock(&g_local_addr_lock);
}

uint32_t search_sn_key(const char *sn) {
    if (!sn || strlen(sn) < 7) return 0;
    return fold_key(sn + 6);
}

uint32_t search_uid_key(const char *uid) {
    if (!uid || !uid[0]) return 0;
    return fold_key(uid);
}

int32_t search_parse_req(const char *data, size_t len, uint32_t *ticket) {
    if (!data || !ticket) return -1;
    cJSON *root = zep_json_parse(data, len);
    if (!root) return 1;
    char method[32] = {0};
    zep_json_get_string(root, "method", method, sizeof method);
    *ticket = static_cast<uint32_t>(zep_json_get_int(root, "ticket"));
    cJSON_Delete(root);
    return strcmp(method, "search") != 0 || *ticket == 0 ? -1 : 0;
}

int32_t search_parse_res(const char *data, size_t len, uint32_t src_ipv4, search_res_t *out) {
    if (!data || !out) return SEARCH_RES_DROP;
    datagram_text text(data, len);
    cJSON *root = zep_json_parse(text.buf, text.len);
    if (root) {
        int32_t r = parse_json_res(root, out);
        cJSON_Delete(root);
        return r;
    }
    return parse_xml_res(text.buf, src_ipv4, out);
}

int32_t search_get_local_addr(zep_addr_t *out) {
    if (!out) return -1;
    pthread_mutex_lock(&g_local_addr_lock);
    if (g_zep_local_addr_deadline == 0) g_zep_local_addr_deadline = zep_timer_now();
    if (!zep_timer_timeout(&g_zep_local_addr_deadline)) {
        *out = g_zep_local_addr;
        pthread_mutex_unlock(&g_local_addr_lock);
        return 0;
    }
    zep_timer(&g_zep_local_addr_deadline, k_local_addr_cache_s);
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(53);
    inet_pton(AF_INET, g_probe_addr, &probe.sin_addr);
    pthread_mutex_unlock(&g_local_addr_lock);

    // The connect only selects the route, and so the local address; nothing
    // is sent.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    int r = connect(fd, reinterpret_cast<sockaddr *>(&probe), sizeof probe);
    if (r != 0) {
        close(fd);
        return r;
    }
    sockaddr_in self{};
    socklen_t slen = sizeof self;
    r = getsockname(fd, reinterpret_cast<sockaddr *>(&self), &slen);
    if (r != 0) {
        ZLOG_ERROR("getsockname:dummysock %s", strerror(errno));
        close(fd);
        return r;
    }
    close(fd);
    zep_addr_t found;
    set_ipv4(&found, ntohl(self.sin_addr.s_addr));
    pthread_mutex_lock(&g_local_addr_lock);
    g_zep_local_addr = found;
    pthread_mutex_unlock(&g_local_addr_lock);
    *out = found;
    return 0;
}

ssize_t search_on_req(char *data, ssize_t len, const sockaddr_in *from, void *user) {
    auto *s = static_cast<zep_search_t *>(user);
    if (!data || !from || !s || len < 0) return -1;
    zep_broadcast_handle_t server = __atomic_load_n(&s->server, __ATOMIC_ACQUIRE);
    if (!server) return -1;
    datagram_text text(data, static_cast<size_t>(len));
    uint32_t ticket = 0;
    int32_t r = search_parse_req(text.buf, text.len, &ticket);
    if (r > 0) return 0;
    if (r < 0) {
        ZLOG_ERROR("invalid_req req:%s", text.buf);
        return -1;
    }
    zep_addr_t local{};
    search_get_local_addr(&local);
    uint32_t port = zep_link_get_local_port(s->core);
    if (port == 0) {
        ZLOG_ERROR("device not on listen mode");
        return -1;
    }
    char ipaddr[32] = {0};
    if (local.family == ZEP_AF_INET) {
        uint32_t net = htonl(get_ipv4(&local));
        zep_inet_ntop(2, &net, ipaddr, sizeof ipaddr);
    }
    zep_peer_info_t info;
    zep_peer_info_copy(s->core, s->peer_info, &info);
    char sn[sizeof info.sn], fw[sizeof info.fwversion];
    field_text(sn, info.sn);
    field_text(fw, info.fwversion);
    char res[1024];
    int n =
        snprintf(res, sizeof res, ZEP_SEARCH_RES_FMT, sn, "", info.max_ch, ZEP_VERSION, fw, ipaddr, port, port, ticket);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof res) return -1;
    ssize_t sent = zep_broadcast_server_send(server, res, static_cast<size_t>(n), from);
    return sent == n ? 0 : -1;
}

ssize_t search_on_res(char *data, ssize_t len, const sockaddr_in *from, void *user) {
    auto *s = static_cast<zep_search_t *>(user);
    if (!data || !from || !s || len < 0) return -1;
    datagram_text text(data, static_cast<size_t>(len));
    ZLOG_INFO("search_on_res %s", text.buf);
    search_res_t res{};
    int32_t r = search_parse_res(text.buf, text.len, ntohl(from->sin_addr.s_addr), &res);
    if (r == SEARCH_RES_NOT_XML) {
        ZLOG_ERROR("error search res:%s", text.buf);
        return 0;
    }
    if (r == SEARCH_RES_BAD_UID) {
        ZLOG_ERROR("invalid_uid res:%s", text.buf);
        return 0;
    }
    if (r != SEARCH_RES_OK) return 0;
    pthread_mutex_lock(&s->lock);
    auto *item = static_cast<zep_search_item_t *>(zep_map_get(s->found, res.key));
    if (!item) item = static_cast<zep_search_item_t *>(zep_map_put(s->found, res.key, nullptr));
    if (!item) {
        ZLOG_ERROR("invalid_map key:%u", res.key);
    } else {
        if (!res.xml) {
            char src[32] = {0};
            zep_inet_ntop(2, &from->sin_addr.s_addr, src, sizeof src);
            ZLOG_INFO("HUXA search res: id:%u addr:%s from:%s", res.key, res.ip, src);
        }
        snprintf(item->name, sizeof item->name, "%u", res.key);
        item->addr = res.addr;
    }
    pthread_mutex_unlock(&s->lock);
    return 0;
}

void *search_routine(void *user) {
    auto *s = static_cast<zep_search_t *>(user);
    if (!s->client) return nullptr;
    char search_cmd[128];
    int sent = 0;
    while (ld8(s->running)) {
        s->ticket = zep_timer_now();
        int n = snprintf(search_cmd, sizeof search_cmd, ZEP_SEARCH_REQ_FMT, "", s->ticket);
        zep_broadcast_client_send(s->client, ZEP_SEARCH_PORT, search_cmd, static_cast<size_t>(n));
        if (sent < k_quick_requests) sent++;
        if (sent < k_quick_requests) {
            zep_msleep(k_quick_gap_ms);
        } else {
            zep_sleep_if_true(&s->hold, k_request_period_s);
            // Only a stop leaves the pause early with running cleared.
            if (ld8(s->running) && ld8(s->hold) == 0) st8(s->hold, 1);
        }
    }
    return nullptr;
}

void *search_device_routine(void *user) {
    auto *s = static_cast<zep_search_t *>(user);
    while (ld8(s->reporting)) {
        int32_t cursor = 0;
        while (ld8(s->reporting)) {
            zep_search_item_t copy;
            pthread_mutex_lock(&s->lock);
            auto *item = static_cast<zep_search_item_t *>(zep_map_next(s->found, &cursor));
            if (item) copy = *item;
            zep_search_cb_t cb = s->report_cb;
            void *cb_user = s->report_user;
            pthread_mutex_unlock(&s->lock);
            if (!item) break;
            if (cb) cb(&copy, cb_user);
        }
        zep_sleep_if_true(&s->reporting, 1);
    }
    return nullptr;
}

void search_send_discover(zep_search_t *s, const char *uid) {
    if (!s || !uid || !uid[0] || !s->client) return;
    char search_cmd[256];
    int n = snprintf(search_cmd, sizeof search_cmd, ZEP_SEARCH_DISCOVER_FMT, uid);
    if (n <= 0) return;
    // A longer id is cut with the buffer, as it would be by the format.
    size_t len = static_cast<size_t>(n) < sizeof search_cmd ? static_cast<size_t>(n) : sizeof search_cmd - 1;
    zep_broadcast_client_send(s->client, ZEP_DISCOVER_PORT, search_cmd, len);
}

zep_search_t *link_search_init(zep_link_core_t *core, const zep_peer_info_t *peer_info) {
    if (!peer_info) return nullptr;
    auto *s = static_cast<zep_search_t *>(calloc(1, sizeof(zep_search_t)));
    if (!s) return nullptr;
    s->core = core;
    s->peer_info = peer_info;
    pthread_mutex_init(&s->lock, nullptr);
    pthread_mutex_init(&s->report_ctl, nullptr);
    auto fail = [s]() -> zep_search_t * {
        zep_broadcast_client_destroy(&s->client);
        zep_map_destroy(&s->found);
        pthread_mutex_destroy(&s->report_ctl);
        pthread_mutex_destroy(&s->lock);
        free(s);
        return nullptr;
    };
    switch (peer_info->role) {
    case ZEP_ROLE_DEVICE:
    case ZEP_ROLE_LAN_DEVICE: {
        zep_broadcast_handle_t h = zep_broadcast_server_init(ZEP_SEARCH_PORT, search_on_req, s);
        if (!h) return fail();
        __atomic_store_n(&s->server, h, __ATOMIC_RELEASE);
        return s;
    }
    case ZEP_ROLE_CLIENT:
        // The table exists before the client that fills it.
        s->found = zep_map_create("Search", "uid", s->found_items, ZEP_SEARCH_FOUND_MAX, sizeof(zep_search_item_t));
        if (!s->found) return fail();
        s->client = zep_broadcast_client_init(search_on_res, s);
        if (!s->client) return fail();
        s->reporting = 0;
        s->running = 1;
        s->hold = 1;
        if (zep_thread_start(&s->thread, search_routine, s, ZEP_THREAD_STACK_DEFAULT,
                             "link_search_init pthread_create :%d(%s)", ZEP_LOG_ERROR) != 0)
            return fail();
        s->thread_started = 1;
        return s;
    default: return s;
    }
}

int32_t link_search_deinit(zep_search_t **ps) {
    if (!ps || !*ps) return -1;
    zep_search_t *s = *ps;
    // running first: a search thread that the cleared hold wakes must find
    // it cleared, or it takes the wake-up for a reset, holds again and
    // pauses a whole period more before the join returns.
    st8(s->running, 0);
    st8(s->hold, 0);
    if (s->thread_started) pthread_join(s->thread, nullptr);
    pthread_mutex_lock(&s->report_ctl);
    st8(s->reporting, 0);
    join_report(s);
    pthread_mutex_unlock(&s->report_ctl);
    if (s->server) zep_broadcast_server_destroy(&s->server);
    if (s->client) zep_broadcast_client_destroy(&s->client);
    zep_map_destroy(&s->found);
    pthread_mutex_destroy(&s->report_ctl);
    pthread_mutex_destroy(&s->lock);
    free(s);
    *ps = nullptr;
    return 0;
}

int32_t link_search_uid(zep_search_t *s, const char *uid, zep_addr_t *out, uint64_t timeout_ms) {
    if (!s || !uid) return -1;
    uint32_t key = search_uid_key(uid);
    if (key == 0) {
        ZLOG_ERROR("uid=%s&timeout&time=%llu", uid, static_cast<unsigned long long>(timeout_ms));
        return -1;
    }
    uint64_t deadline = 0;
    zep_mtimer(&deadline, timeout_ms);
    st8(s->hold, 0);
    zep_search_item_t item{};
    bool found = false;
    for (int pass = 0; !zep_mtimer_timeout(&deadline); pass++) {
        if ((found = copy_found(s, key, &item))) break;
        if (pass % k_discover_every == 0) search_send_discover(s, uid);
        zep_msleep(k_uid_pass_ms);
    }
    if (!found) {
        ZLOG_ERROR("uid:%s timeout:%llu", uid, static_cast<unsigned long long>(timeout_ms));
        return -1;
    }
    ZLOG_INFO("uid:%s ip:%08x uport:%u tport:%u", uid, get_ipv4(&item.addr), item.addr.udp_port, item.addr.tcp_port);
    if (out) *out = item.addr;
    return 0;
}

int32_t link_search_device_start(zep_search_t *s, zep_search_cb_t cb, void *user) {
    if (!s || !cb) return ZEP_ERR_ABSENT;
    pthread_mutex_lock(&s->report_ctl);
    if (ld8(s->reporting)) {
        pthread_mutex_unlock(&s->report_ctl);
        return -1;
    }
    join_report(s); // a report that its own callback stopped
    pthread_mutex_lock(&s->lock);
    s->report_cb = cb;
    s->report_user = user;
    pthread_mutex_unlock(&s->lock);
    st8(s->reporting, 1);
    int32_t rt = 0;
    if (zep_thread_start(&s->report_thread, search_device_routine, s, ZEP_THREAD_STACK_DEFAULT,
                         "link_search_device_start pthread_create:%d(%s)", ZEP_LOG_ERROR) != 0) {
        st8(s->reporting, 0);
        rt = -1;
    } else {
        s->report_started = 1;
    }
    pthread_mutex_unlock(&s->report_ctl);
    return rt;
}

int32_t link_search_device_stop(zep_search_t *s) {
    if (!s) return ZEP_ERR_ABSENT;
    pthread_mutex_lock(&s->report_ctl);
    st8(s->reporting, 0);
    // From inside its own callback the report thread only ends its loop; the
    // next start, stop or the module's end joins it.
    join_report(s);
    pthread_mutex_unlock(&s->report_ctl);
    return 0;
}

int32_t link_search_reset(zep_search_t *s) {
    if (!s) return -1;
    pthread_mutex_lock(&s->lock);
    st8(s->hold, 0);
    if (s->found) zep_map_clear(s->found);
    pthread_mutex_unlock(&s->lock);
    return 0;
}
