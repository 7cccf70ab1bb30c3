/*
 * Member getters over parsed JSON objects. Members are found with
 * cJSON_GetObjectItem (name case ignored); nothing is changed or freed.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

/* Deepest nesting of arrays and objects taken from the network. The texts
 * the library reads nest two deep at most (a gateway answer's "stun",
 * "echo" and "extconv"); cJSON recurses once per level at about 100 bytes
 * of stack each, so 16 levels cost under 2 KiB of a 64 KiB module thread. */
#define ZEP_JSON_MAX_DEPTH 16

/* cJSON_ParseWithLength for text that came from outside: NULL, as for text
 * that is not JSON, when its value nests deeper than ZEP_JSON_MAX_DEPTH,
 * found by a flat scan before cJSON recurses. */
cJSON *zep_json_parse(const char *text, size_t len);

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
