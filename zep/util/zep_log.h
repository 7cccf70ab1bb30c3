/*
 * The process log: one line per message with local time, process and thread
 * ids, level name and log name, appended to "<dir>/<name>.log.txt" or written
 * to standard output when no writable directory was given.
 *
 * Modules log through the ZLOG_* macros, which do nothing while g_zep_log is
 * NULL (before the start, after the stop, or when the log could not be made).
 * Formats are printf-style and carry no trailing newline: the log adds it.
 */
#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__)
#define ZEP_LOG_PRINTF(fmt_idx, arg_idx) __attribute__((format(printf, fmt_idx, arg_idx)))
#else
#define ZEP_LOG_PRINTF(fmt_idx, arg_idx)
#endif

/* Levels; a message is written when its level is at least the log's level.
 * 0 writes everything, 6 writes nothing. */
enum {
    ZEP_LOG_ALL = 0,
    ZEP_LOG_DEBUG = 1,
    ZEP_LOG_INFO = 2,
    ZEP_LOG_WARN = 3,
    ZEP_LOG_ERROR = 4,
    ZEP_LOG_FATAL = 5,
    ZEP_LOG_NONE = 6,
};

/* max_size value meaning "never empty the file". */
#define ZEP_LOG_NO_LIMIT 0xFFFFFFFFu

/* Longest line, terminator included; longer messages are cut. */
#define ZEP_LOG_LINE_MAX 1024

typedef struct zep_log zep_log_t;
typedef void (*zep_log_fn)(zep_log_t *log, const char *format, ...) ZEP_LOG_PRINTF(2, 3);

struct zep_log {
    char path[128];        /* "<dir>/<name>.log.txt"; empty without a file */
    char name[16];         /* printed in every line, cut to 15 characters */
    int32_t level;         /* 0..6 */
    uint32_t max_size;     /* thousands of characters; ZEP_LOG_NO_LIMIT = none */
    FILE *fp;              /* NULL: lines go to standard output */
    int32_t cur_size;      /* characters in the file */
    pthread_mutex_t mutex; /* guards fp and cur_size */
    zep_log_fn debug;
    zep_log_fn info;
    zep_log_fn warn;
    zep_log_fn error;
    zep_log_fn fatal;
    struct zep_log_limiter *limiter; /* repeats left out; NULL: none */
};

/* A peer can make one line repeat without end. Of identical lines from one
 * place at most ZEP_LOG_REPEATS_PER_S a second are written; from one place
 * at warning level and above at most ZEP_LOG_SITE_LINES_PER_S a second,
 * identical or not. What was left out is told in one line, "left out N
 * lines like: <last such line>", once its second is over (at the next line
 * or when the log ends). The bound leaves room for the library's own bursts
 * of one line (the HTTP client's eleven attempts). */
#define ZEP_LOG_REPEATS_PER_S 32u
#define ZEP_LOG_SITE_LINES_PER_S 100u

/* The one log of the process. Written only by link_log_init/link_log_deinit;
 * read through zep_log_get() (an atomic load) by every logging call. */
extern zep_log_t *g_zep_log;

/* Stored by zep_log_set_cb; the log never calls it, so no signature is fixed. */
extern void *g_zep_log_cb;

zep_log_t *zep_log_init(int32_t level, const char *name, const char *dir, uint32_t max_size);
void zep_log_deinit(zep_log_t **log);

void zep_log_debug(zep_log_t *log, const char *format, ...) ZEP_LOG_PRINTF(2, 3);
void zep_log_info(zep_log_t *log, const char *format, ...) ZEP_LOG_PRINTF(2, 3);
void zep_log_warn(zep_log_t *log, const char *format, ...) ZEP_LOG_PRINTF(2, 3);
void zep_log_error(zep_log_t *log, const char *format, ...) ZEP_LOG_PRINTF(2, 3);
void zep_log_fatal(zep_log_t *log, const char *format, ...) ZEP_LOG_PRINTF(2, 3);

void zep_log_vprint(zep_log_t *log, int32_t level, const char *format, va_list args);
void zep_log_write(zep_log_t *log, int32_t level, const char *format, va_list args);
void zep_log_reopen(zep_log_t *log);

int32_t zep_file_size(const char *path);
uint32_t zep_getpid(void);
uint32_t zep_gettid(void);

void zep_log_set_cb(void *cb);

/* The process-wide log: set once at start, cleared at stop. */
int32_t link_log_init(int32_t level, const char *name, const char *dir, uint32_t max_size);
void link_log_deinit(void);
void link_log_set_cb(void *cb);

/* Atomic read of g_zep_log, safe against a concurrent start or stop. */
static inline zep_log_t *zep_log_get(void) { return __atomic_load_n(&g_zep_log, __ATOMIC_ACQUIRE); }

#define ZEP_LOG_CALL_(field, fmt, ...)                                             \
    do {                                                                           \
        zep_log_t *zep_log_l_ = zep_log_get();                                     \
        if (zep_log_l_ != NULL) zep_log_l_->field(zep_log_l_, fmt, ##__VA_ARGS__); \
    } while (0)

#define ZLOG_DEBUG(fmt, ...) ZEP_LOG_CALL_(debug, fmt, ##__VA_ARGS__)
#define ZLOG_INFO(fmt, ...) ZEP_LOG_CALL_(info, fmt, ##__VA_ARGS__)
#define ZLOG_WARN(fmt, ...) ZEP_LOG_CALL_(warn, fmt, ##__VA_ARGS__)
#define ZLOG_ERROR(fmt, ...) ZEP_LOG_CALL_(error, fmt, ##__VA_ARGS__)
#define ZLOG_FATAL(fmt, ...) ZEP_LOG_CALL_(fatal, fmt, ##__VA_ARGS__)
