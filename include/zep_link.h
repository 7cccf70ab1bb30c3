/*
 * zep_link: peer-to-peer connectivity for networked video devices.
 * The one public header: records, callbacks and every exported function.
 * Compiles as C99 and as C++.
 *
 * Using the library
 * -----------------
 * One process runs one library instance, in the role given by the first
 * field of the peer information passed to ZEP_Init: a device (0) registers
 * with a rendezvous gateway and accepts links, a client (1) connects links
 * to devices, a LAN device (2) accepts links and answers LAN searches but
 * does not register. A link carries whole messages, each preceded on the
 * wire by a 32-byte link header that the library writes.
 *
 * Order of calls:
 *   1. Before ZEP_Init, as often as wanted: ZEP_SetLog, ZEP_SetNgw_domain,
 *      ZEP_GetLinkHdrSize, ZEP_GetVersion, ZEP_Strerror, ZEP_GetLastError,
 *      ZEP_Log_CB and the clock and vzJSON_ functions. Every other call
 *      needs a running instance.
 *   2. ZEP_GetLinkHdrSize() once (before or after ZEP_Init): until it has
 *      been called, ZEP_LINK_Send refuses with -1. It returns 32, the bytes
 *      to keep free and writable in front of every payload given to
 *      ZEP_LINK_Send: the library writes the link header there.
 *   3. ZEP_Init (or ZEP_Init_ByWakeup) gives the handle; then the
 *      configuration calls, ZEP_LINK_Create and ZEP_LINK_Connect (client),
 *      ZEP_LINK_Send, ZEP_LINK_Close.
 *   4. ZEP_Deinit stops the instance; a new ZEP_Init may follow.
 *
 * Results are int32_t: 0 for success; -1 for a bad argument, no running
 * instance or a generic failure; -2 where the exports below say so (a
 * module that this role or this build does not have, a missing link); and
 * for network steps the negative status codes below. The handle check of
 * most calls tests that an instance runs and that the handle is not NULL;
 * it does not compare the handle with the running instance's.
 *
 * Status codes: zep_status_code_t below names each with its text
 * (ZEP_Strerror); a code without a text of its own gives "not_implementted".
 *
 * Threads: the library runs its own threads (the transport's receive and
 * event threads, the keepalive, the bandwidth statistics, on a device the
 * registration thread, the relay thread and its task threads (at most eight
 * at once), with LAN search its search and report threads).
 * Callbacks run on those threads, or on the thread of the call that causes
 * them, as each callback below says; every call may be made from any
 * thread. No callback may call ZEP_Deinit, which waits for the callbacks
 * that are running. One link may be sent on from one thread while another
 * closes it (ZEP_LINK_Send says what such a send returns); after the close
 * has returned the link's pointer is used no more.
 *
 * Log: ZEP_SetLog chooses the level and where lines go. Levels: 0 all,
 * 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR, 5 FATAL (the library writes none),
 * 6 nothing; a line is written when its level is at least the chosen one.
 * A line reads "YYYY-MM-DD hh:mm:ss.mmm | pid:tid | LEVEL | VIDIR |  text".
 */
#ifndef ZEP_LINK_H
#define ZEP_LINK_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZEP_API __attribute__((visibility("default")))
#else
#define ZEP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Records that cross the interface use 4-byte packing: pointers may sit on
 * 4-byte offsets, and the sizes below are part of the binary contract. */
#pragma pack(push, 4)

typedef struct zep_link_core_s zep_link_core_t; /* the library handle, from ZEP_Init */
typedef struct zep_link_s zep_link_t;           /* one link, from ZEP_LINK_Create or a peer's open */

/* Peer address. IPv4 sits in addr[0..3] as a host-order u32; ports are in
 * host order. In the peer address of a link (on_connected,
 * ZEP_LINK_GetConnInfo) the peer's port is in tcp_port whichever transport
 * carries the link; udp_port is 0 there. */
typedef struct zep_addr_s {
    uint32_t family; /* ZEP_AF_INET or ZEP_AF_INET6 */
    uint8_t addr[16];
    uint32_t udp_port;
    uint32_t tcp_port;
    uint32_t ssl_port;
} zep_addr_t;

#define ZEP_AF_INET 2u
#define ZEP_AF_INET6 23u

typedef enum zep_role_e {
    ZEP_ROLE_DEVICE = 0,
    ZEP_ROLE_CLIENT = 1,
    ZEP_ROLE_LAN_DEVICE = 2
} zep_role_t;

/* Who this instance is, given to ZEP_Init and ZEP_UpdatePeerInfo (copied
 * whole). A device registers with its sn and answers LAN searches with sn,
 * max_ch and fwversion. */
typedef struct zep_peer_info_s {
    uint32_t role; /* zep_role_t, fixed at ZEP_Init */
    uint32_t reserved;
    char sn[32];
    int32_t max_ch;
    char module[32];
    char fwversion[32];
    char hwcode[32];
    char odm[16];
    int32_t install_type;
    int32_t cloudrecord;
    char area[8];
    const char *capabilities; /* kept by the application while the library runs */
} zep_peer_info_t;

/* What ZEP_LINK_GetConnInfo reports of a link: the peer, the link id (sid),
 * how it is carried (zep_link_type_t) and how long each connect step took,
 * in milliseconds (all zero in on_connected and for a link a peer opened). */
typedef struct zep_link_conninfo_s {
    zep_addr_t peer;
    uint32_t sid;
    uint32_t type; /* zep_link_type_t */
    uint32_t t_total;
    uint32_t t_ip;
    uint32_t t_hole;
    uint32_t t_relay;
    uint32_t t_lan;
    uint32_t t_direct;
    uint32_t t_resolve;
    uint32_t t_p2p;
    uint32_t t_reserved[2];
    uint32_t t_relay_req;
    uint32_t t_relay_conn;
    uint32_t t_relay_login;
    uint32_t t_open;
} zep_link_conninfo_t;

/* Replaces on_data for every link while set (ZEP_LINK_SetShellHooks): called
 * on the transport's receive thread like on_data, with flags 0. */
