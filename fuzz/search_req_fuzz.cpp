// A device's decoder of LAN search requests: any bytes, read only up to
// their length, on a module thread's stack.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "fuzz/fuzz_stack.h"
#include "zep/discovery/zep_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zep_fuzz_on_module_stack([&] {
        uint32_t ticket = 0;
        int32_t r = search_parse_req(reinterpret_cast<const char *>(data), size, &ticket);
        if (r == 0 && ticket == 0) abort(); // a ticket 0 is never answered
        if (r < -1 || r > 1) abort();
    });
    return 0;
}
