// Gateway answers and LAN search messages are outside input: parse any bytes
// and read every member the library reads through the getters, plus the
// address text of the leading bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "zep/util/zep_inet.h"
#include "zep/util/zep_json.h"
#include "zep_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    cJSON *root = cJSON_Parse(text.c_str());
    if (root != nullptr) {
        static const char *const keys[] = {"udpport", "tcpport", "id", "uid", "ip", "transferlog", "extconv",
                                           "errcode", "sid", "", "x"};
        char small[4], big[256];
        for (const char *k : keys) {
            zep_json_get_string(root, k, small, sizeof(small));
            zep_json_get_string(root, k, big, sizeof(big));
            zep_json_get_int(root, k);
            zep_json_get_bool(root, k);
            for (int32_t i = -1; i < 4; i++)
                zep_json_get_array_int(root, k, i);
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
