/*
 * Thread start shared by every module.
 */
#pragma once

#include <pthread.h>
#include <stddef.h>

/* Stack size most module threads run with. */
#define ZEP_THREAD_STACK_DEFAULT ((size_t)65536)

/* Starts fn(arg) as a joinable thread in *tid. stack_size 0 keeps the system
 * default; other sizes are raised to the platform minimum (and enlarged in
 * sanitizer builds, whose instrumentation needs more stack).
 * Attribute failures log ERROR "pthread_attr_init" / "pthread_attr_setstacksize";
 * a create failure logs create_fail_fmt (which takes "%d" result and "%s"
 * strerror(errno), e.g. "xyz pthread_create:%d(%s)") at create_fail_level
 * (a ZEP_LOG_ level). Returns 0 or the failing result code (EINVAL for a
 * NULL tid or fn). */
int zep_thread_start(pthread_t *tid, void *(*fn)(void *), void *arg, size_t stack_size, const char *create_fail_fmt,
                     int create_fail_level);