typedef void (*zep_link_data_hook_t)(void *user, zep_link_t *link, const void *data, int32_t len, int32_t flags);

typedef struct zep_link_shell_hooks_s {
    zep_link_data_hook_t data_hook;
} zep_link_shell_hooks_t;

/* Link types: bit values. A link's type says how it is carried; the code
 * that on_connected gives for it is 100 + the bit's position (IpUdp 100,
 * IpTcp 101, Hole 102, TurnUdp 103, TurnTcp 104, P2PTurnUdp 105, 106), -1
 * "Failed" for a link without a type. ZEP_SetLinkType forces one (0: the
 * library chooses). Hole and P2P_TURN_UDP2 are never set by this library. */
typedef enum zep_link_type_e {
    ZEP_LINK_TYPE_NONE = 0,
    ZEP_LINK_TYPE_IP_UDP = 1,
    ZEP_LINK_TYPE_IP_TCP = 2,
    ZEP_LINK_TYPE_HOLE = 4,
    ZEP_LINK_TYPE_TURN_UDP = 8,
    ZEP_LINK_TYPE_TURN_TCP = 16,
    ZEP_LINK_TYPE_P2P_TURN_UDP = 32,
    ZEP_LINK_TYPE_P2P_TURN_UDP2 = 64
} zep_link_type_t;

/* Status codes: results of the connect calls, the status field of link
 * messages and the codes of on_event, on_connected and on_closed; the text
 * of each is what ZEP_Strerror gives for it. The names follow the texts.
 * The values are fixed. Codes 100 to 106 name a link's type (see
 * zep_link_type_t); 200 and -200 and -210 to -270 come from the device's
 * registration, login and relays; -310 to -391 from a client's connect.
 * The codes marked "no text" give "not_implementted". */
typedef enum zep_status_code_e {
    ZEP_OK = 0,                              /* "Ok" */
    ZEP_ERR_FAILED = -1,                     /* "Failed" */
    ZEP_ERR_ABSENT = -2,                     /* no text: a module this role or build lacks, a missing link or handle */
    ZEP_ERR_INVALID_DATA = -4,               /* "InvalidData" */
    ZEP_ERR_HTTP_SEND = -5,                  /* no text: an HTTP request could not be sent */
    ZEP_ERR_CLOSE = -100,                    /* "Close" */
    ZEP_ERR_CLOSE_BY_PEER = -101,            /* "CloseByPeer" */
    ZEP_ERR_BAD_NETWORK = -102,              /* "BadNetwork" */
    ZEP_ST_IP_UDP = 100,                     /* "IpUdp" */
    ZEP_ST_IP_TCP = 101,                     /* "IpTcp" */
    ZEP_ST_HOLE = 102,                       /* "Hole" */
    ZEP_ST_TURN_UDP = 103,                   /* "TurnUdp" */
    ZEP_ST_TURN_TCP = 104,                   /* "TurnTcp" */
    ZEP_ST_P2P_TURN_UDP = 105,               /* "P2PTurnUdp" */
    ZEP_ST_P2P_TURN_UDP2 = 106,              /* "P2PTurnUdp" */
    ZEP_ST_DEV_ONLINE = 200,                 /* "DevOnline" */
    ZEP_ST_DEV_OFFLINE = -200,               /* "DevOffline" */
    ZEP_ERR_DEV_RESOLVE = -210,              /* "Dev Resolve" */
    ZEP_ERR_SN_NOT_EXIST = -211,             /* "SN Not Exist" */
    ZEP_ERR_INVALID_SN = -212,               /* "Invalid SN" */
    ZEP_ERR_RESOLVE_DNS = -213,              /* "Resolve DNS" */
    ZEP_ERR_RESOLVE_INVALID_JSON = -214,     /* "Resolve a invalid JSON" */
    ZEP_ERR_RESOLVE_500 = -215,              /* "Resolve 500" */
    ZEP_ERR_DEV_CONNECT_P2P = -230,          /* "Device Connect P2P" */
    ZEP_ERR_DEV_CONNECT_TURNSVR = -231,      /* "Device Conect TurnSvr" */
    ZEP_ERR_DEV_CONNECT_NGW = -232,          /* "Device Conect NGW" */
    ZEP_ERR_DEV_REQ_NONCE_RESERVED = -241,   /* "Dev Req Nonce", never given */
    ZEP_ERR_DEV_REQ_NONCE = -242,            /* "Dev Req Nonce" */
    ZEP_ERR_DEV_REQ_SESSION_RESERVED = -243, /* "Dev Req Session", never given */
    ZEP_ERR_DEV_REQ_SESSION = -244,          /* "Dev Req Session" */
    ZEP_ERR_DEV_LOGIN_P2P = -245,            /* "Dev Login P2P" */
    ZEP_ERR_DEV_LOGIN_TURNSVR = -260,        /* no text: the relay did not answer the device's login */
    ZEP_ERR_DEV_TURN_UNSUPPORTED = -261,     /* no text: a relay request of a kind the device does not serve */
    ZEP_ERR_DEV_OPEN_LINK = -270,            /* "Device open link Failed" */
    ZEP_ERR_CLIENT_RESOLVE = -310,           /* "Client Resolve" */
    ZEP_ERR_DEV_NOT_LOGIN_NGW = -311,        /* "Device Did Not Login NGW" */
    ZEP_ERR_CLIENT_RESOLVE_DNS = -312,       /* "Client Resolve DNS" */
    ZEP_ERR_CLIENT_SEARCH_TIMEOUT = -320,    /* "Client Search Device Timeout" */
    ZEP_ERR_CLIENT_SEARCHED_XML_DEVICE = -321, /* "Client Searched A Kelvo Device": it answered only the XML discover */
    ZEP_ERR_CLIENT_CONNECT_P2P = -330,         /* "Client Connect P2P" */
    ZEP_ERR_CLIENT_CONNECT_TURNSVR = -331,     /* "Client Connect TurnSvr" */
    ZEP_ERR_CLIENT_CONNECT_DEV = -332,         /* "Client Connect Dev" */
    ZEP_ERR_CLIENT_CONNECT_NGW = -333,         /* "Client Connect NGW" */
    ZEP_ERR_CLIENT_CONNECT_REFUSED = -334,     /* no text: the device refused the connection's key */
    ZEP_ERR_CLIENT_HOLE_REQ_TIMEOUT = -350,    /* "Client Hole Request Timeout" */
    ZEP_ERR_CLIENT_HOLE_PUNCHING = -351,       /* "Client Hole Punching" */
    ZEP_ERR_TURN_REQ_TIMEOUT = -360,           /* "Turn Request Timeout" */
    ZEP_ERR_CLIENT_LOGIN_TURNSVR = -361,       /* "Client Login TurnSvr" */
    ZEP_ERR_CLIENT_LOGIN_TURN_TIMEOUT = -362,  /* no text: the relay did not answer the client's login */
    ZEP_ERR_CLIENT_OPEN_LINK = -370,           /* "Client Open Link" */
    ZEP_ERR_INVALID_UID = -380,                /* "Invalid uid" */
    ZEP_ERR_DEV_OFFLINE = -381,                /* "Dev Offline" */
    ZEP_ERR_CHANNEL_BAD_VERSION = -390,        /* no text: the second channel's peer speaks another version */
    ZEP_ERR_CHANNEL_NO_ANSWER = -391           /* no text: the second-channel check got no answer */
} zep_status_code_t;

