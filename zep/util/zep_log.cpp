#include "zep/util/zep_log.h"

#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

zep_log_t *g_zep_log = NULL;
void *g_zep_log_cb = NULL;

// One place in the code (its format string) and its lines of one second.
typedef struct {
    const char *fmt; // NULL: free
    int32_t level;
    uint64_t sec;
    uint32_t lines;   // written or left out this second
    uint32_t hash;    // of the last line's text
    uint32_t repeats; // lines in a row with that text
    uint32_t left_out;
    char last[ZEP_LOG_LINE_MAX]; // text of the last line left out
} zep_log_site_t;

#define ZEP_LOG_SITES 64
#define ZEP_LOG_PROBES 4

struct zep_log_limiter {
    pthread_mutex_t mutex; // taken before the log's own, never after it
    uint64_t swept;        // second of the last sweep for finished seconds
    zep_log_site_t sites[ZEP_LOG_SITES];
};

static const char *level_name(int32_t level) {
    static const char *const names[] = {"", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", ""};
    return (level >= 0 && level <= ZEP_LOG_NONE) ? names[level] : "";
}

// The count of characters is an i32; a log without a limit may outgrow it,
// so it saturates instead of wrapping into a negative size.
static int32_t add_saturated(int32_t a, long b) {
    long long sum = (long long)a + (long long)b;
    if (sum > INT32_MAX) return INT32_MAX;
    if (sum < 0) return 0;
    return (int32_t)sum;
}

int32_t zep_file_size(const char *path) {
    if (path == NULL) return 0;
    FILE *fp = fopen(path, "rb");
    if (fp == NULL) return 0;
    long size = 0;
    if (fseek(fp, 0, SEEK_END) == 0) size = ftell(fp);
    fclose(fp);
    return add_saturated(0, size < 0 ? 0 : size);
}

uint32_t zep_getpid(void) { return (uint32_t)getpid(); }

uint32_t zep_gettid(void) { return (uint32_t)syscall(SYS_gettid); }

static void log_output(zep_log_t *log, const char *line);
static size_t log_head(zep_log_t *log, int32_t level, char *line, size_t size);

static uint64_t mono_sec(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (uint64_t)ts.tv_sec;
}

static uint32_t text_hash(const char *p) {
    uint32_t h = 2166136261u;
    for (; *p != '\0'; p++) h = (h ^ (uint8_t)*p) * 16777619u;
    return h;
}

// Writes the count of lines left out from a site and starts it afresh.
// Under the limiter's mutex.
static void site_flush(zep_log_t *log, zep_log_site_t *s) {
    if (s->left_out > 0) {
        char line[ZEP_LOG_LINE_MAX];
        size_t n = log_head(log, s->level, line, sizeof(line));
        snprintf(line + n, sizeof(line) - n, "left out %u lines like: %s", s->left_out, s->last);
        log_output(log, line);
    }
    s->lines = 0;
    s->repeats = 0;
    s->hash = 0;
    s->left_out = 0;
}

// Whether the line with this text (from fmt) is to be written.
static bool log_admit(zep_log_t *log, int32_t level, const char *fmt, const char *text) {
    struct zep_log_limiter *lim = log->limiter;
    if (lim == NULL || fmt == NULL) return true;
    uint64_t sec = mono_sec();
    pthread_mutex_lock(&lim->mutex);
    if (lim->swept != sec) {
        lim->swept = sec;
        for (int i = 0; i < ZEP_LOG_SITES; i++)
            if (lim->sites[i].fmt != NULL && lim->sites[i].sec != sec && lim->sites[i].left_out > 0)
                site_flush(log, &lim->sites[i]);
    }
    uintptr_t at = (uintptr_t)fmt;
    size_t home = (size_t)((at >> 3) ^ (at >> 11)) % ZEP_LOG_SITES;
    zep_log_site_t *s = NULL, *oldest = NULL;
    for (int i = 0; i < ZEP_LOG_PROBES && s == NULL; i++) {
        zep_log_site_t *c = &lim->sites[(home + (size_t)i) % ZEP_LOG_SITES];
        if (c->fmt == fmt || c->fmt == NULL)
            s = c;
        else if (oldest == NULL || c->sec < oldest->sec)
            oldest = c;
    }
    if (s == NULL) { // every probed slot is taken: the least recent one makes way
        s = oldest;
        site_flush(log, s);
        s->fmt = NULL;
    }
    if (s->fmt == NULL || s->sec != sec) {
        if (s->fmt != NULL) site_flush(log, s);
        s->fmt = fmt;
        s->sec = sec;
    }
    s->level = level;
    uint32_t h = text_hash(text);
    s->repeats = (h == s->hash) ? s->repeats + 1 : 1;
    s->hash = h;
    s->lines++;
    bool keep = s->repeats <= ZEP_LOG_REPEATS_PER_S && (level < ZEP_LOG_WARN || s->lines <= ZEP_LOG_SITE_LINES_PER_S);
    if (!keep) {
        s->left_out++;
        snprintf(s->last, sizeof(s->last), "%s", text);
    }
    pthread_mutex_unlock(&lim->mutex);
    return keep;
}

zep_log_t *zep_log_init(int32_t level, const char *name, const char *dir, uint32_t max_size) {
    zep_log_t *log = (zep_log_t *)calloc(1, sizeof(zep_log_t));
    if (log == NULL) {
        // The system's own lines on standard output, as the log cannot carry them.
        printf("zep_log_init failed: malloc\n");
        return NULL;
    }
    if (level >= ZEP_LOG_ALL && level <= ZEP_LOG_NONE) log->level = level;
    log->max_size = max_size;
    log->cur_size = 0;
    log->debug = zep_log_debug;
    log->info = zep_log_info;
    log->warn = zep_log_warn;
    log->error = zep_log_error;
    log->fatal = zep_log_fatal;
    if (name != NULL) snprintf(log->name, sizeof(log->name), "%s", name);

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
    log->limiter = (struct zep_log_limiter *)calloc(1, sizeof(struct zep_log_limiter));
    if (log->limiter != NULL) pthread_mutex_init(&log->limiter->mutex, NULL);
    return log;
}

void zep_log_deinit(zep_log_t **log) {
    if (log == NULL || *log == NULL) return;
    zep_log_t *l = *log;
    if (l->limiter != NULL) {
        // What the last seconds left out is still told.
        pthread_mutex_lock(&l->limiter->mutex);
        for (int i = 0; i < ZEP_LOG_SITES; i++)
            if (l->limiter->sites[i].fmt != NULL) site_flush(l, &l->limiter->sites[i]);
        pthread_mutex_unlock(&l->limiter->mutex);
        pthread_mutex_destroy(&l->limiter->mutex);
        free(l->limiter);
    }
    pthread_mutex_destroy(&l->mutex);
    if (l->fp != NULL) fclose(l->fp);
    free(l);
    *log = NULL;
}

void zep_log_reopen(zep_log_t *log) {
    if (log == NULL || log->fp == NULL) return;
    fclose(log->fp);
    log->fp = fopen(log->path, "w+");
    log->cur_size = 0;
}

// The line head: local time, ids, level and name. Its length.
static size_t log_head(zep_log_t *log, int32_t level, char *line, size_t size) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);

    int n = snprintf(line, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d | %d:%ld | %5s | %s |  ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(ts.tv_nsec / 1000000),
                     (int)zep_getpid(), (long)zep_gettid(), level_name(level), log->name);
    if (n < 0) n = 0;
    if (n > (int)size - 1) n = (int)size - 1;
    return (size_t)n;
}

