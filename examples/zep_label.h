/*
 * Labelled output for programs that share one terminal or log: with the
 * environment setting ZEP_EXAMPLE_LABEL=name, every line the process writes
 * to standard output, the library's own lines included, goes out as
 * "name | line" in a single write(). Two programs writing to the same pipe
 * or file thus keep their lines whole, attributed and in the order they
 * were written. Uses the C library's custom streams (glibc).
 */
#ifndef ZEP_EXAMPLES_LABEL_H
#define ZEP_EXAMPLES_LABEL_H

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef struct zep_label {
    pthread_mutex_t mu; /* the stream's own lock is not one a race checker sees */
    char out[4096];     /* "label | " and the line being assembled, under mu */
    size_t prefix, n;
} zep_label_t;

static inline void zep_label_flush(zep_label_t *l) {
    size_t done = 0;
    while (done < l->n) {
        ssize_t w = write(STDOUT_FILENO, l->out + done, l->n - done);
        if (w <= 0) break;
        done += (size_t)w;
    }
    l->n = l->prefix;
}

static inline ssize_t zep_label_write(void *cookie, const char *buf, size_t size) {
    zep_label_t *l = (zep_label_t *)cookie;
    size_t k;
    pthread_mutex_lock(&l->mu);
    for (k = 0; k < size; ++k) {
        l->out[l->n++] = buf[k];
        if (buf[k] == '\n' || l->n == sizeof l->out) zep_label_flush(l);
    }
    pthread_mutex_unlock(&l->mu);
    return (ssize_t)size;
}

/* Call first in main, before anything is printed. Without the setting,
 * standard output only becomes line-buffered (whole lines into a pipe). */
static inline void zep_label_stdout(void) {
    static zep_label_t label;
    const char *name = getenv("ZEP_EXAMPLE_LABEL");
    cookie_io_functions_t io;
    FILE *f;
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (!name || !*name || strlen(name) > 64) return;
    pthread_mutex_init(&label.mu, NULL);
    label.prefix = label.n = (size_t)snprintf(label.out, sizeof label.out, "%s | ", name);
    memset(&io, 0, sizeof io);
    io.write = zep_label_write;
    f = fopencookie(&label, "w", io);
    if (!f) return;
    setvbuf(f, NULL, _IONBF, 0); /* the cookie assembles the lines */
    stdout = f;
}

#endif /* ZEP_EXAMPLES_LABEL_H */
