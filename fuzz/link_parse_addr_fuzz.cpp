// Server address texts come from the application: read any text through the
// address reader into records that start all zero and all ones, and check
// what it may and may not write.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zep/api/zep_link_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size); // cut at the first NUL by the reader
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
        zep_addr_t a;
        memset(&a, fill, sizeof a);
        zep_addr_t before = a;
        if (link_parse_addr(text.c_str(), &a) != 0) abort();
        if (memcmp(a.addr + 4, before.addr + 4, sizeof a.addr - 4) != 0 || a.ssl_port != before.ssl_port) abort();
        if (a.udp_port != a.tcp_port && a.udp_port != before.udp_port) abort();
        if (a.udp_port > 0xFFFF && a.udp_port != before.udp_port) abort();
        if (a.family != 2 && memcmp(&a, &before, sizeof a) != 0) abort();
    }
    return 0;
}
