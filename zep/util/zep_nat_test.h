/*
 * NAT-type test: Binding Requests from two adjacent local UDP ports to a STUN
 * server of the classic kind, some asking it to answer from its other IP
 * address or port, one to the server's other address and one to the host's
 * own public address; the NAT is classified by which answers arrive and what
 * they report. Runs on the caller's thread, keeps nothing between runs and
 * prints its diagnostics on standard output.
 */
#pragma once

#include <stdint.h>

#include "zep/util/zep_nat_stun.h"
#include "zep/util/zep_nat_udp.h"

/* The NAT class the device reports at login. */
typedef int32_t zep_nat_class_t;
#define ZEP_NAT_BLOCKED_OR_NOSERVER (-1)
#define ZEP_NAT_FC 0
#define ZEP_NAT_IR 1
#define ZEP_NAT_PR 2
#define ZEP_NAT_SYM 3

/* The detailed result of one run. */
typedef int32_t StunNatResult;
#define STUN_NAT_BAD_SERVER (-1)
#define STUN_NAT_FAILURE 2
#define STUN_NAT_OPEN 3
#define STUN_NAT_BLOCKED 4
#define STUN_NAT_FULL_CONE 5
#define STUN_NAT_RESTRICTED 6
#define STUN_NAT_PORT_RESTRICTED 7
#define STUN_NAT_SYMMETRIC 8
#define STUN_NAT_FIREWALL 9

#define STUN_DEFAULT_PORT 3478
#define STUN_NAT_CYCLE_MS 150
#define STUN_NAT_SILENT_CYCLES 5
/* Upper bound of a whole run. Time-outs alone end the cycles, so datagrams
 * arriving faster than one cycle would otherwise keep a run going for ever;
 * a run against a server that answers keeps well inside this. */
#define STUN_NAT_RUN_LIMIT_MS 5000

/* Marker files that switch the trigger to the built-in STUN host. */
#define ZEP_NAT_MARKER_TMP "/tmp/VIDIR.nat.test.on"
#define ZEP_NAT_MARKER_CWD "./VIDIR.nat.test.on"

/* The built-in STUN host (a build setting). */
extern const char g_zep_stun_default_host[32];

/* Test numbers carried in the first transaction-id octet. */
enum {
    STUN_TEST_I = 1,
    STUN_TEST_II = 2,       /* change IP, from the second port */
    STUN_TEST_III = 3,      /* change port, from the second port */
    STUN_TEST_IV = 4,       /* change IP (the run does not use it) */
    STUN_TEST_V = 5,        /* no change (the run does not use it) */
    STUN_TEST_I2 = 10,      /* to the server's other address */
    STUN_TEST_HAIRPIN = 11, /* to the host's own public address */
};

/* What the device calls before it logs in. The second argument is ignored.
 * A null host gives -1; an empty host or an existing marker file selects the
 * built-in host. */
zep_nat_class_t link_nat_test(const char *stun_host, uint32_t unused);

/* The host text the trigger runs against: the built-in host when either
 * marker file exists (checked in that order) or stun_host is empty, else
 * stun_host. NULL for a null stun_host. */
const char *link_nat_test_host(const char *stun_host, const char *tmpMarker, const char *cwdMarker);

/* One complete run against "host[:port]". */
zep_nat_class_t stunGetNatType(const char *host);

/* The class a result stands for. */
zep_nat_class_t stunNatClass(StunNatResult result);

/* "FC", "IR", "PR", "SYM", or "BLOCKED_OR_NOSERVER" for anything else. */
const char *stunNatTypeName(zep_nat_class_t nat);

/* "host[:port]" with the default port 3478; on failure the port is 65535. */
bool stunParseServerAddr(const char *name, StunAddr *addr);
bool stunResolveHostPort(const char *text, uint32_t *addr, uint16_t *port, uint16_t defaultPort);

/* The run itself. port 0 picks a random local port P (P and P + 1 are used);
 * sAddr, when given, is the local interface on entry and the mapped address of
 * test I on return. */
StunNatResult stunDetectNatType(const StunAddr *dest, bool verbose, bool *preservePort, bool *hairpin, int port,
                                StunAddr *sAddr);

/* Sends one test's request from fd to dest and writes its transaction id to
 * idOut (16 octets). False, with nothing sent, for an unknown test number. */
bool stunSendTest(StunSocket fd, const StunAddr *dest, const StunAtrString *username, const StunAtrString *password,
                  int testNum, bool verbose, uint8_t *idOut);

/* 16384..32767. */
int stunRandomPort(void);