/* Bandwidth report: receive figures, then send figures; rates in bytes per
 * second, entry 0 of each history is the newest interval. Averages and
 * totals count from the moment the link was connected or opened: the
 * payload bytes of every message (headers not counted) that was delivered
 * to on_data or taken by ZEP_LINK_Send. The maxima never go down. */
typedef struct zep_bwstat_report_s {
    int32_t rx_rate[10];
    int32_t rx_avg;
    int32_t rx_max;
    int32_t rx_min;
    int32_t rx_total;
    int32_t tx_rate[10];
    int32_t tx_avg;
    int32_t tx_max;
    int32_t tx_min;
    int32_t tx_total;
} zep_bwstat_report_t;

/* A client's description for its connect reports (ZEP_SetClientInfo): eight
 * texts of at most 31 characters, reported as "user", "pmod", "sysn",
 * "sysv", "appn", "appv", "nett" and "netp". */
typedef struct zep_client_info_s {
    char user_name[32];
    char phone_model[32];
    char system_name[32];
    char system_version[32];
    char app_name[32];
    char app_version[32];
    char network_type[32];
    char network_provider[32];
} zep_client_info_t;

/* A device found by the LAN search: its name and address. */
typedef struct zep_search_item_s {
    char name[32];
    zep_addr_t addr;
} zep_search_item_t;

/* Called by ZEP_SearchDeviceStart's report thread for every found device,
 * about once a second each; item is valid only during the call. It may not
 * call ZEP_SearchDeviceStop or ZEP_Deinit (both wait for that thread). */
typedef void (*zep_search_cb_t)(const zep_search_item_t *item, void *user);

/* The application's seven callbacks, copied at ZEP_Init; any slot may be
 * NULL and is then skipped. The first argument is the link's user pointer
 * (given to ZEP_LINK_Create; NULL for a link a peer opened), or NULL with no
 * link. Texts and records passed in are valid only during the call. Unless
 * a slot says otherwise a callback runs with no lock of the library held and
 * may call ZEP_LINK_Send, ZEP_LINK_GetConnInfo, ZEP_Strerror and the clock
 * and vzJSON_ functions; none may call ZEP_Deinit. */
typedef struct zep_link_cbs_s {
    /* A link is open. On a client: on the thread of ZEP_LINK_Connect before
     * it returns 0, and on the thread of ZEP_LINK_Connect_p2p and
     * ZEP_LINK_Connect_p2p_get_turn_info after every attempt, whatever the
     * result (tell success by the result): after ZEP_LINK_Connect_p2p with
     * -1 "Failed" (a link of no transport type), after
     * ZEP_LINK_Connect_p2p_get_turn_info with 104 "TurnTcp" (103 "TurnUdp"
     * with link type 8 forced) once the relay request was answered, else
     * with the type the link had before, -1 "Failed" for a new link. On a
     * device or LAN device: on the transport's receive thread when a peer
     * opened the link. code is the link type's code (101 "IpTcp", 100
     * "IpUdp", ...; see zep_link_type_t), text its status text; info holds
     * the peer, sid and type, its times are zero. */
    void (*on_connected)(void *user, zep_link_t *link, const zep_link_conninfo_t *info, int32_t code, const char *text);
    /* A link ended: -101 "CloseByPeer" on the receive thread when the peer
     * closed it; -100 "Close" on a transport thread when its connection was
     * lost (the peer went away or stayed silent for three keepalive
     * intervals, a minute by default) or, on a device, on a relay thread
     * for a relayed link whose client opened it just as its wait for that
     * open ran out; or on the thread of ZEP_CloseAll, which holds the link
     * table's lock meanwhile. It may not call
     * ZEP_LINK_Close or ZEP_CloseAll. ZEP_LINK_Close gives no callback on
     * the side that closes. A link a peer opened belongs to the library,
     * which frees it once its connection has ended: do not use it after
     * this call. A link the application created stays until ZEP_LINK_Close. */
    void (*on_closed)(void *user, zep_link_t *link, int32_t code, const char *text);
    /* A status event, with or without a link: -4 "InvalidData" (a message
     * with a bad link header) on the receive thread; on a device, from its
     * registration thread, 200 "DevOnline" and -200 "DevOffline" with the
     * device id as text, the registration and server connection failures
     * -210 to -232 without a link, and the login failures -242, -244 and
     * -245 on the server link. text is the code's status text unless the
     * event carries its own. */
    void (*on_event)(void *user, zep_link_t *link, int32_t code, const char *text);
    /* A message arrived: its payload, without the link header, valid only
     * during the call. On the transport's receive thread; the messages of a
     * link's connection come one at a time, in the order sent. May send,
     * also on this link; should return promptly, since the connection's
     * next messages wait for it. */
    void (*on_data)(void *user, zep_link_t *link, const void *data, int32_t len);
    /* The link's bandwidth figures, once per interval (1 s, see
     * ZEP_SetBandwithStatInterval) for every connected or opened link, on
     * the bandwidth thread; code 0, text "Ok". Should not close links. */
    void (*on_bandwidth)(void *user, zep_link_t *link, const zep_bwstat_report_t *report, int32_t code,
                         const char *text);
    /* After every connect attempt of a client, failed or not, on the thread
     * of the connect call before it returns: a one-line JSON text of how it
     * went ("huxav" version, "sid", "cr" link type text, "cer" final code,
     * the steps' results "cir", "crr", "chr", "ctr" and times in ms "ct",
     * "ict", "rct", "hct", "tct", device id "id", servers "ha"/"hp",
     * "ta"/"tp", "ist" 1 when relayed, and the client description). */
    void (*on_conn_report)(void *user, zep_link_t *link, const char *json);
    /* A device (role 0) has logged in to its peer-to-peer server, on the
     * registration thread, right before on_event 200: the server's address,
     * the device id, the key and socket of the server connection, the NAT
     * class (-1 blocked or no STUN server, 0 full cone, 1 restricted,
     * 2 port restricted, 3 symmetric), code 200, text "DevOnline". */
    void (*on_dev_login)(void *user, zep_link_t *link, const zep_addr_t *p2p_server, const char *device_id,
                         uint32_t key, int32_t nat_class, int32_t socket, int32_t code, const char *text);
} zep_link_cbs_t;

