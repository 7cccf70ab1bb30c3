// STUN codec against annotated byte vectors. Every datagram is decoded from
// a heap copy of exactly its size, so a read past the end fails under ASan.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zep/util/zep_nat_stun.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Transaction id used by the vectors: first octet 2 (a test number), then 0xa1..0xaf.
const Bytes kId = {0x02, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A header of type 0x0101 whose length field counts the given attributes.
Bytes response(const Bytes &attrs) {
    const auto n = static_cast<uint16_t>(attrs.size());
    return cat({{0x01, 0x01, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, kId, attrs});
}

// Attribute header plus `len` value bytes of `fill`.
Bytes attr(uint16_t type, uint16_t len, uint8_t fill = 0x41) {
    Bytes b = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 8),
               static_cast<uint8_t>(len)};
    b.insert(b.end(), len, fill);
    return b;
}

struct Parsed {
    bool ok;
    StunMsg msg;
    std::string out;
};

Parsed parse(const Bytes &b, bool verbose = false) {
    Parsed p;
    std::memset(&p.msg, 0, sizeof p.msg);
    std::unique_ptr<char[]> buf(new char[b.size() ? b.size() : 1]);
    if (!b.empty()) std::memcpy(buf.get(), b.data(), b.size());
    testing::internal::CaptureStdout();
    p.ok = stunParseMessage(buf.get(), static_cast<uint32_t>(b.size()), &p.msg, verbose);
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

bool isZero(const StunMsg &m) {
    StunMsg z;
    std::memset(&z, 0, sizeof z);
    return std::memcmp(&m, &z, sizeof m) == 0;
}

Bytes encode(const StunMsg &m, const StunAtrString *password = nullptr, std::string *trace = nullptr) {
    StunAtrString none;
    std::memset(&none, 0, sizeof none);
    char buf[2048];
    if (trace) testing::internal::CaptureStdout();
    const uint32_t n = stunEncodeMessage(&m, buf, sizeof buf, password ? password : &none, trace != nullptr);
    if (trace) *trace = testing::internal::GetCapturedStdout();
    return Bytes(buf, buf + n);
}

// One attribute of every kind the codec knows, plus an optional unknown one.
const Bytes kEveryAttr = cat({
    {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0d, 0x96, 0xc0, 0xa8, 0x01, 0x02}, // MappedAddress 192.168.1.2:3478
    {0x00, 0x02, 0x00, 0x08, 0x00, 0x01, 0x00, 0x50, 0x0a, 0x00, 0x00, 0x01}, // ResponseAddress 10.0.0.1:80
    {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06},                         // ChangeRequest ip|port
    {0x00, 0x04, 0x00, 0x08, 0x07, 0x01, 0x0d, 0x96, 0x7f, 0x00, 0x00, 0x01}, // SourceAddress, reserved byte 7
    {0x00, 0x05, 0x00, 0x08, 0x00, 0x01, 0x0d, 0x97, 0x7f, 0x00, 0x00, 0x02}, // ChangedAddress 127.0.0.2:3479
    {0x00, 0x06, 0x00, 0x04, 'u', 's', 'e', 'r'},                             // Username "user"
    {0x00, 0x07, 0x00, 0x04, 's', 'e', 'c', 'r'},                             // Password "secr"
    attr(0x0008, 20, 0x5a),                                                   // MessageIntegrity
    {0x00, 0x09, 0x00, 0x07, 0x00, 0x00, 0x04, 0x14, 'B', 'a', 'd'},          // ErrorCode 4 20 "Bad", odd length
    {0x00, 0x0a, 0x00, 0x04, 0x00, 0x20, 0x80, 0x28},                         // UnknownAttribute 0x0020 0x8028
    {0x00, 0x0b, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04}, // ReflectedFrom 1.2.3.4:1
    {0x00, 0x21, 0x00, 0x02, 0xff, 0xff},                                     // xorOnly, value skipped
    {0x80, 0x28, 0x00, 0x04, 0xde, 0xad, 0xbe, 0xef},                         // unknown optional: skipped
    {0x80, 0x20, 0x00, 0x08, 0x00, 0x01, 0x12, 0x34, 0x01, 0x01, 0x01, 0x01}, // XorMappedAddress 1.1.1.1:4660
    {0x80, 0x22, 0x00, 0x08, 'z', 'e', 'p', '-', 's', 't', 'u', 'n'},         // ServerName "zep-stun"
    {0x80, 0x50, 0x00, 0x08, 0x00, 0x01, 0x00, 0x07, 0x08, 0x08, 0x04, 0x04}, // SecondaryAddress 8.8.4.4:7
});

TEST(StunParse, HeaderOnlyAndShortDatagrams) {
    // 20 bytes, length 0: a message of its header alone.
    Parsed p = parse(response({}));
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.msg.msgHdr.msgType, 0x0101);
    EXPECT_EQ(0, std::memcmp(p.msg.msgHdr.id, kId.data(), 16));

    // 19 bytes: refused before anything is stored.
    Bytes shortMsg = response({});
    shortMsg.pop_back();
    p = parse(shortMsg);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.out, "Bad message");
    EXPECT_TRUE(isZero(p.msg));
    EXPECT_FALSE(parse({}).ok);

    // 30 bytes whose header claims 8: the header is kept, the rest refused.
    Bytes mismatch = cat({{0x00, 0x01, 0x00, 0x08}, kId, Bytes(10, 0)});
    p = parse(mismatch);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.out, "Message header length doesn't match message size:8 - 30\n");
    EXPECT_EQ(p.msg.msgHdr.msgType, 0x0001);
    EXPECT_EQ(p.msg.msgHdr.msgLength, 8);
    EXPECT_EQ(0, std::memcmp(p.msg.msgHdr.id, kId.data(), 16));
}

