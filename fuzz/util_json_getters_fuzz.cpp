// Gateway answers and LAN search messages are outside input: parse any bytes
// as the library does (on a module thread's stack, with its nesting bound)
// and read every member the library reads through the getters, plus the
// address text of the leading bytes. The bound refuses exactly the texts
// that cJSON, given a large stack, reads as nesting deeper than it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "fuzz/fuzz_stack.h"
#include "zep/util/zep_inet.h"
#include "zep/util/zep_json.h"
#include "zep_link.h"

// Levels of arrays and objects, the outermost counted as 1.
static int depth_of(const cJSON *item) {
    if (!cJSON_IsArray(item) && !cJSON_IsObject(item)) return 0;
    int deepest = 0;
    for (const cJSON *c = item->child; c != nullptr; c = c->next) {
        int d = depth_of(c);
        if (d > deepest) deepest = d;
    }
    return deepest + 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    cJSON *root = nullptr;
    zep_fuzz_on_module_stack([&] { root = zep_json_parse(text, size); });
    cJSON *plain = cJSON_ParseWithLength(text, size);
    if (root != nullptr && depth_of(root) > ZEP_JSON_MAX_DEPTH) abort();
    if (root == nullptr && plain != nullptr && depth_of(plain) <= ZEP_JSON_MAX_DEPTH) abort();
    if (root != nullptr && plain == nullptr) abort();
    cJSON_Delete(plain);
    if (root != nullptr) {
        static const char *const keys[] = {"udpport", "tcpport", "id",  "uid", "ip", "transferlog",
                                           "extconv", "errcode", "sid", "",    "x"};
        char small[4], big[256];
        for (const char *k : keys) {
            zep_json_get_string(root, k, small, sizeof(small));
            zep_json_get_string(root, k, big, sizeof(big));
            zep_json_get_int(root, k);
            zep_json_get_bool(root, k);
            for (int32_t i = -1; i < 4; i++) zep_json_get_array_int(root, k, i);
        }
        char *printed = vzJSON_PrintUnformatted(reinterpret_cast<vzJSON *>(root));
        cJSON_free(printed);
        cJSON_Delete(root);
    }
    uint8_t addr[16] = {0};
    memcpy(addr, data, size < sizeof(addr) ? size : sizeof(addr));
    char buf[64];
    for (int32_t n : {0, 1, 8, 16, 46, 64}) {
        zep_inet_ntop(ZEP_AF_INET, addr, buf, n);
        zep_inet_ntop(ZEP_AF_INET6, addr, buf, n);
    }
    return 0;
}
