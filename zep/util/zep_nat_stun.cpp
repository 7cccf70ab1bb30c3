// STUN message codec (classic form, no magic cookie). Every field is read
// byte by byte from the datagram and every length is checked against what
// remains before a value is touched.
// Its lines on standard output are the system's own, kept to the letter
// (spelling included): tools and people read them.
#include "zep/util/zep_nat_stun.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include <unistd.h>

namespace {

// Reads two bytes in network order, high byte first, so the result is the same on any host and buf
// needs no alignment. Bytes 0x0D 0x96 give 0x0D96, which is 3478.
uint16_t rd16(const char *p) {
    // Plain char may be signed; without this cast a byte of 0x80 or more would sign-extend and
    // spoil the bits joined to it.
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

uint32_t rd32(const char *p) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    // The bytes are widened before the shift because a top byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    return (static_cast<uint32_t>(u[0]) << 24) | (static_cast<uint32_t>(u[1]) << 16) |
           (static_cast<uint32_t>(u[2]) << 8) | u[3];
}

// Dotted text of a host-order IPv4 address; 16 bytes hold the longest.
struct Dotted {
    char text[16];
    explicit Dotted(uint32_t a) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", (a >> 24) & 0xFFu, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu,
                      a & 0xFFu);
    }
};

// The format must take a string and then an unsigned port. The Dotted temporary lives until the
// end of the full expression, so its text stays valid for the whole printf call.
void traceAddress(const char *format, const StunAtrAddress &a) {
    std::printf(format, Dotted(a.ipv4.addr).text, static_cast<unsigned>(a.ipv4.port));
}

// Address attributes share one value layout; the table keeps their texts in
// one place. A null trace means the attribute has none in that direction.
struct AddressAttr {
    uint16_t type;
    // Members are named by pointer, so one row serves any StunMsg, in parseKnownAttr as well as in
    // stunEncodeMessage.
    bool StunMsg::*has;
    StunAtrAddress StunMsg::*value;
    const char *failText;
    const char *decodeTrace;
    // The encoder hands this to printf without a null test, so a row used for encoding needs a
    // text here.
    const char *encodeTrace;
};

// Row order has no effect on the wire: lookups go by type, and the encoder fixes its own sequence.
// A new address attribute needs a row here for decoding and also an address() call in
// stunEncodeMessage to be sent.
const AddressAttr kAddressAttrs[] = {
    {STUN_ATTR_MAPPED_ADDRESS, &StunMsg::hasMappedAddress, &StunMsg::mappedAddress, "problem parsing MappedAddress\n",
     "MappedAddress = %s:%u\n", "Encoding MappedAddress = %s:%u\n"},
    {STUN_ATTR_RESPONSE_ADDRESS, &StunMsg::hasResponseAddress, &StunMsg::responseAddress,
     "problem parsing ResponseAddress\n", "ResponseAddress = %s:%u\n", "Encoding ResponseAddress = %s:%u\n"},
    {STUN_ATTR_SOURCE_ADDRESS, &StunMsg::hasSourceAddress, &StunMsg::sourceAddress, "problem parsing SourceAddress\n",
     "SourceAddress =  %s:%u\n", "Encoding SourceAddress =  %s:%u\n"},
    {STUN_ATTR_CHANGED_ADDRESS, &StunMsg::hasChangedAddress, &StunMsg::changedAddress,
     "problem parsing ChangedAddress\n", "ChangedAddress =  %s:%u\n", "Encoding ChangedAddress =  %s:%u\n"},
    {STUN_ATTR_REFLECTED_FROM, &StunMsg::hasReflectedFrom, &StunMsg::reflectedFrom, "problem parsing ReflectedFrom",
     nullptr, "Encoding ReflectedFrom:%s:%u\n"},
    {STUN_ATTR_XOR_MAPPED_ADDRESS, &StunMsg::hasXorMappedAddress, &StunMsg::xorMappedAddress,
     "problem parsing XorMappedAddress", "XorMappedAddress = %s:%u\n", "Encoding XorMappedAddress: %s:%u\n"},
    {STUN_ATTR_SECONDARY_ADDRESS, &StunMsg::hasSecondaryAddress, &StunMsg::secondaryAddress,
     "problem parsing secondaryAddress", "SecondaryAddress = %s:%u\n", "Encoding SecondaryAddress: %s:%u\n"},
};