TEST(StunParse, EveryAttributeWithVerboseTraces) {
    Parsed p = parse(response(kEveryAttr), true);
    ASSERT_TRUE(p.ok) << p.out;
    const std::string expected = "Received stun message: " + std::to_string(20 + kEveryAttr.size()) +
                                 " bytes\n"
                                 "MappedAddress = 192.168.1.2:3478\n"
                                 "ResponseAddress = 10.0.0.1:80\n"
                                 "ChangeRequest = 6\n"
                                 "SourceAddress =  127.0.0.1:3478\n"
                                 "ChangedAddress =  127.0.0.2:3479\n"
                                 "Username = user\n"
                                 "ErrorCode = 4 20 Bad\n"
                                 "xorOnly = true"
                                 "Unknown attribute: 32808\n"
                                 "XorMappedAddress = 1.1.1.1:4660\n"
                                 "ServerName = zep-stun"
                                 "SecondaryAddress = 8.8.4.4:7\n";
    EXPECT_EQ(p.out, expected);

    const StunMsg &m = p.msg;
    EXPECT_TRUE(m.hasMappedAddress);
    EXPECT_EQ(m.mappedAddress.family, 1);
    EXPECT_EQ(m.mappedAddress.ipv4.port, 3478);
    EXPECT_EQ(m.mappedAddress.ipv4.addr, 0xC0A80102u);
    EXPECT_EQ(m.responseAddress.ipv4.addr, 0x0A000001u);
    EXPECT_TRUE(m.hasChangeRequest);
    EXPECT_EQ(m.changeRequest, 6u);
    EXPECT_EQ(m.sourceAddress.pad, 7);
    EXPECT_EQ(m.changedAddress.ipv4.port, 3479);
    EXPECT_STREQ(m.username.value, "user");
    EXPECT_EQ(m.username.sizeValue, 4);
    EXPECT_TRUE(m.hasPassword);
    EXPECT_STREQ(m.password.value, "secr");
    EXPECT_TRUE(m.hasMessageIntegrity);
    EXPECT_EQ(m.messageIntegrity.hash[19], 0x5a);
    EXPECT_EQ(m.errorCode.errorClass, 4);
    EXPECT_EQ(m.errorCode.number, 20);
    EXPECT_EQ(m.errorCode.sizeReason, 3);
    EXPECT_STREQ(m.errorCode.reason, "Bad");
    ASSERT_EQ(m.unknownAttributes.numAttributes, 2);
    EXPECT_EQ(m.unknownAttributes.attrType[0], 0x0020);
    EXPECT_EQ(m.unknownAttributes.attrType[1], 0x8028);
    EXPECT_TRUE(m.hasReflectedFrom);
    EXPECT_EQ(m.reflectedFrom.ipv4.addr, 0x01020304u);
    EXPECT_TRUE(m.xorOnly);
    EXPECT_EQ(m.xorMappedAddress.ipv4.port, 0x1234); // taken as received
    EXPECT_STREQ(m.serverName.value, "zep-stun");
    EXPECT_EQ(m.secondaryAddress.ipv4.addr, 0x08080404u);

    // Without verbose nothing at all is printed for a good message.
    EXPECT_EQ(parse(response(kEveryAttr)).out, "");
}

