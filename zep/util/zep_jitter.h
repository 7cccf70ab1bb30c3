/*
 * Back-off lengths drawn around their nominal value. A fleet of devices that
 * lost their server together would otherwise retry together, every one in
 * the same second, however long the back-off: each length keeps its value
 * as the mean and draws a random part of up to a fifth either way.
 */
#pragma once

#include <stdint.h>

/* The random part reaches mean / ZEP_JITTER_DIV either way. */
#define ZEP_JITTER_DIV 5

/* A length drawn uniformly from the whole milliseconds of
 * [mean_ms - mean_ms / 5, mean_ms + mean_ms / 5]: its mean is exactly
 * mean_ms. The draws of one process are independent of every other
 * process's, also of one started in the same millisecond. Any thread. */
uint64_t zep_jitter_ms(uint64_t mean_ms);

/* For tests: every later draw gives mean_ms + mean_ms * permille / 1000
 * (permille within -200..200, where the draws fall); ZEP_JITTER_UNPINNED
 * returns to random draws. */
#define ZEP_JITTER_UNPINNED INT32_MIN
void zep_jitter_pin(int32_t permille);
