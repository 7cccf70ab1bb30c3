// Replies come from the network: the framing check and the body extraction
// must never read beyond the bytes received, whatever they hold. The input
// sits in a heap block of exactly its size so that a read past it is caught.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "zep/connect/zep_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    std::vector<char> exact(data, data + size);
    const char *reply = size ? exact.data() : "";
    int32_t len = static_cast<int32_t>(size);
    int32_t measured = zep_http_parse_content(reply, len, nullptr, 0);
    if (measured > len) abort();
    for (int32_t room : {0, 1, 5, 256, 1024}) {
        std::vector<char> out(static_cast<size_t>(room) + 1, 0x5a);
        int32_t copied = zep_http_parse_content(reply, len, room ? out.data() : nullptr, room);
        if (copied != measured) abort();
        if (out[static_cast<size_t>(room)] != 0x5a) abort(); // nothing written beyond the room given
    }
    // The chunk reader on its own, from the first byte.
    const char *cur = reply;
    int32_t left = len;
    char dst[64];
    for (int i = 0; i < 64; ++i) {
        int32_t n = zep_http_parse_chunk(&cur, &left, dst, sizeof dst);
        if (n <= 0) break;
        if (left < 0 || cur < reply || cur > reply + len) abort();
    }
    return 0;
}
