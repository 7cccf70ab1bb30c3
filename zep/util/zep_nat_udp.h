/*
 * UDP helpers of the NAT-type test. They keep no state and never use the
 * library's log: diagnostics go to standard output and, through perror, to
 * standard error. Addresses and ports are in host order at this interface.
 */
#pragma once

#include <stdint.h>

/* The platform's socket handle; STUN_INVALID_SOCKET marks failure. */
typedef int StunSocket;
#define STUN_INVALID_SOCKET (-1)

/* A UDP socket bound to port on interfaceIp (0, or 0x0100007F, = any). */
StunSocket udpOpenPort(uint16_t port, uint32_t interfaceIp, uint8_t verbose);

/* Receives one datagram: *len is the buffer size on entry and the received
 * length (or the error value) on return. True for a datagram of one byte or
 * more, with its sender in *srcIp and *srcPort. */
bool udpGetMessage(StunSocket fd, char *buf, int32_t *len, uint32_t *srcIp, uint16_t *srcPort, uint8_t verbose);

/* Sends one datagram to dstIp:dstPort, or on a connected socket when both are
 * 0. True when the whole datagram went out. */
bool udpSendMessage(StunSocket fd, const char *buf, int32_t l, uint32_t dstIp, uint16_t dstPort, uint8_t verbose);

/* True when the socket layer can be used (nothing to start here). */
bool udpInitNetwork(void);
