// Rendezvous gateway: the device registration (POST) and the client address
// query (GET) over the HTTP client, their JSON answers read into
// zep_ngw_info_t, and the process-wide gateway host and port used when no
// explicit gateway address is configured.
#pragma once

#include <stdint.h>

#include "zep/connect/zep_http.h"
#include "zep_link.h"

extern char g_zep_ngw_domain[128];
extern int32_t g_zep_ngw_port;

// The registration input, filled by the device module from the peer
// information.
typedef struct zep_ngw_devinfo_s {
    char sn[32];
    char module[32];
    int32_t max_ch;
    char odm[16];
    char hwcode[16];
    char fwversion[32]; // "%08x" of the firmware number, or empty
    char version[32];   // "01060400"
    int32_t install_type;
    int32_t cloudrecord;
    char area[8];
    int32_t wifi_rx_signal_strength; // sent only when non-zero
    const char *capabilities;        // may be NULL
} zep_ngw_devinfo_t;

// The answer of either query. Each query writes only the fields its answer
// names; the others keep what they held.
struct zep_ngw_info_s {
    int32_t error;
    char message[32];
    char detail[32];
    char ngw_ipv4[20]; // written by the HTTP client for every attempt
    uint16_t ngw_port;
    char p2p_ipv4[20];
    char p2p_ipv6[40];
    uint16_t p2p_tcpport;
    uint16_t p2p_udpport;
    uint16_t p2p_sslport;
    char echo_ipv4[20];
    char echo_ipv6[40];
    uint16_t echo_port;
    char stun_ipv4[20];
    char stun_ipv6[40];
    uint16_t stun_port;
    char id[32];
    int32_t sid;
    int32_t pconv;
    int32_t adconv;
    int32_t amconv;
    int32_t extconv1;
    int32_t extconv0;
    int32_t extconv2;
    uint8_t transferlog;
    uint8_t forcetcp;
};

// Registration with the gateway (override when it has an IPv4 address and a
// TCP port, else g_zep_ngw_domain:g_zep_ngw_port). 0 when an answer was read
// (check info->error), or a negative code.
int32_t link_ngw_device_query(zep_http_socks_t *socks, const zep_addr_t *ngw, const zep_ngw_devinfo_t *dinfo,
                              int32_t timeout, zep_ngw_info_t *info, const char *path);
// The way to the device uid, with a socket pair of the call's own.
int32_t link_ngw_client_query(const zep_addr_t *ngw, const char *uid, int32_t ch_count, int32_t timeout,
                              zep_ngw_info_t *info);
void link_ngw_set_domain(const char *host, int32_t port);

// The answer readers behind the two queries, from the extracted body text
// (terminated); their results are the queries' results from the JSON parse
// on. form (the registration's form body) and uid only go into log lines.
int32_t link_ngw_read_device_answer(const char *body, const zep_ngw_devinfo_t *dinfo, const char *form,
                                    zep_ngw_info_t *info);
int32_t link_ngw_read_client_answer(const char *body, const char *uid, int32_t status_code, zep_ngw_info_t *info);

// The registration's request target and form body ("r" is the given clock
// value), cut to their buffers; exposed for the tests of their wire texts.
void link_ngw_device_texts(const zep_ngw_devinfo_t *dinfo, const char *path, uint64_t r, char *target,
                           int32_t target_size, char *form, int32_t form_size);
