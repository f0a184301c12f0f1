// The daemon in memory-store mode with shards 1 to 3 given by the simulated
// slot master, and the client tool to drive it: the fixture of the daemon
// tests that need a serving daemon.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kv/indexserver/server_main/daemon_test_util.h"
#include "kvclient/kv_client.h"
#include "slotmaster/sim_slot_master.h"

namespace moruk::tevo::kv::indexserver::testing {

class ServedDaemonTest : public ::testing::Test {
protected:
    struct Result {
        int status;
        std::string out;  // standard output, then standard error
    };

    // Starts the master and the daemon, and waits until all three shards serve.
    void StartDaemon() {
        ASSERT_EQ(master.Start("127.0.0.1:0"), 0);
        master.AssignAll(endpoint, 3);
        daemon = std::make_unique<Daemon>("127.0.0.1/32", port,
                                          "[kvmaster]\nkm_addr_list = " + master.Address() + "\n");
        daemon->Spawn({"-m"});
        ASSERT_TRUE(daemon->WaitServing()) << daemon->Stderr() << daemon->Log();
        ASSERT_TRUE(master.WaitReports(3, kHangGuard)) << daemon->Log();
    }
    void TearDown() override {
        if (daemon == nullptr) return;
        daemon->Signal(SIGTERM);
        EXPECT_EQ(daemon->Wait(), 0) << daemon->Log();
    }
    // One command of the client tool against the daemon; its calls may take
    // seconds on a loaded machine.
    Result Client(std::vector<std::string> args) {
        args.insert(args.begin(), {"--server", endpoint, "--timeout-ms", "20000"});
        std::ostringstream out, err;
        const int status = tools::RunClient(args, out, err);
        return {status, out.str() + err.str()};
    }

    tools::SimSlotMaster master;
    const PortHolder port_holder{PortHolder::kReserved};
    const int port = port_holder.port;
    std::string endpoint = "127.0.0.1:" + std::to_string(port);
    std::unique_ptr<Daemon> daemon;
};

}  // namespace moruk::tevo::kv::indexserver::testing