// A linear search that returns a pointer into the static table, or null for a type without a row.
// The null is how parseKnownAttr knows to try the next kind of attribute.
const AddressAttr *findAddressAttr(uint16_t type) {
    for (const auto &a : kAddressAttrs)
        if (a.type == type) return &a;
    return nullptr;
}

// The counterpart of AddressAttr for text values. It has no encode text because stunEncodeMessage
// writes each string attribute in its own branch.
struct StringAttr {
    uint16_t type;
    bool StunMsg::*has;
    StunAtrString StunMsg::*value;
    const char *failText;
    const char *decodeTrace; // the password has none, so it is never printed
};

const StringAttr kStringAttrs[] = {
    {STUN_ATTR_USERNAME, &StunMsg::hasUsername, &StunMsg::username, "problem parsing Username\n", "Username = %s\n"},
    {STUN_ATTR_PASSWORD, &StunMsg::hasPassword, &StunMsg::password, "problem parsing Password", nullptr},
    {STUN_ATTR_SERVER_NAME, &StunMsg::hasServerName, &StunMsg::serverName, "problem parsing ServerName",
     "ServerName = %s"},
};

const StringAttr *findStringAttr(uint16_t type) {
    for (const auto &a : kStringAttrs)
        if (a.type == type) return &a;
    return nullptr;
}

// Decodes one attribute value of a known type. Returns false when the type
// is not one the codec knows (the caller decides by its range) and sets
// *ok to the verdict of the value decoder otherwise.
bool parseKnownAttr(uint16_t type, const char *body, uint32_t len, StunMsg *msg, bool verbose, bool *ok) {
    // Three lookups in turn: the address table, the string table, then the switch for values with
    // a layout of their own. A type belongs in just one of them, since the first match returns.
    if (const AddressAttr *a = findAddressAttr(type)) {
        // The flag is raised before the value is decoded, so it records that the attribute was
        // present. Whether the value is usable is told by *ok alone.
        msg->*(a->has) = true;
        StunAtrAddress &v = msg->*(a->value);
        *ok = stunParseAtrAddress(body, len, &v);
        if (!*ok)
            std::printf("%s", a->failText);
        else if (verbose && a->decodeTrace)
            traceAddress(a->decodeTrace, v);
        // True here means the type was recognised, even when the value was bad; the caller must
        // still look at *ok.
        return true;
    }
    if (const StringAttr *s = findStringAttr(type)) {
        msg->*(s->has) = true;
        StunAtrString &v = msg->*(s->value);
        *ok = stunParseAtrString(body, len, &v);
        if (!*ok)
            std::printf("%s", s->failText);
        else if (verbose && s->decodeTrace)
            std::printf(s->decodeTrace, v.value);
        // Printing the value with %s above relies on the terminating zero that stunParseAtrString
        // adds, as the datagram carries none.
        return true;
    }
    switch (type) {
    case STUN_ATTR_CHANGE_REQUEST:
        msg->hasChangeRequest = true;
        *ok = stunParseAtrChangeRequest(body, len, &msg->changeRequest);
        if (!*ok)
            std::printf("problem parsing ChangeRequest\n");
        else if (verbose)
            std::printf("ChangeRequest = %u\n", msg->changeRequest);
        return true;
    case STUN_ATTR_MESSAGE_INTEGRITY:
        msg->hasMessageIntegrity = true;
        *ok = stunParseAtrIntegrity(body, len, &msg->messageIntegrity);
        if (!*ok) std::printf("problem parsing MessageIntegrity");
        return true;
    case STUN_ATTR_ERROR_CODE:
        msg->hasErrorCode = true;
        *ok = stunParseAtrError(body, len, &msg->errorCode);
        if (!*ok)
            std::printf("problem parsing ErrorCode");
        else if (verbose)
            std::printf("ErrorCode = %u %u %s\n", static_cast<unsigned>(msg->errorCode.errorClass),
                        static_cast<unsigned>(msg->errorCode.number), msg->errorCode.reason);
        return true;
    case STUN_ATTR_UNKNOWN_ATTRIBUTE:
        msg->hasUnknownAttributes = true;
        *ok = stunParseAtrUnknown(body, len, &msg->unknownAttributes);
        if (!*ok) std::printf("problem parsing UnknownAttribute");
        return true;
    // The presence of this attribute is its whole meaning. Its length is not examined;
    // stunParseMessage steps over whatever value bytes it declares.
    case STUN_ATTR_XOR_ONLY:
        msg->xorOnly = true;
        *ok = true;
        if (verbose) std::printf("xorOnly = true");
        return true;
    // *ok is left untouched on this path, so it means nothing to the caller here.
    default: return false;
    }
}