/* Kept by the library (ZEP_Log_CB), never called: no log line is routed
 * to it. */
typedef void (*zep_log_cb_t)(int32_t level, const char *line);

#pragma pack(pop)

#if defined(__cplusplus)
#define ZEP_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZEP_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
ZEP_STATIC_ASSERT(sizeof(zep_addr_t) == 32, "zep_addr_t is 32 bytes");
ZEP_STATIC_ASSERT(offsetof(zep_addr_t, udp_port) == 20 && offsetof(zep_addr_t, ssl_port) == 28, "zep_addr_t layout");
ZEP_STATIC_ASSERT(sizeof(zep_peer_info_t) == 180, "zep_peer_info_t is 180 bytes");
ZEP_STATIC_ASSERT(offsetof(zep_peer_info_t, max_ch) == 40 && offsetof(zep_peer_info_t, odm) == 140 &&
                      offsetof(zep_peer_info_t, area) == 164 && offsetof(zep_peer_info_t, capabilities) == 172,
                  "zep_peer_info_t layout");
ZEP_STATIC_ASSERT(sizeof(zep_link_conninfo_t) == 96, "zep_link_conninfo_t is 96 bytes");
ZEP_STATIC_ASSERT(offsetof(zep_link_conninfo_t, sid) == 32 && offsetof(zep_link_conninfo_t, t_reserved) == 72 &&
                      offsetof(zep_link_conninfo_t, t_open) == 92,
                  "zep_link_conninfo_t layout");
ZEP_STATIC_ASSERT(sizeof(zep_link_cbs_t) == 56, "zep_link_cbs_t is 56 bytes");
ZEP_STATIC_ASSERT(offsetof(zep_link_cbs_t, on_dev_login) == 48, "zep_link_cbs_t layout");
ZEP_STATIC_ASSERT(sizeof(zep_bwstat_report_t) == 112, "zep_bwstat_report_t is 112 bytes");
ZEP_STATIC_ASSERT(offsetof(zep_bwstat_report_t, tx_rate) == 56 && offsetof(zep_bwstat_report_t, tx_total) == 108,
                  "zep_bwstat_report_t layout");
ZEP_STATIC_ASSERT(sizeof(zep_client_info_t) == 256, "zep_client_info_t is 256 bytes");
ZEP_STATIC_ASSERT(sizeof(zep_search_item_t) == 64 && offsetof(zep_search_item_t, addr) == 32,
                  "zep_search_item_t layout");
/*
 * Clocks, deadlines and sleeps: usable at any time, from any thread,
 * without a running instance; they keep no state.
 * The seconds clock is the monotonic millisecond clock divided by 1000.
 * A deadline has passed when (deadline - now), read as a signed number of
 * the deadline's width, is 0 or less; a NULL deadline reads as passed.
 * The flag-polling sleeps re-read *flag (and *value) every millisecond;
 * a negative sec waits without a limit, 0 tests the condition once.
 */
/* The seconds clock: monotonic, never goes back. */
ZEP_API uint32_t zep_timer_now(void);
/* *t = now + sec (seconds clock); nothing for a NULL t. */
ZEP_API void zep_timer(uint32_t *t, uint32_t sec);
/* The same as zep_timer: re-arms the deadline from now. */
ZEP_API void zep_timer_reset(uint32_t *t, uint32_t sec);
/* 1 when the seconds deadline *t has passed (or t is NULL), else 0. */
ZEP_API uint8_t zep_timer_timeout(const uint32_t *t);
/* The milliseconds clock: monotonic, never goes back, does not wrap. */
ZEP_API uint64_t zep_mtimer_now(void);
/* *t = now + ms (milliseconds clock); nothing for a NULL t. */
ZEP_API void zep_mtimer(uint64_t *t, uint64_t ms);
/* The same as zep_mtimer: re-arms the deadline from now. */
ZEP_API void zep_mtimer_reset(uint64_t *t, uint64_t ms);
/* 1 when the milliseconds deadline *t has passed (or t is NULL), else 0. */
ZEP_API uint8_t zep_mtimer_timeout(const uint64_t *t);
/* Sleeps sec seconds, or ms milliseconds. */
ZEP_API void zep_sleep(uint32_t sec);
ZEP_API void zep_msleep(uint32_t ms);
/* Sleeps while *flag is non-zero, at most sec seconds (see above). */
ZEP_API void zep_sleep_if_true(const volatile uint8_t *flag, int32_t sec);
/* Sleeps while *flag is zero, at most sec seconds. */
ZEP_API void zep_sleep_if_false(const volatile uint8_t *flag, int32_t sec);
/* Sleeps while *flag is non-zero and *value equals expected, at most sec
 * seconds. */
