/*
 * zep_link: peer-to-peer connectivity for networked video devices.
 * The one public header: records, callbacks and every exported function.
 * Compiles as C99 and as C++.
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

/* BEGIN lead-records */
/* Records that cross the interface use 4-byte packing: pointers may sit on
 * 4-byte offsets, and the sizes below are part of the binary contract. */
#pragma pack(push, 4)

typedef struct zep_link_core_s zep_link_core_t; /* the library handle */
typedef struct zep_link_s zep_link_t;           /* one link */

/* Peer address. IPv4 sits in addr[0..3] as a host-order u32. */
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

typedef struct zep_peer_info_s {
    uint32_t role; /* zep_role_t */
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

typedef void (*zep_link_data_hook_t)(void *user, zep_link_t *link, const void *data, int32_t len, int32_t flags);

typedef struct zep_link_shell_hooks_s {
    zep_link_data_hook_t data_hook;
} zep_link_shell_hooks_t;

/* Link types: bit values. */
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

/* Bandwidth report: receive figures, then send figures; rates in bytes per
 * second, entry 0 of each history is the newest interval. */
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

typedef struct zep_search_item_s {
    char name[32];
    zep_addr_t addr;
} zep_search_item_t;

typedef void (*zep_search_cb_t)(const zep_search_item_t *item, void *user);

/* The application's seven callbacks; any slot may be NULL. The first argument
 * is the link's user pointer. */
typedef struct zep_link_cbs_s {
    void (*on_connected)(void *user, zep_link_t *link, const zep_link_conninfo_t *info, int32_t code, const char *text);
    void (*on_closed)(void *user, zep_link_t *link, int32_t code, const char *text);
    void (*on_event)(void *user, zep_link_t *link, int32_t code, const char *text);
    void (*on_data)(void *user, zep_link_t *link, const void *data, int32_t len);
    void (*on_bandwidth)(void *user, zep_link_t *link, const zep_bwstat_report_t *report, int32_t code, const char *text);
    void (*on_conn_report)(void *user, zep_link_t *link, const char *json);
    void (*on_dev_login)(void *user, zep_link_t *link, const zep_addr_t *p2p_server, const char *device_id, uint32_t key,
                         int32_t nat_class, int32_t socket, int32_t code, const char *text);
} zep_link_cbs_t;

/* Kept by the library, never called: no log line is routed to it. */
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
ZEP_STATIC_ASSERT(sizeof(zep_search_item_t) == 64 && offsetof(zep_search_item_t, addr) == 32, "zep_search_item_t layout");
/* END lead-records */

/* BEGIN util-exports */
/*
 * Clocks, deadlines and sleeps.
 * The seconds clock is the monotonic millisecond clock divided by 1000.
 * A deadline has passed when (deadline - now), read as a signed number of
 * the deadline's width, is 0 or less; a NULL deadline reads as passed.
 * The flag-polling sleeps re-read *flag (and *value) every millisecond;
 * a negative sec waits without a limit, 0 tests the condition once.
 */
ZEP_API uint32_t zep_timer_now(void);
ZEP_API void zep_timer(uint32_t *t, uint32_t sec);
ZEP_API void zep_timer_reset(uint32_t *t, uint32_t sec);
ZEP_API uint8_t zep_timer_timeout(const uint32_t *t);
ZEP_API uint64_t zep_mtimer_now(void);
ZEP_API void zep_mtimer(uint64_t *t, uint64_t ms);
ZEP_API void zep_mtimer_reset(uint64_t *t, uint64_t ms);
ZEP_API uint8_t zep_mtimer_timeout(const uint64_t *t);
ZEP_API void zep_sleep(uint32_t sec);
ZEP_API void zep_msleep(uint32_t ms);
ZEP_API void zep_sleep_if_true(const volatile uint8_t *flag, int32_t sec);
ZEP_API void zep_sleep_if_false(const volatile uint8_t *flag, int32_t sec);
ZEP_API void zep_sleep_if_true_true(const volatile uint8_t *flag, const volatile uint32_t *value,
                                    uint32_t expected, int32_t sec);

/*
 * The JSON interface, with the record layout, type bits and hooks of the
 * JSON library the library itself parses with. Numbers are parsed and
 * printed with "." as the decimal point whatever the locale.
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
ZEP_API vzJSON_bool vzJSON_PrintPreallocated(vzJSON *item, char *buffer, const int length,
                                             const vzJSON_bool format);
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
/* END util-exports */

/* BEGIN lead-exports */
/* Start and stop. */
ZEP_API zep_link_core_t *ZEP_Init(const char *ip, uint16_t port, const zep_peer_info_t *info, const zep_link_cbs_t *cbs);
ZEP_API zep_link_core_t *ZEP_Init_ByWakeup(const char *ip, uint16_t port, const zep_peer_info_t *info,
                                           const zep_link_cbs_t *cbs, uint8_t wakeup, uint32_t alive, const char *wk_ip,
                                           uint32_t wk_port, uint32_t wk_pconv, const char *dev_id);
ZEP_API int32_t ZEP_Deinit(zep_link_core_t **handle);
ZEP_API int32_t ZEP_SetLog(int32_t level, const char *dir);
ZEP_API void ZEP_Log_CB(zep_log_cb_t cb);
ZEP_API const char *ZEP_GetVersion(void);
ZEP_API int32_t ZEP_GetLastError(void);
ZEP_API const char *ZEP_Strerror(int32_t code);
ZEP_API int32_t ZEP_GetLinkHdrSize(void);

/* Configuration. */
ZEP_API int32_t ZEP_SetLinkType(zep_link_core_t *handle, uint32_t type);
ZEP_API int32_t ZEP_SetForceTcp(zep_link_core_t *handle, uint8_t on);
ZEP_API int32_t ZEP_SetHole(zep_link_core_t *handle, uint8_t on);
ZEP_API int32_t ZEP_SetP2PSvr(zep_link_core_t *handle, const char *text);
ZEP_API int32_t ZEP_SetTurnSvr(zep_link_core_t *handle, const char *text);
ZEP_API int32_t ZEP_SetNgw(zep_link_core_t *handle, const char *text);
ZEP_API int32_t ZEP_SetNgw_domain(const char *host, int32_t port);
ZEP_API int32_t ZEP_UpdatePeerInfo(zep_link_core_t *handle, const zep_peer_info_t *info);
ZEP_API int32_t ZEP_SetClientInfo(zep_link_core_t *handle, const zep_client_info_t *info);
ZEP_API int32_t ZEP_SetBandwithStatInterval(zep_link_core_t *handle, uint32_t seconds);
ZEP_API int32_t ZEP_SetPingPong(zep_link_core_t *handle, uint8_t on);
ZEP_API int32_t ZEP_LINK_SetShellHooks(zep_link_core_t *handle, const zep_link_shell_hooks_t *hooks);

/* Links. Send: keep ZEP_GetLinkHdrSize() writable bytes in front of data. */
ZEP_API zep_link_t *ZEP_LINK_Create(zep_link_core_t *handle, void *user);
ZEP_API int32_t ZEP_LINK_Connect(zep_link_t *link, const char *uid, const char *svraddr, int32_t timeout_ms);
ZEP_API int32_t ZEP_LINK_Connect_p2p(zep_link_t *link, const char *uid, int32_t timeout_ms);
ZEP_API int32_t ZEP_LINK_Connect_p2p_get_turn_info(zep_link_t *link, const char *uid, int32_t timeout_ms, uint32_t *sid,
                                                   uint32_t *relay_ip, uint32_t *relay_port);
ZEP_API int32_t ZEP_LINK_Close(zep_link_t **link);
ZEP_API int32_t ZEP_CloseAll(zep_link_core_t *handle);
ZEP_API int32_t ZEP_LINK_Send(zep_link_t *link, const void *data, int32_t len, int32_t prio);
ZEP_API int32_t ZEP_LINK_Send_with_uid(zep_link_t *link, const char *uid, const void *data, int32_t len);
ZEP_API int32_t ZEP_LINK_GetConnInfo(zep_link_t *link, zep_link_conninfo_t *out);

/* LAN search, broadcast answering, dormancy. */
ZEP_API int32_t ZEP_SearchDeviceStart(zep_link_core_t *handle, zep_search_cb_t cb, void *user);
ZEP_API int32_t ZEP_SearchDeviceStop(zep_link_core_t *handle);
ZEP_API int32_t ZEP_Reset(zep_link_core_t *handle);
ZEP_API int32_t ZEP_DeviceBroadcastStart(zep_link_core_t *handle);
ZEP_API int32_t ZEP_DeviceBroadcastStop(zep_link_core_t *handle);
ZEP_API int32_t ZEP_Dev_Suspend(zep_link_core_t *handle);
ZEP_API int32_t ZEP_Dev_Resume(zep_link_core_t *handle, uint32_t normal);
/* END lead-exports */

#ifdef __cplusplus
}
#endif

#endif /* ZEP_LINK_H */
