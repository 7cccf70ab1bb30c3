// Fuzz target of the STUN decoder. Besides surviving any input, a message
// that decodes must encode into a buffer of the size the NAT-type test uses,
// decode again, and reach a fixed point: encoding the second decoding gives
// the same bytes as encoding the first.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zep/util/zep_nat_stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    // An exact-size copy: a read past the datagram is caught by ASan.
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    if (size) std::memcpy(buf.get(), data, size);

    StunMsg quiet, verbose;
    std::memset(&quiet, 0, sizeof quiet);
    std::memset(&verbose, 0, sizeof verbose);
    const bool ok = stunParseMessage(buf.get(), static_cast<uint32_t>(size), &quiet, false);
    const bool okVerbose = stunParseMessage(buf.get(), static_cast<uint32_t>(size), &verbose, true);
    if (ok != okVerbose) std::abort();
    if (!ok) return 0;

    StunAtrString none;
    std::memset(&none, 0, sizeof none);
    char first[2048], second[2048];
    const uint32_t n1 = stunEncodeMessage(&quiet, first, sizeof first, &none, false);
    StunMsg again;
    std::memset(&again, 0, sizeof again);
    if (!stunParseMessage(first, n1, &again, false)) std::abort();
    const uint32_t n2 = stunEncodeMessage(&again, second, sizeof second, &none, false);
    if (n1 != n2 || std::memcmp(first, second, n1) != 0) std::abort();
    if (std::memcmp(again.msgHdr.id, quiet.msgHdr.id, 16) != 0 || again.msgHdr.msgType != quiet.msgHdr.msgType)
        std::abort();
    return 0;
}
