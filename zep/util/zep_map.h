/*
 * Named fixed-capacity map: slots bound once to equal items in storage that
 * the owning module provides, a non-zero 32-bit key per slot, next-fit slot
 * allocation, one non-recursive mutex per map.
 *
 * Items start zeroed and are zeroed again when their slot is freed. The map
 * guards its slots, not item contents. A caller holding the mutex through
 * zep_map_lock may use only zep_map_find_by_key, zep_map_find_by_data,
 * alloc_item and free_item on that map until zep_map_unlock.
 */
#pragma once

#include <pthread.h>
#include <stdint.h>

typedef struct zep_map_entry {
    uint8_t used; /* 1 while handed out */
    uint32_t key; /* 0: no key */
    void *data;   /* storage + index * item_size; fixed for the map's life */
} zep_map_entry_t;

typedef struct zep_map {
    char name[32];
    char key_name[32];
    int32_t count; /* slots in use */
    int32_t capacity;
    int32_t item_size;
    int32_t last;  /* slot handed out most recently; -1 when none */
    int32_t found; /* slot a key was last found in, tried first; -1 when none */
    pthread_mutex_t mutex;
    zep_map_entry_t *entries; /* capacity entries, in the same heap block */
} zep_map_t;

/* Locking operations. */
zep_map_t *zep_map_create(const char *name, const char *key_name, void *storage, int32_t capacity, int32_t item_size);
void zep_map_destroy(zep_map_t **map);
void *zep_map_get(zep_map_t *map, uint32_t key);
uint32_t zep_map_get_key(zep_map_t *map, void *item);
void *zep_map_alloc(zep_map_t *map);
void *zep_map_put(zep_map_t *map, uint32_t key, void *hint);
int32_t zep_map_remove(zep_map_t *map, uint32_t key);
void zep_map_remove_by_data(zep_map_t *map, void *item);
void *zep_map_next(zep_map_t *map, int32_t *cursor);
int32_t zep_map_count(zep_map_t *map);
int32_t zep_map_capacity(zep_map_t *map);
int32_t zep_map_clear(zep_map_t *map);
int32_t zep_map_lock(zep_map_t *map);
int32_t zep_map_unlock(zep_map_t *map);

/* Helpers that take no lock: for the map itself and for holders of the
 * mutex obtained with zep_map_lock. */
zep_map_entry_t *alloc_item(zep_map_t *map);
int32_t free_item(zep_map_t *map, zep_map_entry_t *entry);
zep_map_entry_t *zep_map_find_by_key(zep_map_t *map, uint32_t key);
zep_map_entry_t *zep_map_find_by_data(zep_map_t *map, void *item);
int32_t zep_map_remove_locked(zep_map_t *map, uint32_t key);
void zep_map_remove_by_data_locked(zep_map_t *map, void *item);
