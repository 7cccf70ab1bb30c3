// Gateway answers are outside input: a whole reply as the HTTP client stores
// it (at most 1023 bytes, terminated), its body extracted as the queries do
// and read as a device answer and as a client answer, on a module thread's
// stack (a device registers on one).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz/fuzz_stack.h"
#include "zep/connect/zep_ngw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char res[1024];
    size_t n = size < sizeof res - 1 ? size : sizeof res - 1;
    memcpy(res, data, n);
    res[n] = 0;
    char contt[1024];
    memset(contt, 0, sizeof contt);
    if (zep_http_parse_content(res, static_cast<int32_t>(n), contt, sizeof contt) <= 0) {
        // Bodies alone too, so the corpus can hold plain JSON.
        memcpy(contt, res, n + 1);
    }
    zep_fuzz_on_module_stack([&] {
        zep_ngw_devinfo_t dinfo;
        memset(&dinfo, 0, sizeof dinfo);
        zep_ngw_info_t info;
        memset(&info, 0, sizeof info);
        link_ngw_read_device_answer(contt, &dinfo, "form", &info);
        memset(&info, 0, sizeof info);
        link_ngw_read_client_answer(contt, "uid", 200, &info);
    });
    return 0;
}