ZEP_API void zep_sleep_if_true_true(const volatile uint8_t *flag, const volatile uint32_t *value, uint32_t expected,
                                    int32_t sec);

/*
 * The JSON interface, with the record layout, type bits and hooks of the
 * JSON library the library itself parses with: each vzJSON_ function is
 * that library's function of the same name (cJSON, interface of release
 * 1.4), with the same arguments, results and ownership rules. Usable at any
 * time, without a running instance. Numbers are parsed and printed with "."
 * as the decimal point whatever the locale.
 * - vzJSON_Version: that library's version text, "major.minor.patch".
 * - vzJSON_InitHooks: the allocator of every item and printed text, also of
 *   the library's own parsing; NULL restores malloc and free.
 * - Parse*: a new item tree, or NULL for text that is not JSON (then
 *   vzJSON_GetErrorPtr points near the fault); the caller deletes the tree
 *   with vzJSON_Delete.
 * - Print, PrintUnformatted, PrintBuffered: a new text, or NULL; the caller
 *   frees it with the hooks' free (free() by default). PrintPreallocated
 *   writes into the caller's buffer: 1 when it fitted, else 0.
 * - Get*, Has*, Is*, GetArraySize: read-only lookups (object member names
 *   compare without case except in GetObjectItemCaseSensitive); NULL or 0
 *   when absent.
 * - Create*: a new item, or NULL without memory; AddItemTo* hand the item
 *   to the array or object, which deletes it with itself; AddItemReference*
 *   add a reference that is not deleted with it; Detach* take an item out
 *   and give it back to the caller; Delete*, Replace* and Insert* change the
 *   tree in place; Duplicate copies (with children when recurse); Minify
 *   strips white space in place; SetNumberHelper sets a number item's
 *   values and returns the number.
 */
#define vzJSON_Invalid (0)
#define vzJSON_False (1 << 0)
#define vzJSON_True (1 << 1)
#define vzJSON_NULL (1 << 2)
#define vzJSON_Number (1 << 3)
#define vzJSON_String (1 << 4)
#define vzJSON_Array (1 << 5)
#define vzJSON_Object (1 << 6)
#define vzJSON_Raw (1 << 7)
#define vzJSON_IsReference 256
#define vzJSON_StringIsConst 512

typedef int vzJSON_bool;

typedef struct vzJSON {
    struct vzJSON *next;
    struct vzJSON *prev;
    struct vzJSON *child;
    int type;
    char *valuestring;
    int valueint;
    double valuedouble;
    char *string;
} vzJSON;

typedef struct vzJSON_Hooks {
    void *(*malloc_fn)(size_t sz);
    void (*free_fn)(void *ptr);
} vzJSON_Hooks;

ZEP_API const char *vzJSON_Version(void);
ZEP_API void vzJSON_InitHooks(vzJSON_Hooks *hooks);
ZEP_API vzJSON *vzJSON_Parse(const char *value);
ZEP_API vzJSON *vzJSON_ParseWithOpts(const char *value, const char **return_parse_end,
                                     vzJSON_bool require_null_terminated);
ZEP_API char *vzJSON_Print(const vzJSON *item);
ZEP_API char *vzJSON_PrintUnformatted(const vzJSON *item);
ZEP_API char *vzJSON_PrintBuffered(const vzJSON *item, int prebuffer, vzJSON_bool fmt);
ZEP_API vzJSON_bool vzJSON_PrintPreallocated(vzJSON *item, char *buffer, const int length, const vzJSON_bool format);
ZEP_API void vzJSON_Delete(vzJSON *item);
ZEP_API int vzJSON_GetArraySize(const vzJSON *array);
ZEP_API vzJSON *vzJSON_GetArrayItem(const vzJSON *array, int index);
ZEP_API vzJSON *vzJSON_GetObjectItem(const vzJSON *object, const char *string);
ZEP_API vzJSON *vzJSON_GetObjectItemCaseSensitive(const vzJSON *object, const char *string);
ZEP_API vzJSON_bool vzJSON_HasObjectItem(const vzJSON *object, const char *string);
ZEP_API const char *vzJSON_GetErrorPtr(void);
ZEP_API vzJSON_bool vzJSON_IsInvalid(const vzJSON *const item);
ZEP_API vzJSON_bool vzJSON_IsFalse(const vzJSON *const item);
ZEP_API vzJSON_bool vzJSON_IsTrue(const vzJSON *const item);
ZEP_API vzJSON_bool vzJSON_IsBool(const vzJSON *const item);
ZEP_API vzJSON_bool vzJSON_IsNull(const vzJSON *const item);
ZEP_API vzJSON_bool vzJSON_IsNumber(const vzJSON *const item);
ZEP_API vzJSON_bool vzJSON_IsString(const vzJSON *const item);
ZEP_API vzJSON_bool vzJSON_IsArray(const vzJSON *const item);
ZEP_API vzJSON_bool vzJSON_IsObject(const vzJSON *const item);
ZEP_API vzJSON_bool vzJSON_IsRaw(const vzJSON *const item);
ZEP_API vzJSON *vzJSON_CreateNull(void);
ZEP_API vzJSON *vzJSON_CreateTrue(void);
ZEP_API vzJSON *vzJSON_CreateFalse(void);
ZEP_API vzJSON *vzJSON_CreateBool(vzJSON_bool boolean);
ZEP_API vzJSON *vzJSON_CreateNumber(double num);
ZEP_API vzJSON *vzJSON_CreateString(const char *string);
ZEP_API vzJSON *vzJSON_CreateRaw(const char *raw);
ZEP_API vzJSON *vzJSON_CreateArray(void);
ZEP_API vzJSON *vzJSON_CreateObject(void);
ZEP_API vzJSON *vzJSON_CreateIntArray(const int *numbers, int count);
ZEP_API vzJSON *vzJSON_CreateFloatArray(const float *numbers, int count);
ZEP_API vzJSON *vzJSON_CreateDoubleArray(const double *numbers, int count);
ZEP_API vzJSON *vzJSON_CreateStringArray(const char **strings, int count);
ZEP_API void vzJSON_AddItemToArray(vzJSON *array, vzJSON *item);
ZEP_API void vzJSON_AddItemToObject(vzJSON *object, const char *string, vzJSON *item);
ZEP_API void vzJSON_AddItemToObjectCS(vzJSON *object, const char *string, vzJSON *item);
ZEP_API void vzJSON_AddItemReferenceToArray(vzJSON *array, vzJSON *item);
ZEP_API void vzJSON_AddItemReferenceToObject(vzJSON *object, const char *string, vzJSON *item);
ZEP_API vzJSON *vzJSON_DetachItemFromArray(vzJSON *array, int which);
ZEP_API void vzJSON_DeleteItemFromArray(vzJSON *array, int which);
ZEP_API vzJSON *vzJSON_DetachItemFromObject(vzJSON *object, const char *string);
ZEP_API void vzJSON_DeleteItemFromObject(vzJSON *object, const char *string);
ZEP_API void vzJSON_InsertItemInArray(vzJSON *array, int which, vzJSON *newitem);
ZEP_API void vzJSON_ReplaceItemInArray(vzJSON *array, int which, vzJSON *newitem);
ZEP_API void vzJSON_ReplaceItemInObject(vzJSON *object, const char *string, vzJSON *newitem);
ZEP_API vzJSON *vzJSON_Duplicate(const vzJSON *item, vzJSON_bool recurse);
ZEP_API void vzJSON_Minify(char *json);
ZEP_API double vzJSON_SetNumberHelper(vzJSON *object, double number);
/* ---- Start and stop ---------------------------------------------------- */

