// TCP frame reader of the arq library: any byte stream, cut into chunks of
// any size, is split into frames or refused, never read past what arrived.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "arq/arq_tcp_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t chunk = 1 + data[0] % 64;         // the first byte picks how the stream is cut
    bool hello_only = (data[0] & 0x80) != 0; // and whether the peer is still unkeyed
    ++data;
    --size;
    arq::wire::FrameReader rx;
    rx.hello_only(hello_only);
    size_t frames = 0;
    auto sink = [&](uint8_t type, const uint8_t *p, uint32_t len) {
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < len; ++i) sum = sum + p[i];
        uint32_t key, reason;
        uint8_t version;
        if (type == arq::wire::kHello) {
            arq::wire::parse_hello(p, len, &key, &version);
            rx.hello_only(false); // as the transport does once the hello is in
        }
        if (type == arq::wire::kWelcome) arq::wire::parse_welcome(p, len, &version);
        if (type == arq::wire::kBye || type == arq::wire::kRefuse) arq::wire::parse_reason(p, len, &reason);
        return ++frames < 10000;
    };
    size_t off = 0;
    std::vector<uint8_t> copy;
    while (off < size) {
        size_t room = 0;
        arq::wire::FrameReader::Result err;
        // Large payloads are also taken the direct way, as the transport does,
        // but only while the input covers them: big declared lengths are legal.
        if (uint8_t *dst = rx.direct_target(&room, &err)) {
            size_t n = room < size - off ? room : size - off;
            if (n > chunk * 1024) n = chunk * 1024;
            for (size_t i = 0; i < n; ++i) dst[i] = data[off + i];
            off += n;
            if (rx.direct_done(n, sink) != arq::wire::FrameReader::kOk) return 0;
            continue;
        }
        if (err != arq::wire::FrameReader::kOk) return 0;
        size_t n = chunk < size - off ? chunk : size - off;
        copy.assign(data + off, data + off + n); // exact-size buffer: overreads show
        off += n;
        if (rx.feed(copy.data(), copy.size(), sink) != arq::wire::FrameReader::kOk) return 0;
    }
    return 0;
}
