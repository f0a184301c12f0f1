// The choice of the verbs table, once at start: the real library, unless
// the soft verbs are asked for where their registry is (test/netns-run --ib).
#include "network/transport/rdma/verbs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "network/transport/softverbs/soft_verbs.h"

qk_verbs_t qk_verbs = {};

const qk_verbs_t* qk_verbs_choose(const char* ask, const char* registry) {
    struct stat st;
    if (ask != nullptr && strcmp(ask, "1") == 0 && registry != nullptr && stat(registry, &st) == 0 &&
        S_ISDIR(st.st_mode))
        return &qk_soft_verbs;
    return &qk_ibverbs;
}

void qk_verbs_use(const qk_verbs_t* v) { qk_verbs = *v; }

namespace {

struct Choose {
    Choose() { qk_verbs_use(qk_verbs_choose(getenv(QK_SOFT_VERBS_ENV), qk_soft::kRegistryDir)); }
} g_choose;

}  // namespace
