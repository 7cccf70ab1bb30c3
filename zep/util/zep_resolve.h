/*
 * Host text to IPv4 socket address. Only IPv4 is ever connected to.
 */
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

/* System resolver; the first IPv4 answer with port (host order) set, copied
 * into out (room for a struct sockaddr_in at least). 0, or -1 when host and
 * service are both NULL, out is NULL, the lookup fails or has no IPv4 entry. */
int32_t zep_getaddrinfo(const char *host, const char *service, uint16_t port, struct sockaddr *out);

/* Dotted IPv4 text without lookup (inet_addr: a non-address gives
 * 255.255.255.255 and still succeeds). Writes family, port and address into
 * out, leaving its other bytes alone. 0, or -1 for a NULL host or out. */
int32_t zep_getaddrinfo_4ipv4(const char *host, const char *service, uint16_t port, struct sockaddr_in *out);
