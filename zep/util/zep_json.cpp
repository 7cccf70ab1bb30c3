#include "zep/util/zep_json.h"

#include <stdio.h>

// Leading decimal number of a text: white space, one sign, digits up to the
// first other character; 0 when none. Saturates instead of overflowing.
static int32_t leading_int(const char *s) {
    if (s == NULL) return 0;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    bool neg = false;
    if (*s == '+' || *s == '-') {
        neg = *s == '-';
        s++;
    }
    int64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        if (v <= (int64_t)INT32_MAX + 1) v = v * 10 + (*s - '0');
        s++;
    }
    if (neg) v = -v;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// Whether the first value of text nests deeper than limit, read the way
// cJSON reads it: a byte-order mark and white space (every byte up to 32)
// before it, strings with backslash escapes, and nothing after the value's
// end, which cJSON ignores. A scalar value nests nothing.
static bool nests_deeper(const unsigned char *s, size_t len, int32_t limit) {
    size_t i = 0;
    if (len >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) i = 3;
    int32_t depth = 0;
    bool in_string = false;
    for (; i < len; i++) {
        unsigned char c = s[i];
        if (in_string) {
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            if (--depth <= 0) return false;
        } else if (depth == 0) {
            if (c > ' ') return false;
        } else if (c == '"') {
            in_string = true;
        }
    }
    return false;
}

cJSON *zep_json_parse(const char *text, size_t len) {
    if (text == NULL || nests_deeper((const unsigned char *)text, len, ZEP_JSON_MAX_DEPTH)) return NULL;
    return cJSON_ParseWithLength(text, len);
}

static int32_t item_int(const cJSON *item) {
    if (cJSON_IsNumber(item)) return item->valueint;
    if (cJSON_IsString(item)) return leading_int(item->valuestring);
    return -1;
}

char *zep_json_get_string(const cJSON *obj, const char *key, char *buf, int32_t size) {
    if (buf == NULL || size <= 0) return NULL;
    const cJSON *item = cJSON_GetObjectItem(obj, key);
    if (!cJSON_IsString(item) || item->valuestring == NULL) return NULL;
    snprintf(buf, (size_t)size, "%s", item->valuestring);
    return buf;
}

int32_t zep_json_get_int(const cJSON *obj, const char *key) { return item_int(cJSON_GetObjectItem(obj, key)); }

bool zep_json_get_bool(const cJSON *obj, const char *key) {
    const cJSON *item = cJSON_GetObjectItem(obj, key);
    if (item == NULL) return true;
    if (cJSON_IsBool(item)) return cJSON_IsTrue(item) != 0;
    return false;
}

int32_t zep_json_get_array_int(const cJSON *obj, const char *key, int32_t index) {
    const cJSON *arr = cJSON_GetObjectItem(obj, key);
    if (!cJSON_IsArray(arr) || index < 0) return -1;
    return item_int(cJSON_GetArrayItem(arr, index));
}