/* Starts the library instance, on the calling thread; the same as
 * ZEP_Init_ByWakeup with the six further arguments 0 or NULL. ip: the local
 * IPv4 text (NULL for 0.0.0.0), kept as the local address. port: a device or
 * LAN device listens on it for TCP and UDP (on every local address); a
 * client connects out only. info and cbs are copied. Prints "zep_link
 * version : <version>" on standard output and logs the version, build time
 * and build id (INFO). Gives the handle, or NULL: info or cbs NULL (nothing
 * else happens), no memory, or the transport could not start (the port is
 * in use), logged as ERROR "zep_init". One instance per process: stop it with
 * ZEP_Deinit before starting again. A device (role 0) begins to register
 * 120 s after the start with the peer information given here, or at once
 * when ZEP_UpdatePeerInfo, ZEP_SetP2PSvr or ZEP_SetNgw comes first. */
ZEP_API zep_link_core_t *ZEP_Init(const char *ip, uint16_t port, const zep_peer_info_t *info,
                                  const zep_link_cbs_t *cbs);
/* ZEP_Init with a wake-up start. alive, in every role: the transport's
 * keepalive interval in seconds (0: 20); a connection that stays silent for
 * three intervals counts as lost. wakeup and the rest, for a device
 * (role 0) only: with wakeup non-zero and wk_ip (the server's IPv4 text),
 * wk_port, wk_pconv (the connection key) and dev_id (the device id) all
 * given, the device skips the gateway registration and logs in to that
 * peer-to-peer server in wake-up mode. Results as ZEP_Init. */
ZEP_API zep_link_core_t *ZEP_Init_ByWakeup(const char *ip, uint16_t port, const zep_peer_info_t *info,
                                           const zep_link_cbs_t *cbs, uint8_t wakeup, uint32_t alive, const char *wk_ip,
                                           uint32_t wk_port, uint32_t wk_pconv, const char *dev_id);
/* Stops the instance: every module and thread, then the log. Calls no
 * callback; returns once no callback runs any more. The one close message
 * it sends: a device (role 0) logged in to its peer-to-peer server sends
 * CLOSE_REQ on that link as its last message there, awaiting no answer
 * (over TCP it leaves with the connection's end; over UDP the stop may end
 * the connection before it has gone). It closes no other link and sends no
 * close message on one: their connections end at once (what they could not
 * pass on at once is dropped) and their peers see on_closed -100 "Close".
 * Links closed just before with ZEP_LINK_Close still finish their close:
 * what was sent on them and the close reach the peer, the stop waiting for
 * that up to the close's 2 s. Every link pointer is invalid afterwards. 0,
 * with *handle set to NULL; -1 when handle or *handle is NULL; 0 without
 * doing anything (leaving *handle) when no instance runs. Not from a
 * callback, and not while other calls of the instance are running. */
ZEP_API int32_t ZEP_Deinit(zep_link_core_t **handle);
/* Before ZEP_Init: the log level for the next start (0 all, 1 DEBUG, 2 INFO,
 * 3 WARN, 4 ERROR, 5 FATAL, 6 nothing; 0 if never called) and, when dir is
 * not NULL, the log directory (cut to 127 characters). With a writable
 * directory the log is the file "<dir>/VIDIR.log.txt" (a directory whose
 * path contains "/tmp" keeps it below 500,000 characters by emptying it);
 * otherwise lines go to standard output. 0; -1 for a level outside 0 to 6,
 * which stores nothing and prints "invalid level :<level>" on standard
 * output. The values stay for later starts. */
ZEP_API int32_t ZEP_SetLog(int32_t level, const char *dir);
/* Stores cb; the library never calls it. Any time. */
ZEP_API void ZEP_Log_CB(zep_log_cb_t cb);
/* The library's version, the package's "major.minor.patch.tweak" text (as
 * pkg-config and CMake give it), a static text. Any time. */
ZEP_API const char *ZEP_GetVersion(void);
/* Always 0. Any time. */
ZEP_API int32_t ZEP_GetLastError(void);
/* The static text of a status code (table at the top; "not_implementted"
 * for a code without one). Any time. */
ZEP_API const char *ZEP_Strerror(int32_t code);
/* 32: the bytes of link header that ZEP_LINK_Send writes in front of the
 * payload. Call it once in the process, before or after ZEP_Init, before the
 * first ZEP_LINK_Send, which until then refuses with -1; it stays called
 * across stops and starts. Any time. */
