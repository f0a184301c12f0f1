// The fixture of the facade's and the stream backend's tests: the simulated
// masters and metadata servers in-process, the in-memory chunk client, the
// process-wide client library started; the case starts its facade (Init)
// itself. Time on the test clock; every log record captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/log/logger.h"
#include "common/perf_clock/test_clock.h"
#include "fixtures/log_capture.h"
#include "streamfs_client/filesystem_test_util.h"

namespace moruk::tevo::streamfs::client::testing {

class FacadeSimTest : public ::testing::Test {
protected:
    // First: it outlives the facade's client, whose thread reads them.
    ScopedClientSettings saved_settings_;

    void SetUp() override { BootSim(); }
    void TearDown() override { ChunkClientWrapper::SetFactoryForTest(nullptr); }

    void BootSim(const std::function<void(tools::SimStreamFsConfig&)>& configure = nullptr) {
        Logger::SetCoreSeverityLvl(severity::trace);
        StartProcessWide();
        tools::SimStreamFsConfig c;
        c.lease_seconds = 3600;
        if (configure) configure(c);
        ASSERT_EQ(sim_.Configure(c), "");
        ASSERT_EQ(sim_.Start(), "");
        common::Configs& k = *UseSimAndMemChunks(sim_, 3600000)->configs;
        k.sfs_client_max_close_retry = 30;
        k.sfs_client_seal_at_close = false;
    }

    // Records of channel "streamfsclient" at severity sev whose message
    // holds text.
    size_t Count(int sev, const std::string& text) const { return CountLogLines(log_, sev, text); }
    // Index of the last record of the channel holding text; -1 when none.
    long IndexOf(const std::string& text) const {
        const auto lines = log_.Lines();
        for (size_t i = lines.size(); i-- > 0;) {
            if (lines[i].channel == "streamfsclient" && lines[i].message.find(text) != std::string::npos) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    common::ScopedTestClock clock_;
    tools::SimStreamFs sim_;
    test::LogCapture log_;
};

}  // namespace moruk::tevo::streamfs::client::testing
