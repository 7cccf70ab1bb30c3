/*
 * Checksummed test frames for programs on both ends of a link: frame i of a
 * stream (seed) has a size taken from a fixed mix of small and large sizes
 * and contents drawn from a generator seeded by (seed, i), so the receiving
 * side can rebuild every frame it expects and compare it whole. C99, no
 * dependencies beyond the C library.
 */
#ifndef ZEP_EXAMPLES_FRAMES_H
#define ZEP_EXAMPLES_FRAMES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* The sizes a stream cycles through: 1 byte up to 1 MiB. */
static const uint32_t zep_frame_sizes[] = {1, 2, 31, 32, 33, 100, 1000, 1400, 4096, 65535, 65536, 100000, 1048576, 7};
#define ZEP_FRAME_SIZE_COUNT (sizeof zep_frame_sizes / sizeof zep_frame_sizes[0])
#define ZEP_FRAME_MAX 1048576u

static inline uint32_t zep_frame_size(uint32_t seed, uint32_t i) {
    return zep_frame_sizes[(i + seed) % ZEP_FRAME_SIZE_COUNT];
}

/* A size schedule that stays below `cap` bytes (for short runs). */
static inline uint32_t zep_frame_size_capped(uint32_t seed, uint32_t i, uint32_t cap) {
    uint32_t s = zep_frame_size(seed, i);
    return s > cap ? cap : s;
}

static inline void zep_frame_fill(uint32_t seed, uint32_t i, uint8_t *out, uint32_t len) {
    uint32_t x = (seed * 2654435761u) ^ (i * 2246822519u) ^ 0x9E3779B9u;
    uint32_t k;
    if (x == 0) x = 1;
    for (k = 0; k < len; ++k) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[k] = (uint8_t)x;
    }
}

/* CRC-32 (IEEE), bitwise. */
static inline uint32_t zep_crc32(uint32_t crc, const uint8_t *p, size_t n) {
    size_t k;
    int b;
    crc = ~crc;
    for (k = 0; k < n; ++k) {
        crc ^= p[k];
        for (b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

#endif /* ZEP_EXAMPLES_FRAMES_H */
