#include "zep/util/zep_thread.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "zep/util/zep_log.h"

// Sanitizer instrumentation grows every frame; module threads sized for a
// normal build would overflow there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEP_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEP_THREAD_SANITIZED 1
#endif
#endif

static size_t effective_stack_size(size_t requested) {
#ifdef ZEP_THREAD_SANITIZED
    if (requested < 8 * ZEP_THREAD_STACK_DEFAULT) requested = 8 * ZEP_THREAD_STACK_DEFAULT;
#endif
#ifdef PTHREAD_STACK_MIN
    if (requested < (size_t)PTHREAD_STACK_MIN) requested = (size_t)PTHREAD_STACK_MIN;
#endif
    return requested;
}

static void log_at(int level, const char *format, int rc) {
    zep_log_t *log = zep_log_get();
    if (log == NULL || format == NULL) return;
    zep_log_fn fn = NULL;
    switch (level) {
    case ZEP_LOG_DEBUG: fn = log->debug; break;
    case ZEP_LOG_INFO: fn = log->info; break;
    case ZEP_LOG_WARN: fn = log->warn; break;
    case ZEP_LOG_FATAL: fn = log->fatal; break;
    default: fn = log->error; break;
    }
    // pthread_create reports through its result, not errno.
    fn(log, format, rc, strerror(rc));
}

int zep_thread_start(pthread_t *tid, void *(*fn)(void *), void *arg, size_t stack_size, const char *create_fail_fmt,
                     int create_fail_level) {
    if (tid == NULL || fn == NULL) return EINVAL;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        ZLOG_ERROR("pthread_attr_init");
        return rc;
    }
    if (stack_size != 0) {
        rc = pthread_attr_setstacksize(&attr, effective_stack_size(stack_size));
        if (rc != 0) {
            ZLOG_ERROR("pthread_attr_setstacksize");
            pthread_attr_destroy(&attr);
            return rc;
        }
    }
    rc = pthread_create(tid, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) log_at(create_fail_level, create_fail_fmt, rc);
    return rc;
}
