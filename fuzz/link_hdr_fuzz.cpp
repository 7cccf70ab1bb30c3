// The receive dispatch over arbitrary bytes: one received message per input,
// handed to the link core as the transport adapter hands it, against a
// context with a few open links (one with its second channel up). The
// message lives in a heap block of exactly its size, and every byte handed to
// the application is read, so a read past what arrived is caught.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "zep/link/zep_core.h"
#include "zep/link/zep_link_recv.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"

namespace {

// Fixed links: sids 1 to 4; sid 3 has its second channel up.
constexpr uint32_t k_fixed = 4;

volatile uint32_t g_sink;

void touch(const void *data, int32_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t s = 0;
    for (int32_t i = 0; i < len; ++i) s += p[i];
    g_sink = g_sink + s;
}

void on_connected(void *, zep_link_t *, const zep_link_conninfo_t *info, int32_t, const char *text) {
    touch(info, sizeof *info);
    touch(text, static_cast<int32_t>(strlen(text)));
}
void on_closed(void *, zep_link_t *, int32_t, const char *text) { touch(text, static_cast<int32_t>(strlen(text))); }
void on_event(void *, zep_link_t *, int32_t, const char *text) { touch(text, static_cast<int32_t>(strlen(text))); }
void on_data(void *, zep_link_t *, const void *data, int32_t len) { touch(data, len); }

// A log that formats every line (so bad arguments show) and keeps nothing.
void fmt_line(zep_log_t *, const char *fmt, ...) {
    char buf[ZEP_LOG_LINE_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    touch(buf, static_cast<int32_t>(strnlen(buf, sizeof buf)));
}

zep_log_t g_log;

zep_link_core_t *make_core() {
    g_log.level = 0;
    g_log.debug = g_log.info = g_log.warn = g_log.error = g_log.fatal = fmt_line;
    __atomic_store_n(&g_zep_log, &g_log, __ATOMIC_RELEASE);
    auto *core = static_cast<zep_link_core_t *>(calloc(1, sizeof(zep_link_core_t)));
    core->role = ZEP_ROLE_LAN_DEVICE;
    core->peer_info.role = ZEP_ROLE_LAN_DEVICE;
    core->cbs.on_connected = on_connected;
    core->cbs.on_closed = on_closed;
    core->cbs.on_event = on_event;
    core->cbs.on_data = on_data;
    core->links = zep_map_create("Link", "sid", core->link_items, ZEP_LINK_MAX, sizeof(zep_link_t));
    pthread_mutex_init(&core->links_lock, nullptr);
    link_recv_start(core);
    return core;
}

// Puts the fixed links back as they were and drops every other link, so
// that each input starts from the same table.
void reset_links(zep_link_core_t *core) {
    int32_t cursor = 0;
    std::vector<zep_link_t *> extra;
    while (auto *l = static_cast<zep_link_t *>(zep_map_next(core->links, &cursor)))
        if (l->sid > k_fixed) extra.push_back(l);
    for (auto *l : extra) link_destroy(&l);
    for (uint32_t sid = 1; sid <= k_fixed; ++sid) {
        auto *l = static_cast<zep_link_t *>(zep_map_get(core->links, sid));
        if (!l) {
            l = link_create(core);
            link_set_sid(l, sid);
        }
        l->connected = 1;
        l->opened = 1;
        l->closing = 0;
        l->key = 100 + sid;
        l->chan_state = sid == 3 ? ZEP_CHAN_UP : ZEP_CHAN_NONE;
        l->user = nullptr;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static zep_link_core_t *core = make_core();
    if (size > (1u << 20)) return 0;
    reset_links(core);
    std::vector<uint8_t> exact(data, data + size); // exactly `size` bytes on the heap
    zep_addr_t from{};
    from.family = ZEP_AF_INET;
    from.tcp_port = 40000;
    link_on_recv(core, nullptr, exact.data(), static_cast<int32_t>(size), &from);
    return 0;
}
