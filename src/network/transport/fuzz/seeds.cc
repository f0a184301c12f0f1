// The control-message seeds, written as the fuzzer's starting corpus.
#include "fixtures/seed_writer.h"
#include "network/transport/fuzz/ctrl_msg_fuzz.h"

int main(int argc, char** argv) { return moruk::tevo::test::WriteSeeds(argc, argv, qk_test::CtrlFuzzSeeds()); }
