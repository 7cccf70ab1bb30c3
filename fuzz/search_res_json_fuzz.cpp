// A client's decoder of device answers, fed JSON-like bytes on a module
// thread's stack: every accepted answer has a key, an address record and a
// UDP port.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_stack.h"
#include "zep/discovery/zep_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    search_res_t r;
    memset(&r, 0xA5, sizeof r);
    int32_t rt = SEARCH_RES_DROP;
    zep_fuzz_on_module_stack(
        [&] { rt = search_parse_res(reinterpret_cast<const char *>(data), size, 0x0A000001u, &r); });
    if (rt == SEARCH_RES_OK) {
        if (r.key == 0 || r.addr.family != 2 || r.addr.udp_port == 0 || r.addr.udp_port > 0xFFFF ||
            r.addr.tcp_port > 0xFFFF)
            abort();
        if (!r.xml && (r.ip[0] == '\0' || !memchr(r.ip, '\0', sizeof r.ip))) abort();
    }
    return 0;
}
