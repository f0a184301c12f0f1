// The TCP option seeds, written as the fuzzer's starting corpus.
#include "fixtures/seed_writer.h"
#include "utcp/tcp/tcp_opt_fuzz.h"

int main(int argc, char** argv) { return moruk::tevo::test::WriteSeeds(argc, argv, utcp_test::TcpOptionSeeds()); }
