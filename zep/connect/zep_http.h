// The library's own small HTTP/1.1 client: one blocking exchange per request
// over a fresh TCP connection (no TLS, redirects, keep-alive or encoding;
// callers hand over finished texts), the reply framing check and body
// extraction (Content-Length or chunked), and the region lookup that finds
// the gateway's address when the built-in gateway host does not resolve.
#pragma once

#include <stdint.h>

typedef struct zep_ngw_info_s zep_ngw_info_t;

// The sockets of the running request (sock_req, "sock1") and region lookup
// (sock_region, "sock2"); -1 while none is open. A field holds a socket only
// while its function runs.
typedef struct zep_http_socks_s {
    int32_t sock_req;
    int32_t sock_region;
    // Set (atomically) by the owner's stop: every wait of a running request
    // ends within a few milliseconds and no further attempt is made, so a
    // stop never waits for a silent server's time-outs.
    uint8_t cancel;
} zep_http_socks_t;

zep_http_socks_t *zep_http_socks_new(void);
void zep_http_socks_free(zep_http_socks_t *socks);
// The device module's names for the two above.
zep_http_socks_t *link_http_new(void);
void link_http_free(zep_http_socks_t *socks);
// Ends the request running on the pair early (from any thread); the pair
// stays cancelled. NULL does nothing.
void zep_http_socks_cancel(zep_http_socks_t *socks);

// One request. query is the query text (GET) or the form body (POST).
// Every wait for the peer (connect, send, each receive) lasts at most
// timeout / 3 seconds, and the whole call at most timeout seconds: further
// attempts are made only before then (a time-out below 3 sets neither
// limit). Result: the received length of a well-framed reply (> 0), 0 (nothing
// usable received), or a negative status code (-1, -5, -213, -232).
int32_t zep_http_request(zep_http_socks_t *socks, const char *method, const char *host, uint16_t port, const char *path,
                         const char *query, char *buf, int32_t size, int32_t timeout, zep_ngw_info_t *info,
                         int32_t *status);
// GET: -232 becomes -333 and -213 becomes -312.
int32_t zep_http_get(zep_http_socks_t *socks, const char *host, uint16_t port, const char *path, const char *query,
                     char *buf, uint32_t size, int32_t timeout, zep_ngw_info_t *info, int32_t *status);
int32_t zep_http_post(zep_http_socks_t *socks, const char *host, uint16_t port, const char *path, const char *body,
                      char *buf, uint32_t size, int32_t timeout, zep_ngw_info_t *info, int32_t *status);

// Checks the framing of a received reply of len bytes and, when out is given
// and larger than the body, copies the body there (terminated). Body length,
// or -1 when the reply is not framed as this client accepts. Never reads
// beyond reply[len - 1].
int32_t zep_http_parse_content(const char *reply, int32_t len, char *out, int32_t out_size);
// One chunk at *cursor, with *remain bytes left of the reply. Its size (0
// for the last chunk, cursor unmoved), or -1 for a missing argument and for
// a chunk whose size line or data runs past the bytes left.
int32_t zep_http_parse_chunk(const char **cursor, int32_t *remain, char *dst, int32_t room);

// Asks the region-lookup service for the gateway's dotted IPv4 address.
// 0 (output holds the address, or is left as it was when the answer does
// not name one), or a non-zero failure code (-1, -5, -232).
int32_t zep_http_get_ngw_addr(zep_http_socks_t *socks, char *out, int32_t out_size, int32_t timeout);