// One generator serves all threads. stunRand holds this mutex over both seeding and drawing;
// draw15 takes no lock itself and must be called with it held.
std::mutex g_rand_mutex;
bool g_rand_seeded = false;  // guarded by g_rand_mutex
std::minstd_rand g_rand_gen; // guarded by g_rand_mutex

// One draw of 0..32767, the range the rest of the codec expects.
uint32_t draw15() { return (static_cast<uint32_t>(g_rand_gen()) >> 8) & 0x7FFFu; }

} // namespace

// Decodes one pad byte, one family byte, a two-byte port and a four-byte address, eight in all.
// Port and address are stored only for family 1; on a family error pad and family have already
// been overwritten.
bool stunParseAtrAddress(const char *body, uint32_t hdrLen, StunAtrAddress *result) {
    if (hdrLen != 8) {
        std::printf("hdrLen wrong for Address");
        return false;
    }
    result->pad = static_cast<uint8_t>(body[0]);
    result->family = static_cast<uint8_t>(body[1]);
    if (result->family == 2) {
        std::printf("ipv6 not supported");
        return false;
    }
    if (result->family != 1) {
        std::printf("bad address family: %d\n", static_cast<int>(result->family));
        return false;
    }
    // Both values are kept in host order, which is what Dotted and the encoder expect.
    result->ipv4.port = rd16(body + 2);
    result->ipv4.addr = rd32(body + 4);
    return true;
}

bool stunParseAtrChangeRequest(const char *body, uint32_t hdrLen, uint32_t *result) {
    if (hdrLen != 4) {
        std::printf("Incorrect size for ChangeRequest");
        return false;
    }
    *result = rd32(body);
    return true;
}

// The value is two pad bytes, a class byte, a number byte and then the reason text. Class 4 with
// number 1 stands for error 401.
bool stunParseAtrError(const char *body, uint32_t hdrLen, StunAtrError *result) {
    // The strict bound keeps the reason at most STUN_MAX_STRING - 1 bytes long, leaving room for
    // the terminating zero.
    if (hdrLen >= 4u + STUN_MAX_STRING) {
        std::printf("head on Error too large");
        return false;
    }
    // This must come before the subtraction below, which would wrap to a huge unsigned count for a
    // length under four. A length of exactly four is accepted and gives an empty reason.
    if (hdrLen < 4) return false;
    result->pad = rd16(body);
    result->errorClass = static_cast<uint8_t>(body[2]);
    result->number = static_cast<uint8_t>(body[3]);
    result->sizeReason = static_cast<uint16_t>(hdrLen - 4);
    std::memcpy(result->reason, body + 4, result->sizeReason);
    result->reason[result->sizeReason] = '\0';
    return true;
}

bool stunParseAtrUnknown(const char *body, uint32_t hdrLen, StunAtrUnknown *result) {
    // Each type takes two bytes, so a length divisible by four always holds an even number of
    // them: 8 bytes give 4 types. The second test keeps the loop below inside attrType.
    if (hdrLen % 4 != 0 || hdrLen > 2u * STUN_MAX_UNKNOWN_ATTRIBUTES) return false;
    result->numAttributes = static_cast<uint16_t>(hdrLen / 2);
    for (uint16_t i = 0; i < result->numAttributes; ++i) result->attrType[i] = rd16(body + 2 * i);
    return true;
}

