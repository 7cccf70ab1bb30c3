// LAN search. A device (roles 0 and 2) answers JSON search requests on UDP
// 9015 with a description of itself, sent back to the asker only. A client
// (role 1) asks from a search thread, keeps the answers in a table of found
// devices, sends the XML discover message on UDP 9014 while the connector
// waits for a device id, and reports the table to the application once a
// second while a report runs.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "zep/discovery/zep_broadcast.h"
#include "zep/link/zep_core.h"

#define ZEP_SEARCH_PORT 9015
#define ZEP_DISCOVER_PORT 9014
#define ZEP_SEARCH_FOUND_MAX 1000
// Both ports of a device that answered the XML discover message.
#define ZEP_SEARCH_XML_PORT 64444

struct zep_search_s {
    uint8_t running;
    uint8_t hold;
    pthread_t thread;
    uint32_t ticket;
    zep_broadcast_handle_t server;
    zep_broadcast_handle_t client;
    zep_link_core_t *core;
    const zep_peer_info_t *peer_info;
    zep_map_t *found;
    zep_search_item_t found_items[ZEP_SEARCH_FOUND_MAX];
    uint8_t reporting;
    pthread_t report_thread;
    // Guards the found items (written by answers, cleared by a reset, copied
    // out for lookups and reports) and the report callback.
    pthread_mutex_t lock;
    zep_search_cb_t report_cb;
    void *report_user;
    // Serialises report start and stop, so that a thread handle is joined
    // exactly once; a report thread never takes it.
    pthread_mutex_t report_ctl;
    uint8_t thread_started;
    uint8_t report_started;
};

zep_search_t *link_search_init(zep_link_core_t *core, const zep_peer_info_t *peer_info);
int32_t link_search_deinit(zep_search_t **ps);
int32_t link_search_uid(zep_search_t *s, const char *uid, zep_addr_t *out, uint64_t timeout_ms);
int32_t link_search_device_start(zep_search_t *s, zep_search_cb_t cb, void *user);
int32_t link_search_device_stop(zep_search_t *s);
int32_t link_search_reset(zep_search_t *s);

// The listening address, the request destination and the local-address
// probe target in place of the build settings (NULL keeps a value): loopback
// for a program that must keep its datagrams on this machine, or the
// protocol's values again inside a network namespace of its own.
void link_search_set_net(const char *listen_ipv4, const char *dest_ipv4, const char *probe_ipv4);

// Internal steps, reachable for tests.
void *search_routine(void *s);
void *search_device_routine(void *s);
ssize_t search_on_req(char *data, ssize_t len, const struct sockaddr_in *from, void *s);
ssize_t search_on_res(char *data, ssize_t len, const struct sockaddr_in *from, void *s);
void search_send_discover(zep_search_t *s, const char *uid);
int32_t search_get_local_addr(zep_addr_t *out);
uint32_t search_sn_key(const char *sn);
uint32_t search_uid_key(const char *uid);

// Datagram decoders. Each reads at most len bytes of data (the text ends at
// the first zero byte, or at len) and never more.
//
// A search request: 1 when it is no JSON (dropped silently), -1 when its
// method is not "search" or its ticket is 0, else 0 with the ticket.
int32_t search_parse_req(const char *data, size_t len, uint32_t *ticket);

enum {
    SEARCH_RES_OK = 0,
    SEARCH_RES_DROP = 1,    // JSON without serial number, address or UDP port, or key 0: silent
    SEARCH_RES_NOT_XML = 2, // neither JSON nor an XML discover answer
    SEARCH_RES_BAD_UID = 3, // an XML answer whose id gives key 0
};
// A device's answer; src_ipv4 is the sender (host order), the address of an
// XML answer. On SEARCH_RES_OK: the key, the item's address and, for a JSON
// answer, its address text.
typedef struct search_res_s {
    uint32_t key;
    zep_addr_t addr;
    char ip[64];
    uint8_t xml;
} search_res_t;
int32_t search_parse_res(const char *data, size_t len, uint32_t src_ipv4, search_res_t *out);

// Texts the module sends; the spacing is part of the protocol.
#define ZEP_SEARCH_REQ_FMT "{\"version\": \"1.0\",\"method\": \"search\",\"uid\": \"%s\",\"ticket\": %u}"
#define ZEP_SEARCH_RES_FMT                                                                                         \
    "{\"version\": \"1.0\",\"method\": \"search\",\"sn\": \"%s\",\"uid\": \"%s\",\"max_ch\": %d,\"sdkversion\" : " \
    "\"%s\",\"fwversion\" : \"%s\",\"ip\" : \"%s\",\"udpport\" : %u,\"tcpport\" : %u,\"ticket\": %u}"
#define ZEP_SEARCH_DISCOVER_FMT \
    "<VORT version=\"1.1\"><Discover yumoid=\"%s\"  remote_playback=\"\" remote_setup=\"\"/>\n</VORT>"
