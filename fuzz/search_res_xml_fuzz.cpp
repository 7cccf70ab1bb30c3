// A client's handling of XML discover answers (and anything else that is no
// JSON), through the receive callback on a module thread's stack into a
// found table that is emptied whenever it fills.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_stack.h"
#include "zep/discovery/zep_search.h"
#include "zep/util/zep_map.h"

namespace {

zep_search_t *module() {
    static zep_search_t *s = [] {
        auto *m = static_cast<zep_search_t *>(calloc(1, sizeof(zep_search_t)));
        pthread_mutex_init(&m->lock, nullptr);
        m->found = zep_map_create("Search", "uid", m->found_items, ZEP_SEARCH_FOUND_MAX, sizeof(zep_search_item_t));
        return m;
    }();
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zep_search_t *s = module();
    // Exactly the bytes that arrived, as the broadcast client hands them:
    // cut to its buffer and followed by a zero byte.
    size_t n = size < ZEP_BROADCAST_RECV_MAX ? size : ZEP_BROADCAST_RECV_MAX;
    char *buf = static_cast<char *>(malloc(n + 1));
    memcpy(buf, data, n);
    buf[n] = '\0';
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0xC0A80114u);
    search_res_t r;
    int32_t rt = SEARCH_RES_DROP;
    zep_fuzz_on_module_stack([&] {
        search_on_res(buf, static_cast<ssize_t>(n), &from, s);
        rt = search_parse_res(reinterpret_cast<const char *>(data), size, 0xC0A80114u, &r);
    });
    free(buf);
    if (rt == SEARCH_RES_OK && r.xml && (r.addr.tcp_port != ZEP_SEARCH_XML_PORT || r.key == 0)) abort();
    if (zep_map_count(s->found) >= ZEP_SEARCH_FOUND_MAX) zep_map_clear(s->found);
    return 0;
}
