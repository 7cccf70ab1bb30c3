/*
 * Address text and the network start/stop hooks.
 * Addresses are given in network byte order: 4 bytes for family 2 (IPv4),
 * 16 bytes for family 23 (IPv6).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Family 2: dotted quad cut to size - 1 characters, returns dst.
 * Family 23: zep_inet_ntop6 (NULL and errno ENOSPC when it does not fit).
 * Other families: dst unchanged. */
char *zep_inet_ntop(int32_t family, const void *src, char *dst, int32_t size);
char *zep_inet_ntop4(const uint8_t *src, char *dst, size_t size);
char *zep_inet_ntop6(const uint8_t *src, char *dst, size_t size);

/* Host-order value of an IPv4 address text, read as the platform's classic
 * inet_addr reads it: one to four parts ("127.1" is 127.0.0.1), each
 * decimal, octal (leading 0) or hex (0x), ended by the end of the text or
 * white space. Anything else gives all ones (255.255.255.255); no name is
 * looked up. Every address text of the library goes through this one
 * reading, so that a text names the same address wherever it is given. */
uint32_t zep_inet_ipv4_value(const char *text);

int32_t zep_net_init(void);
int32_t zep_net_deinit(void);
