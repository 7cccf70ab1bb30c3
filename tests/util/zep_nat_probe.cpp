// zep-nat-probe HOST[:PORT]: one NAT-type run against a STUN server, for
// tests and diagnostics. The last line is "class N NAME"; the exit status is
// 0 when a class other than -1 was measured.
#include <cstdio>

#include "zep/util/zep_nat_test.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s HOST[:PORT]\n", argc > 0 ? argv[0] : "zep-nat-probe");
        return 2;
    }
    std::printf("stun server %s\n", argv[1]);
    std::fflush(stdout);
    const zep_nat_class_t nat = stunGetNatType(argv[1]);
    std::printf("class %d %s\n", static_cast<int>(nat), stunNatTypeName(nat));
    return nat != ZEP_NAT_BLOCKED_OR_NOSERVER ? 0 : 1;
}
