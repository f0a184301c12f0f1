// The wire fixtures, written as the fuzzer's starting corpus.
#include "fixtures/seed_writer.h"
#include "wire_fixtures.h"

int main(int argc, char** argv) { return moruk::tevo::test::WriteSeeds(argc, argv, rpctest::FuzzSeeds()); }
