// Sound maps of several shapes and near misses of the refusal rules, written
// as the fuzzer's starting corpus.
#include "fixtures/seed_writer.h"
#include "store/chunk_distribution/cdmap_fuzz.h"

int main(int argc, char** argv) {
    return moruk::tevo::test::WriteSeeds(argc, argv, moruk::tevo::store::CDMapFuzzSeeds());
}
