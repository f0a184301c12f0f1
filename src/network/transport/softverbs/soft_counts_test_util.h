// The end of a test over the soft verbs device: nothing of it left.
#pragma once

#include <gtest/gtest.h>

#include "network/transport/softverbs/soft_verbs.h"

namespace qk_soft {

// Every verbs object released and no work request posted; then the device's
// test state is reset for the next case.
inline void ExpectNothingLeftAndReset() {
    const Counts c = GetCounts();
    EXPECT_EQ(c.contexts, 0);
    EXPECT_EQ(c.pds, 0);
    EXPECT_EQ(c.mrs, 0);
    EXPECT_EQ(c.cqs, 0);
    EXPECT_EQ(c.qps, 0);
    EXPECT_EQ(c.srqs, 0);
    EXPECT_EQ(c.xrcds, 0);
    EXPECT_EQ(c.posted, 0u);
    ResetTestState();
}

}  // namespace qk_soft