TEST(StunParse, ValueEdgesThatDecode) {
    // Username of 252 bytes: NUL right after the last byte.
    Parsed p = parse(response(attr(0x0006, 252, 'x')));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.msg.username.sizeValue, 252);
    EXPECT_EQ(std::strlen(p.msg.username.value), 252u);

    // ErrorCode of length 4: empty reason.
    p = parse(response({0x00, 0x09, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00}));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.msg.errorCode.errorClass, 3);
    EXPECT_EQ(p.msg.errorCode.sizeReason, 0);
    EXPECT_STREQ(p.msg.errorCode.reason, "");

    // ErrorCode of length 259: the longest reason, 255 bytes.
    p = parse(response(attr(0x0009, 259, 'r')));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.msg.errorCode.sizeReason, 255);
    EXPECT_EQ(std::strlen(p.msg.errorCode.reason), 255u);

    // UnknownAttribute of length 8 and 16: four and eight types.
    p = parse(response({0x00, 0x0a, 0x00, 0x08, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x80, 0x04}));
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.msg.unknownAttributes.numAttributes, 4);
    EXPECT_EQ(p.msg.unknownAttributes.attrType[3], 0x8004);
    p = parse(response(attr(0x000a, 16, 0x01)));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.msg.unknownAttributes.numAttributes, 8);

    // An unknown optional attribute is skipped and decoding goes on.
    p = parse(response(cat({attr(0x8028, 4), {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0d, 0x96, 0x7f, 0, 0, 1}})));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.msg.mappedAddress.ipv4.port, 3478);

    // A later occurrence of a type overwrites the earlier one.
    p = parse(response({0x00, 0x03, 0x00, 0x04, 0, 0, 0, 4, 0x00, 0x03, 0x00, 0x04, 0, 0, 0, 2}));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.msg.changeRequest, 2u);
}

struct Refusal {
    const char *what;
    Bytes attrs;
    std::string printed;
};

