/* The public header must compile as C; its records keep their layout there. */
#include <stddef.h>

#include "arq/arq.h"

int arq_c_layout_ok(void) {
    return sizeof(zep_arq_addr_t) == 84 && offsetof(zep_arq_addr_t, address) == 68 && sizeof(zep_arq_cb_info_t) == 96 &&
           offsetof(zep_arq_cb_info_t, addr) == 8 && offsetof(zep_arq_cb_info_t, port) == 92;
}
