/*
 * Hands out fixed-size items from a storage block supplied by the caller and finds them again by a
 * nonzero 32-bit key or by their address. A table of slots records which items are taken and under
 * which key; key 0 marks a slot without one, so a slot can be taken first and given its key later.
 * The functions that take the map's mutex wrap alloc_item, free_item and the two find functions,
 * which take no lock themselves and rely on the caller holding it. Items are zeroed at creation
 * and on release, not when handed out.
 */
#include "zep/util/zep_map.h"

#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>

#include "zep/util/zep_log.h"

// The range test comes first, so the byte distance taken below is never negative.
static bool is_entry_of(const zep_map_t *map, const zep_map_entry_t *entry) {
    if (entry < map->entries || entry >= map->entries + map->capacity) return false;
    // A pointer into the middle of an entry is not an entry.
    return ((const char *)entry - (const char *)map->entries) % sizeof(zep_map_entry_t) == 0;
}

static int32_t index_of(const zep_map_t *map, const zep_map_entry_t *entry) { return (int32_t)(entry - map->entries); }

zep_map_t *zep_map_create(const char *name, const char *key_name, void *storage, int32_t capacity, int32_t item_size) {
    if (capacity < 0 || item_size < 0) return NULL;
    // Both factors are widened before multiplying, so the product is not computed in 32 bits.
    size_t storage_bytes = (size_t)capacity * (size_t)item_size;
    if (storage == NULL && storage_bytes > 0) return NULL;
    // Header and slot table share one allocation, so a single free releases both. The storage
    // stays the caller's and is not freed with the map.
    size_t bytes = sizeof(zep_map_t) + (size_t)capacity * sizeof(zep_map_entry_t);
    zep_map_t *map = (zep_map_t *)calloc(1, bytes);
    if (map == NULL) {
        ZLOG_ERROR("malloc map:%s", name != NULL ? name : "");
        return NULL;
    }
    if (storage_bytes > 0) memset(storage, 0, storage_bytes);
    snprintf(map->name, sizeof(map->name), "%s", name != NULL ? name : "map");
    snprintf(map->key_name, sizeof(map->key_name), "%s", key_name != NULL ? key_name : "key");
    map->count = 0;
    map->capacity = capacity;
    map->item_size = item_size;
    // -1 stands for no slot yet: the first allocation then starts at slot 0, and the first key
    // lookup skips the remembered slot.
    map->last = -1;
    map->found = -1;
    pthread_mutex_init(&map->mutex, NULL);
    map->entries = (zep_map_entry_t *)(map + 1);
    for (int32_t i = 0; i < capacity; i++) {
        map->entries[i].used = 0;
        map->entries[i].key = 0;
        map->entries[i].data = (char *)storage + (size_t)i * (size_t)item_size;
    }
    return map;
}

void zep_map_destroy(zep_map_t **map) {
    if (map == NULL || *map == NULL) return;
    zep_map_t *m = *map;
    ZLOG_INFO("map:%s", m->name);
    pthread_mutex_destroy(&m->mutex);
    free(m);
    *map = NULL;
}

zep_map_entry_t *alloc_item(zep_map_t *map) {
    if (map == NULL) return NULL;
    // Next fit: continue after the slot handed out last; when that slot is
    // busy, take the lowest free slot.
    int32_t start = map->last + 1;
    if (map->last >= map->capacity - 1) start = 0;
    // With 4 slots and last = 1, the search starts at slot 2; if that is busy it restarts at 0.
    // The loop below needs no wrap-around: it either takes its first slot at once or covers the
    // whole table.
    if (start < map->capacity && map->entries[start].used) start = 0;
    for (int32_t i = start; i < map->capacity; i++) {
        zep_map_entry_t *e = &map->entries[i];
        if (!e->used && e->key == 0) {
            e->used = 1;
            map->count++;
            map->last = i;
            ZLOG_DEBUG("map:%s alloc_item @ %d  %d/%d", map->name, i, map->count, map->capacity);
            return e;
        }
    }
    ZLOG_ERROR("map:%s alloc_item @ %d  failed, %d/%d", map->name, map->last, map->count, map->capacity);
    return NULL;
}