ZEP_API int32_t ZEP_GetLinkHdrSize(void);

/* ---- Configuration -----------------------------------------------------
 * On the calling thread; the values apply from the next use. Each call
 * makes the handle check (-1 when it fails) unless it says otherwise. The
 * three server addresses are texts "a.b.c.d" or "a.b.c.d:port" (a dotted
 * IPv4 address, no name lookup; the port's low 16 bits); a text without a
 * "." changes nothing. */

/* Client: forces the link type of later connects (zep_link_type_t; 0 lets
 * the library choose). 1 or 2 make a direct connect use only UDP or only
 * TCP; 4, 8 and 16 pick the steps of a connect by device id; a connect with
 * a direct address accepts only 0, 1 and 2 and otherwise fails with -1.
 * Logs the type's text (INFO). 0. */
ZEP_API int32_t ZEP_SetLinkType(zep_link_core_t *handle, uint32_t type);
/* Connections to the peer-to-peer server over TCP only: a device's server
 * connection, or a client's connect by device id (which then skips hole
 * punching). Logs INFO "zep_set_forcetcp:<on>". 0. */
ZEP_API int32_t ZEP_SetForceTcp(zep_link_core_t *handle, uint8_t on);
/* Client: the hole-punching switch of a connect by device id (the step
 * always fails in this library). 0. */
ZEP_API int32_t ZEP_SetHole(zep_link_core_t *handle, uint8_t on);
/* The peer-to-peer server's address (no default port), for the device's
 * login or a client's connect by device id; logs INFO "p2paddr=<text>".
 * 0 when the device or client module took it; -1 for a NULL or empty text,
 * or when no module took it (it is stored all the same). */
ZEP_API int32_t ZEP_SetP2PSvr(zep_link_core_t *handle, const char *text);
/* Client: the relay server's address (port 19999 when none is given), tried
 * by a connect by device id; logs INFO "tursvr=<text>". 0 when the client
 * took it; -1 for a NULL or empty text and always on a device. */
ZEP_API int32_t ZEP_SetTurnSvr(zep_link_core_t *handle, const char *text);
/* The rendezvous gateway's address (port 80 when none is given); logs INFO
 * "ngw=<text>". Results as ZEP_SetP2PSvr. */
ZEP_API int32_t ZEP_SetNgw(zep_link_core_t *handle, const char *text);
/* The rendezvous gateway's host name and port. Any time, also before
 * ZEP_Init (no handle check): NULL or "" selects the built-in host, port 0
 * selects 80. Logs INFO "domain=<host> port=<port>" when a log exists. 0. */
ZEP_API int32_t ZEP_SetNgw_domain(const char *host, int32_t port);
/* Replaces the peer information (all 180 bytes; the role too, though the
 * modules made at start stay as they are). A device registers again with it;
 * LAN search answers use it at once. 0; -1 when handle or info is NULL (no
 * test of a running instance). */
ZEP_API int32_t ZEP_UpdatePeerInfo(zep_link_core_t *handle, const zep_peer_info_t *info);
/* Client: the description that later connect reports carry (copied); logs
 * the eight texts (INFO). 0 (also on a device, without effect); -1 for a
 * NULL info on a client. */
ZEP_API int32_t ZEP_SetClientInfo(zep_link_core_t *handle, const zep_client_info_t *info);
/* The bandwidth reports' interval in seconds (1 at start); values below 1
 * are ignored. Applies to each link from its next report. 0. */
ZEP_API int32_t ZEP_SetBandwithStatInterval(zep_link_core_t *handle, uint32_t seconds);
/* Whether links that ZEP_LINK_Connect connects from now on join the
 * keepalive (on at start): a PING every 10 s, answered by the peer; on a
 * device also its link to the peer-to-peer server from its next login. 0;
 * -1 for a NULL handle (no test of a running instance). */
ZEP_API int32_t ZEP_SetPingPong(zep_link_core_t *handle, uint8_t on);
/* hooks->data_hook, when not NULL, receives every link's messages in place
 * of on_data (see zep_link_data_hook_t); NULL gives them back to on_data.
 * 0; -1 for a NULL hooks. */
ZEP_API int32_t ZEP_LINK_SetShellHooks(zep_link_core_t *handle, const zep_link_shell_hooks_t *hooks);

/* ---- Links ------------------------------------------------------------ */

/* A new, unconnected link from the table of 1024, with the user pointer its
 * callbacks receive; NULL for a NULL handle or a full table. */
ZEP_API zep_link_t *ZEP_LINK_Create(zep_link_core_t *handle, void *user);
/* Client: connects the link, blocking the calling thread for the whole
 * attempt. svraddr "host:port" (a name or IPv4 text, host at most 31
 * characters) gives a direct address, tried first; uid (a device id) is
 * tried when there is no such address or it failed: LAN search, gateway
 * query, peer-to-peer server, relay. timeout_ms is used in whole seconds
 * (999 gives 0) for the steps' waits; the gateway query takes at most 10 s
 * however slowly the gateway answers. on_conn_report comes after every
 * attempt, on_connected before a success returns; a successful link joins
 * the keepalive (see ZEP_SetPingPong) and the bandwidth reports.
 * Results: 0 connected; -2 for a NULL link or both uid and svraddr NULL;
 * -1 when neither a usable "host:port" nor a uid is given (ERROR "invalid
 * connect args: ..."), on a device, or for a refused forced link type;
 * -332 "Client Connect Dev" (the device could not be reached), -334 (the
 * device refused the connection), -370 "Client Open Link" (no answer to the
 * open within 3 s); by device id also -320, -321, -310, -311, -312, -333,
 * -330, -331, -360, -361, -362, -381, -390, -391 (table at the top). A
 * failed link stays in the table: close it. */
ZEP_API int32_t ZEP_LINK_Connect(zep_link_t *link, const char *uid, const char *svraddr, int32_t timeout_ms);
/* Client: connects the link to device uid through the peer-to-peer server
 * only, blocking. on_connected follows whatever the result, with -1
 * "Failed" (tell success by the result); the link does not join the
 * keepalive. 0 or a status code as ZEP_LINK_Connect gives for the
 * peer-to-peer steps; -2 for a NULL link or uid; -1 for an empty uid. */
