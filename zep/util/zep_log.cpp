#include "zep/util/zep_log.h"

#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

zep_log_t *g_zep_log = NULL;
void *g_zep_log_cb = NULL;

static const char *level_name(int32_t level)
{
    static const char *const names[] = {"", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", ""};
    return (level >= 0 && level <= ZEP_LOG_NONE) ? names[level] : "";
}

// The count of characters is an i32; a log without a limit may outgrow it,
// so it saturates instead of wrapping into a negative size.
static int32_t add_saturated(int32_t a, long b)
{
    long long sum = (long long)a + (long long)b;
    if (sum > INT32_MAX)
        return INT32_MAX;
    if (sum < 0)
        return 0;
    return (int32_t)sum;
}

int32_t zep_file_size(const char *path)
{
    if (path == NULL)
        return 0;
    FILE *fp = fopen(path, "rb");
    if (fp == NULL)
        return 0;
    long size = 0;
    if (fseek(fp, 0, SEEK_END) == 0)
        size = ftell(fp);
    fclose(fp);
    return add_saturated(0, size < 0 ? 0 : size);
}

uint32_t zep_getpid(void)
{
    return (uint32_t)getpid();
}

uint32_t zep_gettid(void)
{
    return (uint32_t)syscall(SYS_gettid);
}

zep_log_t *zep_log_init(int32_t level, const char *name, const char *dir, uint32_t max_size)
{
    zep_log_t *log = (zep_log_t *)calloc(1, sizeof(zep_log_t));
    if (log == NULL) {
        printf("zep_log_init failed: malloc\n");
        return NULL;
    }
    if (level >= ZEP_LOG_ALL && level <= ZEP_LOG_NONE)
        log->level = level;
    log->max_size = max_size;
    log->cur_size = 0;
    log->debug = zep_log_debug;
    log->info = zep_log_info;
    log->warn = zep_log_warn;
    log->error = zep_log_error;
    log->fatal = zep_log_fatal;
    if (name != NULL)
        snprintf(log->name, sizeof(log->name), "%s", name);

    if (dir != NULL && dir[0] != '\0' && access(dir, W_OK) == 0) {
        // The file name takes the whole name argument, not the cut column copy.
        snprintf(log->path, sizeof(log->path), "%s/%s.log.txt", dir, name != NULL ? name : "");
        log->cur_size = zep_file_size(log->path);
        printf("file_size %s: %d\n", log->path, log->cur_size);
        log->fp = fopen(log->path, "a+");
        if (log->fp == NULL) {
            printf("zep_log_init failed: open %s\n", dir);
            free(log);
            return NULL;
        }
    }
    pthread_mutex_init(&log->mutex, NULL);
    return log;
}

void zep_log_deinit(zep_log_t **log)
{
    if (log == NULL || *log == NULL)
        return;
    zep_log_t *l = *log;
    pthread_mutex_destroy(&l->mutex);
    if (l->fp != NULL)
        fclose(l->fp);
    free(l);
    *log = NULL;
}

void zep_log_reopen(zep_log_t *log)
{
    if (log == NULL || log->fp == NULL)
        return;
    fclose(log->fp);
    log->fp = fopen(log->path, "w+");
    log->cur_size = 0;
}

void zep_log_write(zep_log_t *log, int32_t level, const char *format, va_list args)
{
    if (log == NULL || level < log->level)
        return;

    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);

    char line[ZEP_LOG_LINE_MAX] = {0};
    int n = snprintf(line, sizeof(line), "%04d-%02d-%02d %02d:%02d:%02d.%03d | %d:%ld | %5s | %s |  ",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     (int)(ts.tv_nsec / 1000000), (int)zep_getpid(), (long)zep_gettid(), level_name(level),
                     log->name);
    if (n < 0)
        n = 0;
    if (n > (int)sizeof(line) - 1)
        n = (int)sizeof(line) - 1;
    if (format != NULL)
        vsnprintf(line + n, sizeof(line) - (size_t)n, format, args);

    // path never changes after creation, while fp may be dropped by a failed
    // reopen on another thread, so fp is only read under the mutex.
    if (log->path[0] != '\0') {
        pthread_mutex_lock(&log->mutex);
        if (log->max_size != ZEP_LOG_NO_LIMIT &&
            (long long)log->cur_size > (long long)log->max_size * 1000LL)
            zep_log_reopen(log);
        if (log->fp != NULL) {
            int wrote = fprintf(log->fp, "%s\n", line);
            if (wrote > 0)
                log->cur_size = add_saturated(log->cur_size, wrote);
            pthread_mutex_unlock(&log->mutex);
            return;
        }
        pthread_mutex_unlock(&log->mutex);
    }

    // Standard output: the line and its newline go out in one write.
    size_t len = strlen(line);
    char out[ZEP_LOG_LINE_MAX + 1];
    memcpy(out, line, len);
    out[len] = '\n';
    fwrite(out, 1, len + 1, stdout);
    fflush(stdout);
}

void zep_log_vprint(zep_log_t *log, int32_t level, const char *format, va_list args)
{
    if (log == NULL)
        return;
    zep_log_write(log, level, format, args);
}

#define ZEP_LOG_LEVEL_FN(fn_name, lvl)                              \
    void fn_name(zep_log_t *log, const char *format, ...)           \
    {                                                               \
        va_list args;                                               \
        va_start(args, format);                                     \
        zep_log_vprint(log, lvl, format, args);                     \
        va_end(args);                                               \
    }

ZEP_LOG_LEVEL_FN(zep_log_debug, ZEP_LOG_DEBUG)
ZEP_LOG_LEVEL_FN(zep_log_info, ZEP_LOG_INFO)
ZEP_LOG_LEVEL_FN(zep_log_warn, ZEP_LOG_WARN)
ZEP_LOG_LEVEL_FN(zep_log_error, ZEP_LOG_ERROR)
ZEP_LOG_LEVEL_FN(zep_log_fatal, ZEP_LOG_FATAL)

void zep_log_set_cb(void *cb)
{
    __atomic_store_n(&g_zep_log_cb, cb, __ATOMIC_RELEASE);
}

int32_t link_log_init(int32_t level, const char *name, const char *dir, uint32_t max_size)
{
    if (zep_log_get() != NULL)
        return 0;
    zep_log_t *log = zep_log_init(level, name, dir, max_size);
    if (log == NULL)
        return -1;
    zep_log_t *expected = NULL;
    if (!__atomic_compare_exchange_n(&g_zep_log, &expected, log, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        // Another start got there first; its log stays.
        zep_log_deinit(&log);
    }
    return 0;
}

void link_log_deinit(void)
{
    zep_log_t *log = __atomic_exchange_n(&g_zep_log, (zep_log_t *)NULL, __ATOMIC_ACQ_REL);
    zep_log_deinit(&log);
}

void link_log_set_cb(void *cb)
{
    zep_log_set_cb(cb);
}