int32_t free_item(zep_map_t *map, zep_map_entry_t *entry) {
    if (map == NULL || entry == NULL) return -1;
    // A pointer that is not a slot of this map changes nothing and still gives 0; -1 is kept for
    // null arguments.
    if (!is_entry_of(map, entry)) return 0;
    if (map->item_size > 0) memset(entry->data, 0, (size_t)map->item_size);
    // Freeing a slot that is already free must not lower the count again.
    bool was_used = entry->used != 0;
    entry->used = 0;
    // Clearing the key also disarms the slot remembered in found: lookups refuse key 0, so a stale
    // index can't match a released slot.
    entry->key = 0;
    if (was_used) map->count--;
    ZLOG_DEBUG("map:%s free_item @ %d  %d/%d", map->name, index_of(map, entry), map->count, map->capacity);
    return 0;
}

zep_map_entry_t *zep_map_find_by_key(zep_map_t *map, uint32_t key) {
    if (map == NULL || key == 0) return NULL;
    // A stream of messages asks for the same key over and over; keys are
    // unique among the slots, so the slot it was last found in, when it
    // still holds it, is the answer.
    int32_t f = map->found;
    if (f >= 0 && f < map->capacity && map->entries[f].key == key) return &map->entries[f];
    for (int32_t i = 0; i < map->capacity; i++) {
        if (map->entries[i].key == key) {
            map->found = i;
            return &map->entries[i];
        }
    }
    return NULL;
}

zep_map_entry_t *zep_map_find_by_data(zep_map_t *map, void *item) {
    if (map == NULL || item == NULL || map->capacity <= 0) return NULL;
    // With 24-byte items and 4 slots, offset 48 is slot 2, offset 50 leaves a remainder and is
    // refused, and offset 96 gives index 4, past the end. Only the exact start of an item in use
    // matches.
    if (map->item_size > 0) {
        // Every slot is bound once to storage + index * item_size, so the
        // slot of an item follows from its address: the send path asks this
        // for every message.
        uintptr_t base = (uintptr_t)map->entries[0].data;
        uintptr_t p = (uintptr_t)item;
        // Must precede the subtraction, which is unsigned and would wrap to a huge offset.
        if (p < base) return NULL;
        uintptr_t off = p - base;
        if (off % (uintptr_t)map->item_size != 0) return NULL;
        uintptr_t i = off / (uintptr_t)map->item_size;
        if (i >= (uintptr_t)map->capacity || !map->entries[i].used) return NULL;
        return &map->entries[i];
    }
    // Items of size 0 all share one address, so this gives the first slot in use with that
    // address.
    for (int32_t i = 0; i < map->capacity; i++) {
        if (map->entries[i].used && map->entries[i].data == item) return &map->entries[i];
    }
    return NULL;
}

void *zep_map_get(zep_map_t *map, uint32_t key) {
    if (map == NULL || key == 0) return NULL;
    pthread_mutex_lock(&map->mutex);
    zep_map_entry_t *e = zep_map_find_by_key(map, key);
    void *item = e != NULL ? e->data : NULL;
    pthread_mutex_unlock(&map->mutex);
    return item;
}

uint32_t zep_map_get_key(zep_map_t *map, void *item) {
    if (map == NULL || item == NULL) return 0;
    pthread_mutex_lock(&map->mutex);
    zep_map_entry_t *e = zep_map_find_by_data(map, item);
    uint32_t key = e != NULL ? e->key : 0;
    pthread_mutex_unlock(&map->mutex);
    return key;
}

void *zep_map_alloc(zep_map_t *map) {
    if (map == NULL) return NULL;
    pthread_mutex_lock(&map->mutex);
    zep_map_entry_t *e = alloc_item(map);
    void *item = e != NULL ? e->data : NULL;
    pthread_mutex_unlock(&map->mutex);
    return item;
}

// An existing key wins over the hint. If slot 2 came from zep_map_alloc, putting key 7 with its
// item as hint binds 7 to slot 2; if slot 0 already holds 7, slot 0's item is returned and slot 2
// stays taken without a key. Looking the key up first is what keeps keys unique, which
// zep_map_find_by_key relies on. A hint whose slot has another key is rebound to the new one.
void *zep_map_put(zep_map_t *map, uint32_t key, void *hint) {
    if (map == NULL || key == 0) return NULL;
    pthread_mutex_lock(&map->mutex);
    zep_map_entry_t *e = zep_map_find_by_key(map, key);
    if (e == NULL && hint != NULL) e = zep_map_find_by_data(map, hint);
    if (e == NULL) e = alloc_item(map);
    ZLOG_DEBUG("map:%s %s:%u", map->name, map->key_name, key);
    void *item = NULL;
    if (e != NULL) {
        e->key = key;
        item = e->data;
    } else {
        ZLOG_ERROR("map:%s  error is full: %d/%d", map->name, map->count, map->capacity);
    }
    pthread_mutex_unlock(&map->mutex);
    return item;
}