TEST(StunParse, RefusalsPrintTheirTexts) {
    const Bytes shortAddr = {0x00, 0x01, 0x0d, 0x96, 0x7f, 0x00}; // 6 bytes
    auto addr6 = [&](uint8_t t) { return cat({{0x00, t, 0x00, 0x06}, shortAddr}); };
    const std::vector<Refusal> rows = {
        {"mapped, length 6", addr6(0x01),
         "hdrLen wrong for Address"
         "problem parsing MappedAddress\n"},
        {"mapped, IPv6",
         {0x00, 0x01, 0x00, 0x08, 0x00, 0x02, 0x0d, 0x96, 0, 0, 0, 1},
         "ipv6 not supported"
         "problem parsing MappedAddress\n"},
        {"mapped, family 9",
         {0x00, 0x01, 0x00, 0x08, 0x00, 0x09, 0x0d, 0x96, 0, 0, 0, 1},
         "bad address family: 9\n"
         "problem parsing MappedAddress\n"},
        {"response", addr6(0x02),
         "hdrLen wrong for Address"
         "problem parsing ResponseAddress\n"},
        {"source", addr6(0x04),
         "hdrLen wrong for Address"
         "problem parsing SourceAddress\n"},
        {"changed", addr6(0x05),
         "hdrLen wrong for Address"
         "problem parsing ChangedAddress\n"},
        {"reflected", addr6(0x0b),
         "hdrLen wrong for Address"
         "problem parsing ReflectedFrom"},
        {"xor mapped", cat({{0x80, 0x20, 0x00, 0x06}, shortAddr}),
         "hdrLen wrong for Address"
         "problem parsing XorMappedAddress"},
        {"secondary", cat({{0x80, 0x50, 0x00, 0x06}, shortAddr}),
         "hdrLen wrong for Address"
         "problem parsing secondaryAddress"},
        {"change request, length 2",
         {0x00, 0x03, 0x00, 0x02, 0, 4},
         "Incorrect size for ChangeRequest"
         "problem parsing ChangeRequest\n"},
        {"username, 256", attr(0x0006, 256),
         "String is too large"
         "problem parsing Username\n"},
        {"username, 6", attr(0x0006, 6),
         "Bad length string 6\n"
         "problem parsing Username\n"},
        {"password, 6", attr(0x0007, 6),
         "Bad length string 6\n"
         "problem parsing Password"},
        {"server name, 6", attr(0x8022, 6),
         "Bad length string 6\n"
         "problem parsing ServerName"},
        {"integrity, 16", attr(0x0008, 16),
         "MessageIntegrity must be 20 bytes"
         "problem parsing MessageIntegrity"},
        {"error, 260", attr(0x0009, 260),
         "head on Error too large"
         "problem parsing ErrorCode"},
        {"error, 3", attr(0x0009, 3), "problem parsing ErrorCode"},
        {"unknown list, 6", attr(0x000a, 6), "problem parsing UnknownAttribute"},
        {"unknown list, 20", attr(0x000a, 20), "problem parsing UnknownAttribute"},
        {"mandatory 0x0020", attr(0x0020, 4), ""},
        {"mandatory 0x0000", attr(0x0000, 0), ""},
        {"mandatory 0x7fff", attr(0x7fff, 4), ""},
        {"value past the end",
         {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0d, 0x96},
         "claims attribute is larger than size of message (attribute type= 1\n"},
        {"length 0xffff",
         {0x80, 0x22, 0xff, 0xff, 0x00, 0x00},
         "claims attribute is larger than size of message (attribute type= 32802\n"},
    };
    for (const auto &r : rows) {
        const Parsed p = parse(response(r.attrs));
        EXPECT_FALSE(p.ok) << r.what;
        EXPECT_EQ(p.out, r.printed) << r.what;
    }

    // A remainder too short for an attribute header refuses the message too.
    EXPECT_FALSE(parse(response({0x00, 0x01})).ok);
    EXPECT_FALSE(parse(response(cat({attr(0x8028, 0), {0x80}}))).ok);
}

TEST(StunParse, UnknownMandatoryIsNamedOnlyWhenVerbose) {
    const Parsed p = parse(response(attr(0x0020, 4)), true);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.out, "Received stun message: 28 bytes\nUnknown attribute: 32\n");
}

TEST(StunParse, WhatDecodedBeforeAFailureStays) {
    const Parsed p = parse(response({
        0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0d, 0x96, 0x7f, 0x00, 0x00, 0x01, // MappedAddress 127.0.0.1:3478
        0x00, 0x05, 0x00, 0x08, 0x00, 0x02, 0x0d, 0x97, 0x7f, 0x00, 0x00, 0x02, // ChangedAddress, IPv6 family
    }));
    EXPECT_FALSE(p.ok);
    EXPECT_TRUE(p.msg.hasMappedAddress);
    EXPECT_EQ(p.msg.mappedAddress.ipv4.addr, 0x7F000001u);
    EXPECT_TRUE(p.msg.hasChangedAddress); // the flag is set before the value is checked
    EXPECT_EQ(p.msg.changedAddress.family, 2);
}

