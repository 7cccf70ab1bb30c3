#include "zep/util/zep_inet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "zep_link.h"

char *zep_inet_ntop4(const uint8_t *src, char *dst, size_t size) {
    if (src == NULL || dst == NULL) return NULL;
    char tmp[sizeof "255.255.255.255"];
    int n = snprintf(tmp, sizeof(tmp), "%u.%u.%u.%u", src[0], src[1], src[2], src[3]);
    if (n < 0 || (size_t)n >= size) {
        errno = ENOSPC;
        return NULL;
    }
    memcpy(dst, tmp, (size_t)n + 1);
    return dst;
}

char *zep_inet_ntop6(const uint8_t *src, char *dst, size_t size) {
    if (src == NULL || dst == NULL) return NULL;
    uint16_t words[8];
    for (int i = 0; i < 8; i++) words[i] = (uint16_t)((src[2 * i] << 8) | src[2 * i + 1]);

    // Longest run of zero groups; the first wins a tie; one group is no run.
    int best_base = -1, best_len = 0, cur_base = -1, cur_len = 0;
    for (int i = 0; i <= 8; i++) {
        if (i < 8 && words[i] == 0) {
            if (cur_base < 0) {
                cur_base = i;
                cur_len = 1;
            } else {
                cur_len++;
            }
        } else if (cur_base >= 0) {
            if (cur_len > best_len) {
                best_base = cur_base;
                best_len = cur_len;
            }
            cur_base = -1;
        }
    }
    if (best_len < 2) best_base = -1;

    char tmp[sizeof "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"];
    char *tp = tmp;
    for (int i = 0; i < 8; i++) {
        if (best_base >= 0 && i >= best_base && i < best_base + best_len) {
            if (i == best_base) *tp++ = ':';
            continue;
        }
        if (i != 0) *tp++ = ':';
        if (i == 6 && best_base == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
            if (zep_inet_ntop4(src + 12, tp, sizeof(tmp) - (size_t)(tp - tmp)) == NULL) return NULL;
            tp += strlen(tp);
            break;
        }
        tp += snprintf(tp, sizeof(tmp) - (size_t)(tp - tmp), "%x", words[i]);
    }
    if (best_base >= 0 && best_base + best_len == 8) *tp++ = ':';
    *tp++ = '\0';

    if ((size_t)(tp - tmp) > size) {
        errno = ENOSPC;
        return NULL;
    }
    memcpy(dst, tmp, (size_t)(tp - tmp));
    return dst;
}

char *zep_inet_ntop(int32_t family, const void *src, char *dst, int32_t size) {
    if (src == NULL || dst == NULL) return dst;
    if (family == (int32_t)ZEP_AF_INET) {
        if (size <= 0) return dst;
        const uint8_t *b = (const uint8_t *)src;
        snprintf(dst, (size_t)size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return dst;
    }
    if (family == (int32_t)ZEP_AF_INET6) return zep_inet_ntop6((const uint8_t *)src, dst, size < 0 ? 0 : (size_t)size);
    return dst;
}

uint32_t zep_inet_ipv4_value(const char *text) {
    if (text == NULL) return 0xFFFFFFFFu;
    return ntohl(inet_addr(text));
}

// The platform needs no socket-layer start or stop.
int32_t zep_net_init(void) { return 0; }

int32_t zep_net_deinit(void) { return 0; }
