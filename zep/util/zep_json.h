/*
 * Member getters over parsed JSON objects. Members are found with
 * cJSON_GetObjectItem (name case ignored); nothing is changed or freed.
 */
#ifndef ZEP_UTIL_ZEP_JSON_H
#define ZEP_UTIL_ZEP_JSON_H

#include <stdint.h>

#include <cjson/cJSON.h>

/* A string member copied into buf (cut to size - 1, terminated) -> buf;
 * else NULL with buf untouched. */
char *zep_json_get_string(const cJSON *obj, const char *key, char *buf, int32_t size);
/* Number: valueint; string: its leading decimal number (0 when none);
 * missing or other type: -1. */
int32_t zep_json_get_int(const cJSON *obj, const char *key);
/* Missing: true; boolean: its value; other type: false. */
bool zep_json_get_bool(const cJSON *obj, const char *key);
/* Element index of an array member, read like zep_json_get_int; -1 when the
 * member, the element or a usable type is missing. */
int32_t zep_json_get_array_int(const cJSON *obj, const char *key, int32_t index);

#endif /* ZEP_UTIL_ZEP_JSON_H */