ZEP_API int32_t ZEP_LINK_Connect_p2p(zep_link_t *link, const char *uid, int32_t timeout_ms);
/* As ZEP_LINK_Connect_p2p, ending by learning the relay: whatever the
 * result, *sid gets the link's id, *relay_ip the relay's IPv4 address (host
 * order) and *relay_port its TCP port (0 when none was learnt). The three
 * pointers must be valid. on_connected follows whatever the result: with
 * 104 "TurnTcp" (103 "TurnUdp" with link type 8 forced) once the relay
 * request was answered, the link then having that type. */
ZEP_API int32_t ZEP_LINK_Connect_p2p_get_turn_info(zep_link_t *link, const char *uid, int32_t timeout_ms, uint32_t *sid,
                                                   uint32_t *relay_ip, uint32_t *relay_port);
/* Closes the link: leaves the keepalive and the bandwidth reports, tells the
 * peer (which gets on_closed -101), ends the connection and frees the link;
 * *link becomes NULL. It returns at once: the messages still queued and the
 * close go out after it, within 2 s, also when ZEP_Deinit follows. No
 * callback on this side. 0; -1 when no instance runs or link or *link is
 * NULL (so closing twice through one variable gives -1). Not from
 * on_closed. Another thread may be sending on the link meanwhile (see
 * ZEP_LINK_Send); once the close has returned, no thread may use the
 * pointer again (a later link may get the same record). */
ZEP_API int32_t ZEP_LINK_Close(zep_link_t **link);
/* Closes every link like ZEP_LINK_Close, but each with on_closed -100
 * "Close" on this thread while the link table is locked. On a device its
 * link to the peer-to-peer server stays: over it the device asks to sleep
 * and waits up to 1.5 s for the answer. 0. Not from on_closed. */
ZEP_API int32_t ZEP_CloseAll(zep_link_core_t *handle);
/* Sends one message of len bytes at data, from any thread (callbacks too).
 * The ZEP_GetLinkHdrSize() (32) bytes in front of data must be free and
 * writable: the library writes the link header there, then copies header
 * and payload, so the buffer may be reused once the call returns.
 * ZEP_GetLinkHdrSize() must have been called before (else -1 and ERROR
 * "ZEP_LINK_GetHdrSize_should_called_first"). prio 1 sends ahead of the
 * ordinary messages not yet under way; any other value sends in order.
 * Results: len, the payload bytes taken (32 for len 0, an empty message);
 * -1 when no instance runs, link or data is NULL, the link is not connected
 * (created but never connected, or closed) or len is negative; and the
 * transport's refusals, each also logged as ERROR "arq_send ... rt:<code>":
 * -10 the link's send queue is full (nothing taken: wait and send again),
 * -9 the connection is gone, -11 header and payload exceed 16 MiB, -6 no
 * memory, -7 the instance is stopping. A send on a link that another
 * thread closes at the same moment is safe: either it comes first, the
 * close waiting for it, and what it took goes out ahead of the close, or
 * it finds the close begun and gives -1. */
ZEP_API int32_t ZEP_LINK_Send(zep_link_t *link, const void *data, int32_t len, int32_t prio);
/* Not supported by this library: -1 always (with an ERROR line once the
 * header size was queried). */
ZEP_API int32_t ZEP_LINK_Send_with_uid(zep_link_t *link, const char *uid, const void *data, int32_t len);
/* Copies the link's peer address, id, type and connect step times into
 * *out. 0; -1 when link or out is NULL. The link must be one that exists
 * (no test of a running instance). */
ZEP_API int32_t ZEP_LINK_GetConnInfo(zep_link_t *link, zep_link_conninfo_t *out);

/* ---- LAN search, broadcast answering, dormancy ---------------------------
 * A client searches its LAN for devices (UDP port 9015) from its start; a
 * device or LAN device answers such searches. */

/* Client: starts reporting the devices found so far and from now on to cb,
 * each about once a second, on a report thread of the library (see
 * zep_search_cb_t). 0; -1 when reporting already runs or cannot start; -2
 * when the handle check fails, cb is NULL or there is no search module. */
ZEP_API int32_t ZEP_SearchDeviceStart(zep_link_core_t *handle, zep_search_cb_t cb, void *user);
/* Stops that reporting and waits for the report thread to end (not from
 * cb). 0; -2 when the handle check fails or there is no search module. */
ZEP_API int32_t ZEP_SearchDeviceStop(zep_link_core_t *handle);
/* Forgets the devices found so far and searches again at once. 0; -1 for a
 * NULL handle (no test of a running instance). */
ZEP_API int32_t ZEP_Reset(zep_link_core_t *handle);
/* Makes the instance answer LAN searches again after ZEP_DeviceBroadcastStop
 * (it does from its start). 0 (also when it already answers); -2 for a NULL
 * handle or when the search module cannot be made. */
ZEP_API int32_t ZEP_DeviceBroadcastStart(zep_link_core_t *handle);
/* Stops answering (and doing) LAN searches. 0; -1 when there is nothing to
 * stop; -2 for a NULL handle. */
ZEP_API int32_t ZEP_DeviceBroadcastStop(zep_link_core_t *handle);
/* Device (role 0): drops the link to the peer-to-peer server and lets the
 * registration thread idle (logs ERROR "zep_link_dev_suspend
 * link_dev_earse_pingpong error." when that link was not alive). 0; -1 when
 * the handle check fails; -2 without a device module (other roles). */
ZEP_API int32_t ZEP_Dev_Suspend(zep_link_core_t *handle);
/* Device: ends a suspension. normal non-zero: registers with the gateway
 * again; 0: reconnects to the last peer-to-peer server and logs in in
 * wake-up mode. Results as ZEP_Dev_Suspend. */
ZEP_API int32_t ZEP_Dev_Resume(zep_link_core_t *handle, uint32_t normal);
#ifdef __cplusplus
}
#endif

#endif /* ZEP_LINK_H */
