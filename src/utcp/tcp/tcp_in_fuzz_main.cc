// The libFuzzer program's set-up: the core the entry feeds, made once
// before the first input (the program runs through test/netns-run).
#include <cstdio>
#include <cstdlib>

#include "utcp/base/log.h"
#include "utcp/tcp/tcp_in_fuzz_bed.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static utcp_test::TcpInFuzzBed* bed = new utcp_test::TcpInFuzzBed;
    utcp_log_set_print_level(-1);
    if (!bed->Start()) {
        fprintf(stderr, "the TCP input fuzz bed could not be made\n");
        exit(77);
    }
    return 0;
}