// Length of the well-formed UTF-8 sequence of a character other than
// ASCII at p (at most left bytes), or 0.
static size_t utf8_char_len(const unsigned char *p, size_t left) {
    size_t n = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : 2;
    if (p[0] < 0xC2 || p[0] > 0xF4 || n > left) return 0;
    for (size_t i = 1; i < n; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;
    // No overlong forms, no surrogates, nothing above U+10FFFF.
    if ((p[0] == 0xE0 && p[1] < 0xA0) || (p[0] == 0xED && p[1] > 0x9F) || (p[0] == 0xF0 && p[1] < 0x90) ||
        (p[0] == 0xF4 && p[1] > 0x8F))
        return 0;
    return n;
}

// Messages carry outside text too (datagrams, gateway answers): every byte
// that is not part of text becomes '?', so that the log holds well-formed
// UTF-8 without control characters, also where the buffer's end cut a
// character. Tabs and line ends stay: some of the library's own messages
// hold them.
static void log_clean(char *text) {
    unsigned char *p = (unsigned char *)text;
    size_t left = strlen(text);
    while (left > 0) {
        size_t n = 1;
        if (*p >= 0x80) {
            n = utf8_char_len(p, left);
            if (n == 0) {
                *p = '?';
                n = 1;
            }
        } else if ((*p < 0x20 && *p != '\t' && *p != '\n') || *p == 0x7F) {
            *p = '?';
        }
        p += n;
        left -= n;
    }
}

void zep_log_write(zep_log_t *log, int32_t level, const char *format, va_list args) {
    if (log == NULL || level < log->level) return;

    char line[ZEP_LOG_LINE_MAX] = {0};
    size_t n = log_head(log, level, line, sizeof(line));
    if (format != NULL) vsnprintf(line + n, sizeof(line) - n, format, args);
    log_clean(line + n);
    if (!log_admit(log, level, format, line + n)) return;
    log_output(log, line);
}

static void log_output(zep_log_t *log, const char *line) {
    // path never changes after creation, while fp may be dropped by a failed
    // reopen on another thread, so fp is only read under the mutex.
    if (log->path[0] != '\0') {
        pthread_mutex_lock(&log->mutex);
        if (log->max_size != ZEP_LOG_NO_LIMIT && (long long)log->cur_size > (long long)log->max_size * 1000LL)
            zep_log_reopen(log);
        if (log->fp != NULL) {
            int wrote = fprintf(log->fp, "%s\n", line);
            if (wrote > 0) log->cur_size = add_saturated(log->cur_size, wrote);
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

void zep_log_vprint(zep_log_t *log, int32_t level, const char *format, va_list args) {
    if (log == NULL) return;
    zep_log_write(log, level, format, args);
}

#define ZEP_LOG_LEVEL_FN(fn_name, lvl)                      \
    void fn_name(zep_log_t *log, const char *format, ...) { \
        va_list args;                                       \
        va_start(args, format);                             \
        zep_log_vprint(log, lvl, format, args);             \
        va_end(args);                                       \
    }

ZEP_LOG_LEVEL_FN(zep_log_debug, ZEP_LOG_DEBUG)
ZEP_LOG_LEVEL_FN(zep_log_info, ZEP_LOG_INFO)
ZEP_LOG_LEVEL_FN(zep_log_warn, ZEP_LOG_WARN)
ZEP_LOG_LEVEL_FN(zep_log_error, ZEP_LOG_ERROR)
ZEP_LOG_LEVEL_FN(zep_log_fatal, ZEP_LOG_FATAL)

void zep_log_set_cb(void *cb) { __atomic_store_n(&g_zep_log_cb, cb, __ATOMIC_RELEASE); }

int32_t link_log_init(int32_t level, const char *name, const char *dir, uint32_t max_size) {
    if (zep_log_get() != NULL) return 0;
    zep_log_t *log = zep_log_init(level, name, dir, max_size);
    if (log == NULL) return -1;
    zep_log_t *expected = NULL;
    if (!__atomic_compare_exchange_n(&g_zep_log, &expected, log, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        // Another start got there first; its log stays.
        zep_log_deinit(&log);
    }
    return 0;
}

void link_log_deinit(void) {
    zep_log_t *log = __atomic_exchange_n(&g_zep_log, (zep_log_t *)NULL, __ATOMIC_ACQ_REL);
    zep_log_deinit(&log);
}

void link_log_set_cb(void *cb) { zep_log_set_cb(cb); }