TEST(StunEncode, BindRequestOfTheNatTest) {
    StunAtrString none;
    std::memset(&none, 0, sizeof none);
    StunMsg req;
    stunBuildBindRequest(&req, &none, false, true, 2);
    const Bytes b = encode(req);
    ASSERT_EQ(b.size(), 28u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x08})); // Binding Request, length 8
    EXPECT_EQ(b[4], 0x02);                                                       // id octet 0: test number
    EXPECT_EQ(0, std::memcmp(b.data() + 4, req.msgHdr.id, 16));
    EXPECT_EQ(Bytes(b.begin() + 20, b.end()), (Bytes{0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04}));

    // Flags: 4 change IP, 2 change port, or-ed; a user name rides along.
    StunAtrString user;
    std::memset(&user, 0, sizeof user);
    std::memcpy(user.value, "abcdefgh", 8);
    user.sizeValue = 8;
    stunBuildBindRequest(&req, &user, true, true, 0);
    EXPECT_EQ(req.changeRequest, 6u);
    const Bytes u = encode(req);
    ASSERT_EQ(u.size(), 40u);
    EXPECT_EQ(Bytes(u.begin() + 28, u.begin() + 32), (Bytes{0x00, 0x06, 0x00, 0x08}));

    // Ids come from the random source: two requests differ.
    StunMsg a, c;
    stunBuildBindRequest(&a, &none, false, false, 1);
    stunBuildBindRequest(&c, &none, false, false, 1);
    EXPECT_EQ(a.msgHdr.id[0], 1);
    EXPECT_NE(0, std::memcmp(a.msgHdr.id, c.msgHdr.id, 16));
}

TEST(StunEncode, PasswordAppendsThePlaceholderIntegrityLast) {
    StunAtrString none, pw;
    std::memset(&none, 0, sizeof none);
    std::memset(&pw, 0, sizeof pw);
    std::memcpy(pw.value, "pass", 4);
    pw.sizeValue = 4;
    StunMsg req;
    stunBuildBindRequest(&req, &none, true, false, 3);
    std::string trace;
    const Bytes b = encode(req, &pw, &trace);
    ASSERT_EQ(b.size(), 52u);
    EXPECT_EQ(Bytes(b.begin() + 2, b.begin() + 4), (Bytes{0x00, 0x20})); // header length 32
    const Bytes tail = cat({{0x00, 0x08, 0x00, 0x14}, Bytes{'h', 'm', 'a', 'c', '-', 'n', 'o', 't', '-', 'i',
                                                            'm', 'p', 'l', 'e', 'm', 'e', 'n', 't', 'e', 'd'}});
    EXPECT_EQ(Bytes(b.end() - 24, b.end()), tail);
    EXPECT_EQ(trace.find("pass"), std::string::npos); // a password is never printed
}

