// Helpers of the start-up and context tests.
#pragma once

#include <vector>

namespace utcp_test {

// CONFIG for the given cores, one queue each, no files, 16 sockets a core,
// and the layout table: true once it stands.
bool ConfigureCores(const std::vector<int>& cores);

}  // namespace utcp_test