// For callers already inside zep_map_lock; gives -1 when the key is 0 or not present.
int32_t zep_map_remove_locked(zep_map_t *map, uint32_t key) {
    if (map == NULL || key == 0) return -1;
    zep_map_entry_t *e = zep_map_find_by_key(map, key);
    if (e == NULL) return -1;
    ZLOG_DEBUG("map:%s %s:%u", map->name, map->key_name, key);
    free_item(map, e);
    return 0;
}

void zep_map_remove_by_data_locked(zep_map_t *map, void *item) {
    if (map == NULL || item == NULL) return;
    zep_map_entry_t *e = zep_map_find_by_data(map, item);
    if (e != NULL) free_item(map, e);
}

int32_t zep_map_remove(zep_map_t *map, uint32_t key) {
    if (map == NULL || key == 0) return -1;
    pthread_mutex_lock(&map->mutex);
    int32_t rc = zep_map_remove_locked(map, key);
    pthread_mutex_unlock(&map->mutex);
    return rc;
}

void zep_map_remove_by_data(zep_map_t *map, void *item) {
    if (map == NULL || item == NULL) return;
    pthread_mutex_lock(&map->mutex);
    zep_map_remove_by_data_locked(map, item);
    pthread_mutex_unlock(&map->mutex);
}

// Start with a cursor of 0. With keys in slots 0 and 3, the cursor goes to 1, then 4, then NULL is
// returned and it stays at 4. Slots taken but not yet given a key are skipped. The mutex is
// released between calls, and as the cursor is an index, removing the item just returned does not
// upset the walk.
void *zep_map_next(zep_map_t *map, int32_t *cursor) {
    if (map == NULL || cursor == NULL) return NULL;
    pthread_mutex_lock(&map->mutex);
    void *item = NULL;
    for (int32_t i = *cursor < 0 ? 0 : *cursor; i < map->capacity; i++) {
        if (map->entries[i].key != 0) {
            *cursor = i + 1;
            item = map->entries[i].data;
            break;
        }
    }
    pthread_mutex_unlock(&map->mutex);
    return item;
}

int32_t zep_map_count(zep_map_t *map) {
    if (map == NULL) return -1;
    pthread_mutex_lock(&map->mutex);
    int32_t n = map->count;
    pthread_mutex_unlock(&map->mutex);
    return n;
}

int32_t zep_map_capacity(zep_map_t *map) { return map != NULL ? map->capacity : -1; }

int32_t zep_map_clear(zep_map_t *map) {
    if (map == NULL) return -1;
    pthread_mutex_lock(&map->mutex);
    for (int32_t i = 0; i < map->capacity; i++) {
        zep_map_entry_t *e = &map->entries[i];
        if (map->item_size > 0) memset(e->data, 0, (size_t)map->item_size);
        e->used = 0;
        e->key = 0;
    }
    map->count = 0;
    map->last = -1;
    // Copied under the mutex so that the log line can be written after it is released.
    int32_t count = map->count;
    int32_t capacity = map->capacity;
    pthread_mutex_unlock(&map->mutex);
    ZLOG_INFO("map:%s clear %d/%d", map->name, count, capacity);
    return 0;
}

// Holds the map across several steps. The mutex has default attributes and is not recursive, so
// until zep_map_unlock the same thread must use the functions that don't lock, such as
// zep_map_find_by_key or zep_map_remove_locked; zep_map_get would block on itself. Returns 1 when
// locked, 0 for a null map.
int32_t zep_map_lock(zep_map_t *map) {
    if (map == NULL) return 0;
    pthread_mutex_lock(&map->mutex);
    return 1;
}

int32_t zep_map_unlock(zep_map_t *map) {
    if (map == NULL) return 0;
    pthread_mutex_unlock(&map->mutex);
    return 1;
}
