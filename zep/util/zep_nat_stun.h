/*
 * STUN message codec of the NAT-type test, in the classic form: a 20-byte
 * header with a 16-octet transaction id and no magic cookie, then attributes
 * written back to back without padding.
 *
 * The codec does not use the library's log: problems go to standard output,
 * and every operation takes a verbose flag that adds trace lines. The only
 * state is the seeding of the random source.
 */
#pragma once

#include <stdint.h>

#define STUN_MAX_STRING 256
#define STUN_MAX_UNKNOWN_ATTRIBUTES 8
#define STUN_HEADER_SIZE 20
#define STUN_INTEGRITY_SIZE 20

/* Message types this system builds or expects. */
#define STUN_BIND_REQUEST 0x0001
#define STUN_BIND_RESPONSE 0x0101
#define STUN_BIND_ERROR_RESPONSE 0x0111

/* Attribute types. */
#define STUN_ATTR_MAPPED_ADDRESS 0x0001
#define STUN_ATTR_RESPONSE_ADDRESS 0x0002
#define STUN_ATTR_CHANGE_REQUEST 0x0003
#define STUN_ATTR_SOURCE_ADDRESS 0x0004
#define STUN_ATTR_CHANGED_ADDRESS 0x0005
#define STUN_ATTR_USERNAME 0x0006
#define STUN_ATTR_PASSWORD 0x0007
#define STUN_ATTR_MESSAGE_INTEGRITY 0x0008
#define STUN_ATTR_ERROR_CODE 0x0009
#define STUN_ATTR_UNKNOWN_ATTRIBUTE 0x000A
#define STUN_ATTR_REFLECTED_FROM 0x000B
#define STUN_ATTR_XOR_ONLY 0x0021
#define STUN_ATTR_XOR_MAPPED_ADDRESS 0x8020
#define STUN_ATTR_SERVER_NAME 0x8022
#define STUN_ATTR_SECONDARY_ADDRESS 0x8050

/* ChangeRequest flags. */
#define STUN_CHANGE_IP 4u
#define STUN_CHANGE_PORT 2u

/* An IPv4 endpoint in host order; 0 in either field means "not known". */
typedef struct {
    uint16_t port;
    uint32_t addr;
} StunAddr;

typedef struct {
    uint8_t pad;    /* reserved byte as received */
    uint8_t family; /* 1 = IPv4 */
    StunAddr ipv4;
} StunAtrAddress;

typedef struct {
    char value[STUN_MAX_STRING]; /* NUL-terminated after decoding */
    uint16_t sizeValue;          /* a multiple of 4, at most 256 */
} StunAtrString;

typedef struct {
    uint16_t pad;
    uint8_t errorClass;
    uint8_t number;
    char reason[STUN_MAX_STRING]; /* NUL-terminated after decoding */
    uint16_t sizeReason;
} StunAtrError;

typedef struct {
    uint16_t attrType[STUN_MAX_UNKNOWN_ATTRIBUTES];
    uint16_t numAttributes;
} StunAtrUnknown;

typedef struct {
    uint8_t hash[STUN_INTEGRITY_SIZE];
} StunAtrIntegrity;

typedef struct {
    uint16_t msgType;   /* host order once decoded */
    uint16_t msgLength; /* host order once decoded: bytes after the header */
    uint8_t id[16];     /* wire order */
} StunMsgHdr;

/* A zeroed record is the empty message. */
typedef struct {
    StunMsgHdr msgHdr;

    bool hasMappedAddress;
    StunAtrAddress mappedAddress;
    bool hasResponseAddress;
    StunAtrAddress responseAddress;
    bool hasChangeRequest;
    uint32_t changeRequest;
    bool hasSourceAddress;
    StunAtrAddress sourceAddress;
    bool hasChangedAddress;
    StunAtrAddress changedAddress;
    bool hasUsername;
    StunAtrString username;
    bool hasPassword;
    StunAtrString password;
    bool hasMessageIntegrity;
    StunAtrIntegrity messageIntegrity;
    bool hasErrorCode;
    StunAtrError errorCode;
    bool hasUnknownAttributes;
    StunAtrUnknown unknownAttributes;
    bool hasReflectedFrom;
    StunAtrAddress reflectedFrom;
    bool hasXorMappedAddress;
    StunAtrAddress xorMappedAddress;
    bool xorOnly;
    bool hasServerName;
    StunAtrString serverName;
    bool hasSecondaryAddress;
    StunAtrAddress secondaryAddress;
} StunMsg;

/* Decodes one datagram into msg (which the caller zeroes first). What was
 * decoded before a failure stays in msg. Never reads past buf + bufLen. */
bool stunParseMessage(const char *buf, uint32_t bufLen, StunMsg *msg, bool verbose);

/* Writes msg (and, when password->sizeValue > 0, a MessageIntegrity last) and
 * returns the total length. bufLen must be at least 20; beyond that the caller
 * gives room for every attribute msg holds (2048 bytes always suffice).
 * Returns 0 for a buffer below 20 bytes. */
uint32_t stunEncodeMessage(const StunMsg *msg, char *buf, uint32_t bufLen, const StunAtrString *password, bool verbose);

/* A Binding Request with a ChangeRequest attribute; a non-zero id goes into
 * the first transaction-id octet. */
void stunBuildBindRequest(StunMsg *msg, const StunAtrString *username, bool changePort, bool changeIp, uint32_t id);

/* Random source for transaction ids and local ports. */
uint32_t stunRand(void);

/* Integrity placeholder: fills hmac with "hmac-not-implemented". */
void stunComputeHmac(char *hmac, const char *input, uint32_t length, const char *key, uint32_t keySize);

/* 2 * count lowercase hex digits and a NUL. */
void stunToHex(const uint8_t *data, uint32_t count, char *out);

/* Value decoders: (value bytes, value length, record). */
bool stunParseAtrAddress(const char *body, uint32_t hdrLen, StunAtrAddress *result);
bool stunParseAtrChangeRequest(const char *body, uint32_t hdrLen, uint32_t *result);
bool stunParseAtrError(const char *body, uint32_t hdrLen, StunAtrError *result);
bool stunParseAtrUnknown(const char *body, uint32_t hdrLen, StunAtrUnknown *result);
bool stunParseAtrString(const char *body, uint32_t hdrLen, StunAtrString *result);
bool stunParseAtrIntegrity(const char *body, uint32_t hdrLen, StunAtrIntegrity *result);

/* Writers: each returns the position after what it wrote. */
char *stunEncode16(char *buf, uint16_t data);
char *stunEncode32(char *buf, uint32_t data);
char *stunEncodeBytes(char *buf, const char *data, uint32_t length);
char *stunEncodeAtrAddress(char *ptr, uint16_t type, const StunAtrAddress *atr);
char *stunEncodeAtrChangeRequest(char *ptr, uint32_t flags);
char *stunEncodeAtrError(char *ptr, const StunAtrError *atr);
char *stunEncodeAtrUnknown(char *ptr, const StunAtrUnknown *atr);
char *stunEncodeXorOnly(char *ptr);
char *stunEncodeAtrString(char *ptr, uint16_t type, const StunAtrString *atr);
char *stunEncodeAtrIntegrity(char *ptr, const StunAtrIntegrity *atr);
