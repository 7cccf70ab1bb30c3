#include "zep/util/zep_resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>

#include "zep/util/zep_inet.h"
#include "zep/util/zep_log.h"
#include "zep_build_config.h"
#include "zep_link.h"

int32_t zep_getaddrinfo(const char *host, const char *service, uint16_t port, struct sockaddr *out) {
    if ((host == NULL && service == NULL) || out == NULL) return -1;

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    struct addrinfo *res = NULL;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0) {
        ZLOG_ERROR("getaddrinfo:host:%s, error:%s", host != NULL ? host : "", gai_strerror(rc));
        return -1;
    }

    for (struct addrinfo *ai = res; ai != NULL; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == NULL || ai->ai_addrlen < (socklen_t)sizeof(struct sockaddr_in)) {
            char buf[48] = {0};
            if (ai->ai_family == AF_INET6 && ai->ai_addr != NULL &&
                ai->ai_addrlen >= (socklen_t)sizeof(struct sockaddr_in6)) {
                const struct sockaddr_in6 *sa6 = (const struct sockaddr_in6 *)ai->ai_addr;
                zep_inet_ntop((int32_t)ZEP_AF_INET6, &sa6->sin6_addr, buf, (int32_t)sizeof(buf));
            }
            ZLOG_WARN("ignore ipv6 address --> %s\n", buf);
            continue;
        }
        ZLOG_DEBUG("zep_getaddrinfo: %s", "AF_INET");
        struct sockaddr_in sin;
        memcpy(&sin, ai->ai_addr, sizeof(sin));
        sin.sin_port = htons(port);
        memcpy(out, &sin, sizeof(sin));
        freeaddrinfo(res);
        return 0;
    }
    freeaddrinfo(res);
    return -1;
}

int32_t zep_getaddrinfo_4ipv4(const char *host, const char *service, uint16_t port, struct sockaddr_in *out) {
    (void)service;
    if (host == NULL || out == NULL) return -1;
    in_addr_t addr = htonl(zep_inet_ipv4_value(host));
    if (strcmp(host, ZEP_GAI_WARN_ADDR1) == 0 || strcmp(host, ZEP_GAI_WARN_ADDR2) == 0)
        ZLOG_WARN("zep_getaddrinfo_4ipv4:host:%s, force return", host);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    out->sin_addr.s_addr = addr;
    return 0;
}