TEST(StunEncode, RoundTripWithExactBytesAndTraces) {
    const Parsed p = parse(response(kEveryAttr));
    ASSERT_TRUE(p.ok);
    StunMsg m = p.msg;
    m.mappedAddress.family = 0; // the writer always writes 1
    std::string trace;
    const Bytes b = encode(m, nullptr, &trace);

    const Bytes expected = response({
        0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0d, 0x96, 0xc0, 0xa8, 0x01, 0x02, // MappedAddress
        0x00, 0x02, 0x00, 0x08, 0x00, 0x01, 0x00, 0x50, 0x0a, 0x00, 0x00, 0x01, // ResponseAddress
        0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06,                         // ChangeRequest
        0x00, 0x04, 0x00, 0x08, 0x07, 0x01, 0x0d, 0x96, 0x7f, 0x00, 0x00, 0x01, // SourceAddress (reserved 7 kept)
        0x00, 0x05, 0x00, 0x08, 0x00, 0x01, 0x0d, 0x97, 0x7f, 0x00, 0x00, 0x02, // ChangedAddress
        0x00, 0x06, 0x00, 0x04, 'u',  's',  'e',  'r',                          // Username
        0x00, 0x07, 0x00, 0x04, 's',  'e',  'c',  'r',                          // Password
        0x00, 0x09, 0x00, 0x07, 0x00, 0x00, 0x04, 0x14, 'B',  'a',  'd',        // ErrorCode, no padding
        0x00, 0x0a, 0x00, 0x04, 0x00, 0x20, 0x80, 0x28,                         // UnknownAttribute
        0x00, 0x0b, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04, // ReflectedFrom
        0x80, 0x20, 0x00, 0x08, 0x00, 0x01, 0x12, 0x34, 0x01, 0x01, 0x01, 0x01, // XorMappedAddress
        0x00, 0x21, 0x00, 0x00,                                                 // xorOnly, after XorMapped
        0x80, 0x22, 0x00, 0x08, 'z',  'e',  'p',  '-',  's',  't',  'u',  'n',  // ServerName
        0x80, 0x50, 0x00, 0x08, 0x00, 0x01, 0x00, 0x07, 0x08, 0x08, 0x04, 0x04, // SecondaryAddress
    });                                                                         // (no MessageIntegrity)
    EXPECT_EQ(b, expected);

    EXPECT_EQ(trace,
              "Encoding stun message: \n"
              "Encoding MappedAddress = 192.168.1.2:3478\n"
              "Encoding ResponseAddress = 10.0.0.1:80\n"
              "Encoding ChangedRequest =  6\n"
              "Encoding SourceAddress =  127.0.0.1:3478\n"
              "Encoding ChangedAddress =  127.0.0.2:3479\n"
              "Encoding Username: user\n"
              "Encoding ErrorCode: class= 4 number=20 reason Bad\n"
              "Encoding UnknownAttribute: ???"
              "Encoding ReflectedFrom:1.2.3.4:1\n"
              "Encoding XorMappedAddress: 1.1.1.1:4660\n"
              "Encoding xorOnly: "
              "Encoding ServerName: zep-stun\n"
              "Encoding SecondaryAddress: 8.8.4.4:7\n");

    // Decoding the encoding gives the same message back, integrity aside.
    const Parsed q = parse(b);
    ASSERT_TRUE(q.ok) << q.out;
    EXPECT_EQ(encode(q.msg), b);
    EXPECT_FALSE(q.msg.hasMessageIntegrity);
    EXPECT_EQ(q.msg.mappedAddress.family, 1);
}

TEST(StunEncode, OddUnknownListIsWrittenExactlyAndRefusedOnDecoding) {
    StunMsg m;
    std::memset(&m, 0, sizeof m);
    m.msgHdr.msgType = 0x0111;
    m.hasUnknownAttributes = true;
    m.unknownAttributes.numAttributes = 3;
    m.unknownAttributes.attrType[0] = 0x0020;
    m.unknownAttributes.attrType[1] = 0x0030;
    m.unknownAttributes.attrType[2] = 0x0040;
    const Bytes b = encode(m);
    ASSERT_EQ(b.size(), 30u);
    EXPECT_EQ(Bytes(b.begin() + 20, b.end()), (Bytes{0x00, 0x0a, 0x00, 0x06, 0x00, 0x20, 0x00, 0x30, 0x00, 0x40}));
    EXPECT_FALSE(parse(b).ok);
}

TEST(StunHelpers, HexHmacAndRandom) {
    const uint8_t in[] = {0x00, 0x9f, 0xa0, 0xff};
    char hex[9];
    stunToHex(in, 4, hex);
    EXPECT_STREQ(hex, "009fa0ff");

    char h[STUN_INTEGRITY_SIZE];
    stunComputeHmac(h, "x", 1, "k", 1);
    EXPECT_EQ(std::string(h, sizeof h), "hmac-not-implemented");

    // Each half of a value is one 15-bit draw.
    std::set<uint32_t> seen;
    for (int i = 0; i < 200; ++i) {
        const uint32_t r = stunRand();
        EXPECT_LE(r >> 16, 0x7FFFu);
        EXPECT_LE(r & 0xFFFFu, 0x7FFFu);
        seen.insert(r);
    }
    EXPECT_GT(seen.size(), 190u);
}

} // namespace
