#include "tests/support/module_fakes.h"

#include <string.h>

#include <algorithm>

#include "zep/connect/zep_link_client.h"
#include "zep/link/zep_link_arq.h"
#include "zep/util/zep_timer.h"

fake_send_log &fake_send_log::get() {
    static fake_send_log log;
    return log;
}

void fake_send_log::clear() {
    std::lock_guard<std::mutex> g(mu_);
    msgs_.clear();
    results_.clear();
}

void fake_send_log::record(fake_sent_msg m) {
    {
        std::lock_guard<std::mutex> g(mu_);
        msgs_.push_back(std::move(m));
    }
    cv_.notify_all();
}

std::vector<fake_sent_msg> fake_send_log::of(const zep_link_t *link, uint32_t cmd) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<fake_sent_msg> out;
    for (const auto &m : msgs_)
        if (m.link == link && m.cmd == cmd) out.push_back(m);
    return out;
}

bool fake_send_log::wait_for(const zep_link_t *link, uint32_t cmd, size_t n, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, within, [&] {
        return static_cast<size_t>(std::count_if(msgs_.begin(), msgs_.end(), [&](const fake_sent_msg &m) {
                   return m.link == link && m.cmd == cmd;
               })) >= n;
    });
}

void fake_send_log::set_result(const zep_link_t *link, int32_t rt) {
    std::lock_guard<std::mutex> g(mu_);
    results_.emplace_back(link, rt);
}

bool fake_send_log::result_for(const zep_link_t *link, int32_t *rt) {
    std::lock_guard<std::mutex> g(mu_);
    bool found = false;
    for (const auto &r : results_)
        if (r.first == link) {
            *rt = r.second;
            found = true;
        }
    return found;
}

// ---- send path and header readers --------------------------------------

int32_t link_send(zep_link_t *link, uint32_t cmd, uint32_t key, void *payload, int32_t len, uint32_t prior) {
    if (!link) return -1;
    fake_sent_msg m{link, cmd, key, {}, prior, pthread_self(), zep_mtimer_now()};
    if (payload && len > 0) m.payload.assign(static_cast<uint8_t *>(payload), static_cast<uint8_t *>(payload) + len);
    int32_t rt = len;
    fake_send_log::get().result_for(link, &rt);
    fake_send_log::get().record(std::move(m));
    return rt;
}

uint32_t link_get_u32le(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void link_put_u32le(void *p, uint32_t v) {
    auto *b = static_cast<uint8_t *>(p);
    for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool link_msg_u32(const zep_link_hdr_t *h, uint32_t offset, uint32_t *out) {
    if (!h || !h->msg || !out || h->msg_len < 0 || offset + 4 > static_cast<uint32_t>(h->msg_len)) return false;
    *out = link_get_u32le(h->msg + offset);
    return true;
}

int32_t link_arq_get_sockfd(const zep_larq_conn_t *conn) { return conn ? 3 : -1; }

// ---- client connector setters ------------------------------------------

int32_t g_fake_client_rt = 0;

std::vector<fake_client_call> &fake_client_calls() {
    static std::vector<fake_client_call> calls;
    return calls;
}

namespace {
int32_t note(const char *what, const zep_addr_t *addr, uint32_t value) {
    fake_client_call c{what, {}, value};
    if (addr) c.addr = *addr;
    fake_client_calls().push_back(c);
    return g_fake_client_rt;
}
} // namespace

void link_client_set_linktype(zep_link_client_t *cc, uint32_t type) {
    if (cc) note("linktype", nullptr, type);
}
int32_t link_client_set_p2psvr(zep_link_client_t *cc, const zep_addr_t *addr) {
    return cc && addr ? note("p2psvr", addr, 0) : -1;
}
int32_t link_client_set_ngw(zep_link_client_t *cc, const zep_addr_t *addr) {
    return cc && addr ? note("ngw", addr, 0) : -1;
}
int32_t link_client_set_forcetcp(zep_link_client_t *cc, uint8_t on) { return cc ? note("forcetcp", nullptr, on) : -1; }
int32_t link_client_set_info(zep_link_client_t *cc, const zep_client_info_t *info) {
    return cc && info ? note("info", nullptr, static_cast<uint32_t>(info->user_name[0])) : -1;
}

// ---- device module glue ---------------------------------------------------
// The same record as the client's: name, address, value; the device
// answers g_fake_dev_rt, and link_dev_earse_pingpong g_fake_dev_earse.

int32_t g_fake_dev_rt = 0;
int32_t g_fake_dev_earse = 1;

namespace {
int32_t dev_note(const char *what, const zep_addr_t *addr, uint32_t value) {
    note(what, addr, value);
    return g_fake_dev_rt;
}
} // namespace

int32_t link_dev_set_forcetcp(zep_link_dev_t *dev, uint8_t on) {
    return dev ? dev_note("dev forcetcp", nullptr, on) : -1;
}
int32_t link_dev_set_p2psvr(zep_link_dev_t *dev, const zep_addr_t *addr) {
    return dev && addr ? dev_note("dev p2psvr", addr, 0) : -1;
}
int32_t link_dev_set_ngw(zep_link_dev_t *dev, const zep_addr_t *addr) {
    return dev && addr ? dev_note("dev ngw", addr, 0) : -1;
}
int32_t link_dev_update_peer_info(zep_link_dev_t *dev, zep_peer_info_t *dst, const zep_peer_info_t *src) {
    if (!dev || !dst || !src) return -1;
    memcpy(dst, src, sizeof *dst);
    return dev_note("dev peer_info", nullptr, static_cast<uint32_t>(src->max_ch));
}
int32_t link_dev_set_pingpong(zep_link_dev_t *dev, uint8_t on) {
    return dev ? dev_note("dev pingpong", nullptr, on) : -1;
}
int32_t link_dev_earse_pingpong(zep_link_dev_t *dev) {
    if (!dev) return 0;
    note("dev earse", nullptr, 0);
    return g_fake_dev_earse;
}
int32_t link_dev_suspend(zep_link_dev_t *dev) { return dev ? dev_note("dev suspend", nullptr, 0) : -1; }
int32_t link_dev_resume(zep_link_dev_t *dev, uint32_t normal) {
    return dev ? dev_note("dev resume", nullptr, normal) : -1;
}