bool stunParseAtrString(const char *body, uint32_t hdrLen, StunAtrString *result) {
    // A length equal to STUN_MAX_STRING is refused as well, since the text is stored with a
    // terminating zero after it.
    if (hdrLen >= STUN_MAX_STRING) {
        std::printf("String is too large");
        return false;
    }
    if (hdrLen % 4 != 0) {
        std::printf("Bad length string %u\n", hdrLen);
        return false;
    }
    std::memcpy(result->value, body, hdrLen);
    result->value[hdrLen] = '\0';
    result->sizeValue = static_cast<uint16_t>(hdrLen);
    return true;
}

bool stunParseAtrIntegrity(const char *body, uint32_t hdrLen, StunAtrIntegrity *result) {
    if (hdrLen != STUN_INTEGRITY_SIZE) {
        std::printf("MessageIntegrity must be 20 bytes");
        return false;
    }
    std::memcpy(result->hash, body, STUN_INTEGRITY_SIZE);
    return true;
}

// Fills msg as it goes and never clears it, so the caller must zero the struct first or flags from
// an earlier message survive. On failure the fields decoded up to that point remain, and
// stunDetectNatType makes use of them. When an attribute occurs twice, the later value overwrites
// the earlier one.
bool stunParseMessage(const char *buf, uint32_t bufLen, StunMsg *msg, bool verbose) {
    if (verbose) std::printf("Received stun message: %u bytes\n", bufLen);
    if (buf == nullptr || msg == nullptr || bufLen < STUN_HEADER_SIZE) {
        std::printf("Bad message");
        return false;
    }
    msg->msgHdr.msgType = rd16(buf);
    msg->msgHdr.msgLength = rd16(buf + 2);
    // The header is stored before the length check below, so a caller can still read type and id
    // from a message that is then rejected.
    std::memcpy(msg->msgHdr.id, buf + 4, sizeof msg->msgHdr.id);
    // The length field counts only what follows the 20-byte header. A datagram of 28 bytes must
    // therefore declare 8; shorter and longer claims are both refused.
    if (static_cast<uint32_t>(msg->msgHdr.msgLength) + STUN_HEADER_SIZE != bufLen) {
        std::printf("Message header length doesn't match message size:%u - %u\n",
                    static_cast<unsigned>(msg->msgHdr.msgLength), bufLen);
        return false;
    }

    const char *body = buf + STUN_HEADER_SIZE;
    uint32_t size = msg->msgHdr.msgLength;
    // body and size move together, so body + size stays at the end of the datagram. Each pass
    // consumes at least the four header bytes, which guarantees that the loop ends.
    while (size > 0) {
        if (size < 4) {
            std::printf("attribute header cut short: %u bytes left\n", size);
            return false;
        }
        const uint16_t atrType = rd16(body);
        const uint32_t atrLen = rd16(body + 2);
        // The sum cannot overflow, because atrLen comes from 16 bits and is held in 32. With 12
        // bytes left, a value of 8 just fits and one of 9 is refused. The value decoders rely on
        // this check, as they see only the length passed to them.
        if (atrLen + 4 > size) {
            std::printf("claims attribute is larger than size of message (attribute type= %u\n",
                        static_cast<unsigned>(atrType));
            return false;
        }
        body += 4;
        size -= 4;

        bool ok = true;
        if (!parseKnownAttr(atrType, body, atrLen, msg, verbose, &ok)) {
            if (verbose) std::printf("Unknown attribute: %u\n", static_cast<unsigned>(atrType));
            // Types up to 0x7FFF must be understood by the receiver, so an unknown one ends the
            // parse. Higher ones are optional and are skipped by their declared length.
            if (atrType <= 0x7FFF) return false;
        } else if (!ok) {
            return false;
        }
        // Advances by exactly the declared length; no padding is assumed between attributes.
        body += atrLen;
        size -= atrLen;
    }
    return true;
}

