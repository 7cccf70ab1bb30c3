/*
 * zep_link: peer-to-peer connectivity for networked video devices.
 * The one public header: records, callbacks and every exported function.
 * Compiles as C99 and as C++.
 */
#ifndef ZEP_LINK_H
#define ZEP_LINK_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZEP_API __attribute__((visibility("default")))
#else
#define ZEP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* BEGIN lead-records */
/* END lead-records */

/* BEGIN util-exports */
/* END util-exports */

/* BEGIN lead-exports */
/* END lead-exports */

#ifdef __cplusplus
}
#endif

#endif /* ZEP_LINK_H */
