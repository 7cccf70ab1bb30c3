/*
 * Address text and the network start/stop hooks.
 * Addresses are given in network byte order: 4 bytes for family 2 (IPv4),
 * 16 bytes for family 23 (IPv6).
 */
#ifndef ZEP_UTIL_ZEP_INET_H
#define ZEP_UTIL_ZEP_INET_H

#include <stddef.h>
#include <stdint.h>

/* Family 2: dotted quad cut to size - 1 characters, returns dst.
 * Family 23: zep_inet_ntop6 (NULL and errno ENOSPC when it does not fit).
 * Other families: dst unchanged. */
char *zep_inet_ntop(int32_t family, const void *src, char *dst, int32_t size);
char *zep_inet_ntop4(const uint8_t *src, char *dst, size_t size);
char *zep_inet_ntop6(const uint8_t *src, char *dst, size_t size);

int32_t zep_net_init(void);
int32_t zep_net_deinit(void);

#endif /* ZEP_UTIL_ZEP_INET_H */