// Like the other encoders, writes at buf and returns the position just after, so calls chain
// through one moving pointer. 0x0102 is stored as 01 02.
char *stunEncode16(char *buf, uint16_t data) {
    buf[0] = static_cast<char>(data >> 8);
    buf[1] = static_cast<char>(data & 0xFF);
    return buf + 2;
}

char *stunEncode32(char *buf, uint32_t data) {
    buf[0] = static_cast<char>(data >> 24);
    buf[1] = static_cast<char>((data >> 16) & 0xFF);
    buf[2] = static_cast<char>((data >> 8) & 0xFF);
    buf[3] = static_cast<char>(data & 0xFF);
    return buf + 4;
}

char *stunEncodeBytes(char *buf, const char *data, uint32_t length) {
    // The test lets a null data pointer pass when length is zero, since memcpy requires valid
    // pointers even for no bytes.
    if (length > 0) std::memcpy(buf, data, length);
    return buf + length;
}

char *stunEncodeAtrAddress(char *ptr, uint16_t type, const StunAtrAddress *atr) {
    ptr = stunEncode16(ptr, type);
    // The length covers the value alone, without the four bytes of type and length, so the
    // attribute takes 12 bytes in total.
    ptr = stunEncode16(ptr, 8);
    *ptr++ = static_cast<char>(atr->pad);
    *ptr++ = 1; // only IPv4 is ever written
    ptr = stunEncode16(ptr, atr->ipv4.port);
    return stunEncode32(ptr, atr->ipv4.addr);
}

char *stunEncodeAtrChangeRequest(char *ptr, uint32_t flags) {
    ptr = stunEncode16(ptr, STUN_ATTR_CHANGE_REQUEST);
    ptr = stunEncode16(ptr, 4);
    return stunEncode32(ptr, flags);
}

char *stunEncodeAtrError(char *ptr, const StunAtrError *atr) {
    // A reason longer than its array would be a caller error; never copy past it.
    const uint16_t n = atr->sizeReason <= STUN_MAX_STRING ? atr->sizeReason : STUN_MAX_STRING;
    ptr = stunEncode16(ptr, STUN_ATTR_ERROR_CODE);
    ptr = stunEncode16(ptr, static_cast<uint16_t>(4 + n));
    // Pad, class and number follow in the order in which stunParseAtrError reads them back; change
    // the two together.
    ptr = stunEncode16(ptr, atr->pad);
    *ptr++ = static_cast<char>(atr->errorClass);
    *ptr++ = static_cast<char>(atr->number);
    return stunEncodeBytes(ptr, atr->reason, n);
}

char *stunEncodeAtrUnknown(char *ptr, const StunAtrUnknown *atr) {
    // The clamp keeps the loop from reading past attrType if the caller's count is too high.
    const uint16_t n =
        atr->numAttributes <= STUN_MAX_UNKNOWN_ATTRIBUTES ? atr->numAttributes : STUN_MAX_UNKNOWN_ATTRIBUTES;
    ptr = stunEncode16(ptr, STUN_ATTR_UNKNOWN_ATTRIBUTE);
    // The count becomes a byte length, two per type: 4 types are announced as 8.
    ptr = stunEncode16(ptr, static_cast<uint16_t>(2 * n));
    for (uint16_t i = 0; i < n; ++i) ptr = stunEncode16(ptr, atr->attrType[i]);
    return ptr;
}

char *stunEncodeXorOnly(char *ptr) {
    ptr = stunEncode16(ptr, STUN_ATTR_XOR_ONLY);
    // A zero length: the attribute carries no value.
    return stunEncode16(ptr, 0);
}

char *stunEncodeAtrString(char *ptr, uint16_t type, const StunAtrString *atr) {
    assert(atr->sizeValue % 4 == 0 && atr->sizeValue <= STUN_MAX_STRING);
    // The assert disappears in builds with NDEBUG; this clamp still bounds the copy there.
    const uint16_t n = atr->sizeValue <= STUN_MAX_STRING ? atr->sizeValue : STUN_MAX_STRING;
    ptr = stunEncode16(ptr, type);
    ptr = stunEncode16(ptr, n);
    return stunEncodeBytes(ptr, atr->value, n);
}

