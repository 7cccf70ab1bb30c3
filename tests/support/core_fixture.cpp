#include "tests/support/core_fixture.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "zep/link/zep_link_recv.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"

namespace lc {

namespace {

Recorder *g_rec = nullptr;

Event make(const char *kind, void *user, zep_link_t *link, int32_t code, const char *text) {
    Event e;
    e.kind = kind;
    e.user = user;
    e.link = link;
    e.code = code;
    e.text = text ? text : "";
    return e;
}

void emit(Event e) {
    if (g_rec) g_rec->push(std::move(e));
}

void cb_connected(void *user, zep_link_t *link, const zep_link_conninfo_t *info, int32_t code, const char *text) {
    Event e = make("connected", user, link, code, text);
    if (info) e.info = *info;
    emit(std::move(e));
}
void cb_closed(void *user, zep_link_t *link, int32_t code, const char *text) {
    emit(make("closed", user, link, code, text));
}
void cb_event(void *user, zep_link_t *link, int32_t code, const char *text) {
    emit(make("event", user, link, code, text));
}
void cb_data(void *user, zep_link_t *link, const void *data, int32_t len) {
    Event e = make("data", user, link, len, nullptr);
    e.data = data;
    if (data && len > 0) e.bytes.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
    emit(std::move(e));
}
void cb_report(void *user, zep_link_t *link, const char *json) { emit(make("report", user, link, 0, json)); }

} // namespace

Recorder::Recorder() { g_rec = this; }
Recorder::~Recorder() { g_rec = nullptr; }
zep_link_cbs_t Recorder::cbs() const {
    zep_link_cbs_t c{};
    c.on_connected = cb_connected;
    c.on_closed = cb_closed;
    c.on_event = cb_event;
    c.on_data = cb_data;
    c.on_conn_report = cb_report;
    return c;
}
std::vector<Event> Recorder::events() const {
    std::lock_guard<std::mutex> g(mu_);
    return ev_;
}
std::vector<Event> Recorder::of(const std::string &kind) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Event> out;
    for (auto &e : ev_)
        if (e.kind == kind) out.push_back(e);
    return out;
}
void Recorder::clear() {
    std::lock_guard<std::mutex> g(mu_);
    ev_.clear();
}
void Recorder::push(Event e) {
    std::lock_guard<std::mutex> g(mu_);
    ev_.push_back(std::move(e));
    cv_.notify_all();
}
bool Recorder::wait_for(const std::string &kind, size_t n, int ms) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
        size_t c = 0;
        for (auto &e : ev_)
            if (e.kind == kind) ++c;
        return c >= n;
    });
}

TestCore::TestCore(uint32_t role, const zep_link_cbs_t *cbs) {
    fake_arq::reset();
    core = static_cast<zep_link_core_t *>(calloc(1, sizeof(zep_link_core_t)));
    core->larq = fake_arq::larq();
    core->role = role;
    core->peer_info.role = role;
    if (cbs) core->cbs = *cbs;
    core->links = zep_map_create("Link", "sid", core->link_items, ZEP_LINK_MAX, sizeof(zep_link_t));
    pthread_mutex_init(&core->links_lock, nullptr);
    core->pingpong_on = 1;
    link_recv_start(core);
}

TestCore::~TestCore() {
    zep_map_destroy(&core->links);
    pthread_mutex_destroy(&core->links_lock);
    free(core);
}

std::vector<uint8_t> u32s(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words) link_put_u32le(&out[4 * i++], w);
    return out;
}

std::vector<uint8_t> msg(uint32_t cmd, uint32_t sid, const std::vector<uint8_t> &payload, uint32_t key, int32_t ecode,
                         int64_t len_field) {
    zep_link_hdr_t h;
    uint32_t len = len_field < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(len_field);
    link_hdr_init(&h, cmd, key, sid, ecode, len);
    std::vector<uint8_t> out(ZEP_LINK_HDR_SIZE + payload.size());
    link_hdr_encode(&h, out.data());
    if (!payload.empty()) memcpy(out.data() + ZEP_LINK_HDR_SIZE, payload.data(), payload.size());
    return out;
}

zep_link_hdr_t hdr_of(const fake_arq::Sent &s) {
    zep_link_hdr_t h{};
    EXPECT_EQ(link_hdr_decode(s.bytes.data(), static_cast<int32_t>(s.bytes.size()), &h), 0);
    return h;
}

zep_link_t *bound_link(zep_link_core_t *core, uint32_t sid, zep_larq_conn_t **conn_out) {
    zep_link_t *link = link_create(core);
    if (!link) return nullptr;
    EXPECT_EQ(link_set_sid(link, sid), 0);
    zep_larq_conn_t *conn = fake_arq::add_conn(sid);
    EXPECT_EQ(link_set_conn(link, conn), 0);
    if (conn_out) *conn_out = conn;
    return link;
}

} // namespace lc
