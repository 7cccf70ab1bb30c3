/*
 * Clocks, deadlines and sleeps (declared in the public header, since the
 * application gets them too) and the link-id generator.
 */
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "zep_link.h"

/* Counter behind zep_rand; seeded by the first call of the process. */
extern uint32_t g_zep_rand_seed;
extern pthread_mutex_t g_zep_rand_mutex;

/* 0..32767: the next counter value, mixed. The counter starts at a value of
 * its own in every process. 0 is a possible result; callers that need a
 * non-zero key handle it. */
int32_t zep_rand(void);