char *stunEncodeAtrIntegrity(char *ptr, const StunAtrIntegrity *atr) {
    ptr = stunEncode16(ptr, STUN_ATTR_MESSAGE_INTEGRITY);
    ptr = stunEncode16(ptr, STUN_INTEGRITY_SIZE);
    return stunEncodeBytes(ptr, reinterpret_cast<const char *>(atr->hash), STUN_INTEGRITY_SIZE);
}

// Writes the header with an empty length, appends the attributes whose flags are set in a fixed
// order, then goes back to fill in the length. Returns the total number of bytes to send, or 0
// when an argument is refused.
uint32_t stunEncodeMessage(const StunMsg *msg, char *buf, uint32_t bufLen, const StunAtrString *password,
                           bool verbose) {
    assert(bufLen >= STUN_HEADER_SIZE);
    if (msg == nullptr || buf == nullptr || bufLen < STUN_HEADER_SIZE) return 0;

    char *ptr = buf;
    ptr = stunEncode16(ptr, msg->msgHdr.msgType);
    // Remembered because the length is known only after the last attribute has been written.
    char *lengthp = ptr;
    ptr = stunEncode16(ptr, 0);
    ptr = stunEncodeBytes(ptr, reinterpret_cast<const char *>(msg->msgHdr.id), sizeof msg->msgHdr.id);
    if (verbose) std::printf("Encoding stun message: \n");

    // Captures by reference, so each call advances the shared ptr. The lookup result is used
    // without a null test; pass only types that have a row in kAddressAttrs.
    auto address = [&](uint16_t type) {
        const AddressAttr *a = findAddressAttr(type);
        if (!(msg->*(a->has))) return;
        if (verbose) traceAddress(a->encodeTrace, msg->*(a->value));
        ptr = stunEncodeAtrAddress(ptr, type, &(msg->*(a->value)));
    };

    address(STUN_ATTR_MAPPED_ADDRESS);
    address(STUN_ATTR_RESPONSE_ADDRESS);
    if (msg->hasChangeRequest) {
        if (verbose) std::printf("Encoding ChangedRequest =  %u\n", msg->changeRequest);
        ptr = stunEncodeAtrChangeRequest(ptr, msg->changeRequest);
    }
    address(STUN_ATTR_SOURCE_ADDRESS);
    address(STUN_ATTR_CHANGED_ADDRESS);
    if (msg->hasUsername) {
        if (verbose)
            std::printf("Encoding Username: %.*s\n", static_cast<int>(msg->username.sizeValue), msg->username.value);
        ptr = stunEncodeAtrString(ptr, STUN_ATTR_USERNAME, &msg->username);
    }
    // No trace here even when verbose, which keeps the password out of the output, as on the
    // decoding side.
    if (msg->hasPassword) ptr = stunEncodeAtrString(ptr, STUN_ATTR_PASSWORD, &msg->password);
    if (msg->hasErrorCode) {
        if (verbose)
            std::printf("Encoding ErrorCode: class= %u number=%u reason %.*s\n",
                        static_cast<unsigned>(msg->errorCode.errorClass), static_cast<unsigned>(msg->errorCode.number),
                        static_cast<int>(msg->errorCode.sizeReason), msg->errorCode.reason);
        ptr = stunEncodeAtrError(ptr, &msg->errorCode);
    }
    if (msg->hasUnknownAttributes) {
        if (verbose) std::printf("Encoding UnknownAttribute: ???");
        ptr = stunEncodeAtrUnknown(ptr, &msg->unknownAttributes);
    }
    address(STUN_ATTR_REFLECTED_FROM);
    address(STUN_ATTR_XOR_MAPPED_ADDRESS);
    if (msg->xorOnly) {
        if (verbose) std::printf("Encoding xorOnly: ");
        ptr = stunEncodeXorOnly(ptr);
    }
    if (msg->hasServerName) {
        if (verbose)
            std::printf("Encoding ServerName: %.*s\n", static_cast<int>(msg->serverName.sizeValue),
                        msg->serverName.value);
        ptr = stunEncodeAtrString(ptr, STUN_ATTR_SERVER_NAME, &msg->serverName);
    }
    address(STUN_ATTR_SECONDARY_ADDRESS);

    // Integrity goes last because its input is everything written before it. A null or empty
    // password leaves the attribute out altogether.
    if (password != nullptr && password->sizeValue > 0) {
        StunAtrIntegrity integrity;
        stunComputeHmac(reinterpret_cast<char *>(integrity.hash), buf, static_cast<uint32_t>(ptr - buf),
                        password->value, password->sizeValue);
        ptr = stunEncodeAtrIntegrity(ptr, &integrity);
    }

    const auto total = static_cast<uint32_t>(ptr - buf);
    // Overwrites the placeholder; the returned pointer is not needed. A request holding only a
    // change request totals 28 bytes, so 8 is stored here.
    stunEncode16(lengthp, static_cast<uint16_t>(total - STUN_HEADER_SIZE));
    return total;
}

