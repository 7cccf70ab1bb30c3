/* A C99 program that uses only the public header and the shared library. */
#include <stdio.h>
#include <string.h>

#include "zep_link.h"
#include "zep_build_config.h"

static int failures;
#define CHECK(c)                                                                  \
    do {                                                                          \
        if (!(c)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c); \
            failures++;                                                           \
        }                                                                         \
    } while (0)

int main(void) {
    zep_peer_info_t info;
    zep_link_cbs_t cbs;
    zep_link_core_t *h = NULL;
    vzJSON *j;

    memset(&info, 0, sizeof info);
    memset(&cbs, 0, sizeof cbs);
    CHECK(strcmp(ZEP_GetVersion(), ZEP_VERSION) == 0);
    CHECK(strcmp(ZEP_Strerror(-101), "CloseByPeer") == 0);
    CHECK(ZEP_GetLinkHdrSize() == 32);
    CHECK(ZEP_SetLog(7, "/nowhere") == -1);
    CHECK(ZEP_Init("127.0.0.1", 0, &info, NULL) == NULL);
    CHECK(ZEP_Deinit(NULL) == -1);
    CHECK(ZEP_Deinit(&h) == -1);
    CHECK(ZEP_SetLinkType(h, 1) == -1);
    {
        /* The exported clock moves with the exported sleep, and a deadline
         * set before the sleep has passed after it. */
        uint64_t t0 = zep_mtimer_now(), deadline = 0, t1;
        zep_mtimer(&deadline, 10);
        CHECK(!zep_mtimer_timeout(&deadline));
        zep_msleep(30);
        t1 = zep_mtimer_now();
        CHECK(t1 >= t0 + 30 && t1 < t0 + 10000);
        CHECK(zep_mtimer_timeout(&deadline));
    }

    j = vzJSON_Parse("{\"a\":1.5}");
    CHECK(j != NULL);
    if (j) {
        CHECK(vzJSON_GetObjectItem(j, "a") != NULL);
        vzJSON_Delete(j);
    }
    if (failures == 0) printf("c smoke: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
