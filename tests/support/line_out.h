/* Whole lines on standard output from any thread of a peer program: each
 * call writes one line and flushes it, so a test reading the pipe never sees
 * two lines mixed. */
#ifndef TESTS_LINKPROC_LINE_OUT_H
#define TESTS_LINKPROC_LINE_OUT_H

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>

static pthread_mutex_t g_line_out = PTHREAD_MUTEX_INITIALIZER;

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
static void
out(const char *fmt, ...) {
    va_list ap;
    pthread_mutex_lock(&g_line_out);
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
    pthread_mutex_unlock(&g_line_out);
}

#endif