void stunBuildBindRequest(StunMsg *msg, const StunAtrString *username, bool changePort, bool changeIp, uint32_t id) {
    assert(msg != nullptr);
    if (msg == nullptr) return;
    // Clears all the has flags, so the encoder writes only the attributes that are set below.
    std::memset(msg, 0, sizeof *msg);
    msg->msgHdr.msgType = STUN_BIND_REQUEST;
    // Each draw fills four id bytes, low byte first. The order carries no meaning, since an answer
    // is matched by comparing the id bytes as they stand.
    for (int i = 0; i < 16; i += 4) {
        const uint32_t r = stunRand();
        msg->msgHdr.id[i + 0] = static_cast<uint8_t>(r);
        msg->msgHdr.id[i + 1] = static_cast<uint8_t>(r >> 8);
        msg->msgHdr.id[i + 2] = static_cast<uint8_t>(r >> 16);
        msg->msgHdr.id[i + 3] = static_cast<uint8_t>(r >> 24);
    }
    // The first byte carries the test number, which stunDetectNatType reads from the answer to see
    // which test it belongs to. Only the low 8 bits survive, and an id of 0 leaves the byte
    // random.
    if (id != 0) msg->msgHdr.id[0] = static_cast<uint8_t>(id);

    // The attribute is present in every request built here, with a value of zero when neither
    // change is wanted.
    msg->hasChangeRequest = true;
    msg->changeRequest = (changeIp ? STUN_CHANGE_IP : 0u) | (changePort ? STUN_CHANGE_PORT : 0u);

    if (username != nullptr && username->sizeValue > 0) {
        msg->hasUsername = true;
        msg->username = *username;
    }
}

// Seeds on the first call and joins two 15-bit draws, all under the lock. Bits 15 and 31 of the
// result are always zero, so the largest value is 0x7FFF7FFF and the range is not the full 32
// bits.
uint32_t stunRand(void) {
    std::lock_guard<std::mutex> lock(g_rand_mutex);
    if (!g_rand_seeded) {
        // The time in seconds alone would give two processes started in the
        // same second the same ports and transaction ids; the pid tells them apart.
        std::seed_seq seed{static_cast<uint32_t>(std::time(nullptr)), static_cast<uint32_t>(::getpid())};
        g_rand_gen.seed(seed);
        g_rand_seeded = true;
    }
    // Separate statements fix the order of the two draws; within a single expression the compiler
    // could choose either order. With hi 1 and lo 2 the result is 65538.
    const uint32_t hi = draw15();
    const uint32_t lo = draw15();
    return (hi << 16) + lo;
}

void stunComputeHmac(char *hmac, const char *input, uint32_t length, const char *key, uint32_t keySize) {
    // No integrity is computed or checked anywhere; peers get a fixed marker.
    std::memcpy(hmac, "hmac-not-implemented", STUN_INTEGRITY_SIZE);
}

// Writes two digits per byte and a terminating zero, so out needs 2 * count + 1 bytes. The byte
// 0xA7 becomes "a7", high half first, and a count of zero yields an empty string.
void stunToHex(const uint8_t *data, uint32_t count, char *out) {
    static const char kDigits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    out[2 * count] = '\0';
}
